/*
 * Loads the configuration at program start and, on failure, builds three texts for the caller: a
 * log line with the program version, build and operating system, a user message in the user's
 * language, and an English sentence naming the file at fault. LoadConfigAtStart calls InitSoftCfg
 * first. It touches the settings kept between runs only after that succeeds, and only in
 * kCreateAndCount mode.
 */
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

// The first of LC_ALL, LC_MESSAGES and LANG that is set and non-empty decides alone. For example,
// LC_ALL=C with LANG=zh_CN.UTF-8 gives false, because the loop returns at LC_ALL. Only the first
// two characters are compared.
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
  // When uname fails the text is just "Linux", so the log line still has an OS field.
  if (::uname(&info) != 0) return "Linux";
  return std::string(info.sysname) + " " + info.release + " " + info.machine;
}

std::string ConfigErrorSentence(std::string_view errorText) {
  struct Known {
    std::string_view code;
    const char* sentence;
  };
  static constexpr Known kKnown[] = {
      {"ReadBaseCfg err 1", "Base.dat is missing or names no product (Brand)"},
      {"ReadBaseCfg err 2", "Base.dat is missing or names no version (Version)"},
      {"ReadBaseCfg err 3", "Base.dat is missing or names no language (language)"},
      {"GetSoftCfgFromFile err 1", "the configuration archive Recovery.dat is missing or cannot be read"},
      {"GetSoftCfgFromFile err 3", "Recovery.dat does not belong to this program (its size or checksum differs)"},
      {"GetSoftCfgFromFile err 4", "Recovery.dat holds no settings for the product Base.dat names"},
      {"GetSoftCfgFromFile err 5", "Recovery.dat holds no texts for the language Base.dat names"},
      {"InitSoftCfg err 1", "Recovery.dat was read as empty"},
  };
  // Codes must match exactly. Any other error text falls through to the general sentence, which
  // still carries the raw code in parentheses.
  for (const Known& k : kKnown) {
    if (errorText == k.code) return std::string(k.sentence) + " (" + std::string(errorText) + ")";
  }
  // InitSoftCfg leaves errorText empty when the edition key "Key" has no value, and this sentence
  // covers that case.
  if (errorText.empty()) return "the configuration names no product key";
  return "the configuration could not be loaded (" + std::string(errorText) + ")";
}

StartupConfig LoadConfigAtStart(SettingsAtStart settings) {
  StartupConfig result;
  std::string errorText;
  if (!InitSoftCfg(errorText)) {
    // snprintf cuts a long OS text short rather than overrunning the 512 bytes. The error text is
    // appended afterwards as a std::string, so it is never cut.
    char head[512];
    std::snprintf(head, sizeof head, "Get config failed! Ver: %s Svn: %u OS: %s ", kProgramVersionText, kProgramBuild,
                  OsVersionText().c_str());
    result.logLine = head + errorText;
    LogLine(result.logLine);
    result.userMessage = IsChineseUserLanguage() ? kMessageChinese : kMessageEnglish;
    result.reason = ConfigErrorSentence(errorText);
    return result;
  }
  // With kReadOnly, success changes nothing between runs and runCount stays 0.
  if (settings == SettingsAtStart::kCreateAndCount) {
    CreateAppRegKey();
    result.runCount = CountRun();
  }
  result.ok = true;
  return result;
}

}  // namespace solvane
