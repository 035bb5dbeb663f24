#include "config/startup.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "config/buildinfo.h"
#include "config/registry.h"
#include "config/softcfg.h"

namespace solvane {

namespace {

constexpr const char* kMessageChinese = "抱歉，获取软件配置失败，请重新安装我们软件！";
constexpr const char* kMessageEnglish = "Get software configuration failed. Please setup software again!";

}  // namespace

bool IsChineseUserLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string_view text(value);
    return text.substr(0, 2) == "zh";
  }
  return false;
}

std::string OsVersionText() {
  struct utsname info {};
  if (::uname(&info) != 0) return "Linux";
  return std::string(info.sysname) + " " + info.release + " " + info.machine;
}

StartupConfig LoadConfigAtStart() {
  StartupConfig result;
  std::string errorText;
  if (!InitSoftCfg(errorText)) {
    char head[512];
    std::snprintf(head, sizeof head, "Get config failed! Ver: %s Svn: %u OS: %s ", kProgramVersionText, kProgramBuild,
                  OsVersionText().c_str());
    result.logLine = head + errorText;
    LogLine(result.logLine);
    result.userMessage = IsChineseUserLanguage() ? kMessageChinese : kMessageEnglish;
    return result;
  }
  CreateAppRegKey();
  result.runCount = CountRun();
  result.ok = true;
  return result;
}

}  // namespace solvane
