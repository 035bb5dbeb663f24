/*
 * Reads and writes the values kept between runs through the platform settings file. The file's
 * folder comes from the Company and LocalName values of the variant configuration. Every function
 * first asks KeyFolder, which yields nothing until the configuration is loaded, so reads then give
 * nothing and writes give false. ReadDetailValue and CountRun are built on ReadAppRegValue and
 * WriteAppRegValue.
 */
#include "config/registry.h"

#include "base/text.h"
#include "config/softcfg.h"
#include "platform/settings.h"

namespace solvane {

namespace {

std::optional<std::string> KeyFolder() {
  if (!IsSoftCfgLoaded()) return std::nullopt;
  return platform::SettingsKeyFolder(GetSoftCfgUtf8("Company"), GetSoftCfgUtf8("LocalName"));
}

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

}  // namespace

std::optional<std::u16string> ReadAppRegValue(std::string_view name) {
  auto folder = KeyFolder();
  if (!folder) return std::nullopt;
  // A UTF-8 character takes at most 4 bytes; the exact limit is checked on
  // the wide text.
  auto value = platform::ReadSettingsValue(*folder, name, kRegValueMaxChars * 4);
  // An empty stored value is treated the same as a missing one.
  if (!value || value->empty()) return std::nullopt;
  std::u16string wide = ToUtf16(*value);
  // The limit is counted in UTF-16 units after conversion: 129 ASCII characters pass, 130 do not.
  if (wide.size() > kRegValueMaxChars) return std::nullopt;
  return wide;
}

bool WriteAppRegValue(std::string_view name, std::u16string_view text) {
  auto folder = KeyFolder();
  if (!folder) return false;
  return platform::WriteSettingsValue(*folder, name, ToUtf8(text));
}

bool CreateAppRegKey() {
  auto folder = KeyFolder();
  if (!folder) return false;
  return platform::CreateSettingsKey(*folder);
}

std::u16string ReadDetailValue() {
  auto value = ReadAppRegValue(kRegDetail);
  // Any character other than an ASCII letter or digit, as in "12-3", gives "0".
  if (!value || value->empty()) return u"0";
  for (char16_t c : *value) {
    if (!IsAsciiAlnum(c)) return u"0";
  }
  return *value;
}

int CountRun() {
  auto value = ReadAppRegValue(kRegRunNum);
  if (!value || value->empty()) {
    // The write's result is ignored; if it fails, the next run reports 1 again.
    WriteAppRegValue(kRegRunNum, u"1");
    return 1;
  }
  char16_t first = (*value)[0];
  // Only the first character counts. Example: a stored "3" gives 4 and is rewritten as "4", with
  // the rest of the value written back unchanged.
  int count = static_cast<int>(first) - '0' + 1;
  // "}" becomes "~", which is never raised again, so the count settles at '~' - '0' + 1 = 79.
  if (first <= u'}') {
    (*value)[0] = static_cast<char16_t>(first + 1);
    WriteAppRegValue(kRegRunNum, *value);
  }
  return count;
}

}  // namespace solvane
