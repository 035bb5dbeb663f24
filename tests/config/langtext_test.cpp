/*
 * Tests the language-text lookup and the formatter beneath it. LangTextTest writes a minimal
 * configuration whose EN language file is the given text, loads it with InitSoftCfg, and then
 * reads keys through GetLangText and FormatLangText. The free tests call FormatTextSafe and
 * PlaceholderKinds directly, with no configuration loaded. Together the cases pin how lines split
 * into key and value, how keys match, and which format directives are accepted or refused.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/log.h"
#include "config/langtext.h"
#include "config_fixture.h"

namespace solvane {
namespace {

using testing::BaseDat;
using testing::ConfigFolderTest;
using testing::MinimalFiles;
using testing::TextFile;

class LangTextTest : public ConfigFolderTest {
 protected:
  // Swaps entry 1 of MinimalFiles, Lang/EN.txt, for the given text; the EN language in BaseDat
  // selects that file.
  void Load(const std::string& languageFile) {
    auto files = MinimalFiles();
    files[1] = TextFile("Lang/EN.txt", languageFile);
    WriteConfig(BaseDat("Pavrel", "Standard", "EN"), files);
    std::string error;
    ASSERT_TRUE(InitSoftCfg(error)) << error;
  }
};

// Keys match regardless of case, and a trailing colon in the query is ignored (SCAN: finds Scan).
// Values are trimmed and keep any later colons, lines without a key or a colon are dropped, and of
// two lines with the same key the later one wins.
TEST_F(LangTextTest, LineParsing) {
  Load(
      "Cancel:  Abbrechen \n"
      "Retry : Nochmal\n"
      "Msg: a: b\n"
      ": no key\n"
      "no colon at all\n"
      "Scan: first\n"
      "Scan: second\n"
      "Empty:\n");
  EXPECT_EQ(GetLangText("Cancel"), u"Abbrechen");
  EXPECT_EQ(GetLangText("Retry"), u"");  // the key is "retry :"
  EXPECT_EQ(GetLangText("Retry :"), u"Nochmal");
  EXPECT_EQ(GetLangText("Msg"), u"a: b");
  EXPECT_EQ(GetLangText("Scan"), u"second");
  EXPECT_EQ(GetLangText("scan"), u"second");
  EXPECT_EQ(GetLangText("SCAN:"), u"second");
  EXPECT_EQ(GetLangText("Empty"), u"");
  EXPECT_EQ(GetLangText("NotInFile"), u"");
  EXPECT_EQ(GetLangText(""), u"");
  EXPECT_EQ(GetLangTextUtf8("Cancel"), "Abbrechen");
}

// Before InitSoftCfg every key reads as empty, which also shows that SetUp's reset took effect.
TEST_F(LangTextTest, NothingBeforeLoading) { EXPECT_EQ(GetLangText("Scan"), u""); }

// On load each text's placeholders are checked against what the callers of its key pass; on a
// mismatch the key replaces the text, as with RecoverTotalInfo, whose %s stands where a number is
// passed.
TEST_F(LangTextTest, FormatTextWithWrongPlaceholdersFallsBackToItsKey) {
  Load(
      "RecoverTotalInfo: %s files, %s\n"
      "SoftRunning: %s is running\n"
      "ScanDevNow: Scan %n now?\n"
      "SelFileCount: %u files\n");
  EXPECT_EQ(GetLangText("SoftRunning"), u"%s is running");
  EXPECT_EQ(FormatLangText("SoftRunning", "Solvane"), u"Solvane is running");
  // Texts whose placeholders differ from what their users pass show the key.
  EXPECT_EQ(GetLangText("RecoverTotalInfo"), u"RecoverTotalInfo");
  EXPECT_EQ(GetLangText("ScanDevNow"), u"ScanDevNow");
  EXPECT_EQ(GetLangText("SelFileCount"), u"SelFileCount");
  // When the key stands in for the text, formatting gives the key, a colon and the arguments
  // joined by spaces: 12u and "3.4 MB" give "RecoverTotalInfo: 12 3.4 MB".
  EXPECT_EQ(FormatLangText("RecoverTotalInfo", 12u, "3.4 MB"), u"RecoverTotalInfo: 12 3.4 MB");
  // A text that is not there stays empty.
  EXPECT_EQ(FormatLangText("WaitSortMinute", 3u), u"");
}

// At the call site, too few arguments give the key alone and too many give "key: args"; a text
// without placeholders formats with %% turned into %.
TEST_F(LangTextTest, FormatLangTextMismatchAtCallSite) {
  Load("Scan: Scan\nSoftRunning: %s is running\nPlain: 100%% sure\n");
  EXPECT_EQ(FormatLangText("SoftRunning"), u"SoftRunning");
  EXPECT_EQ(FormatLangText("SoftRunning", "a", "b"), u"SoftRunning: a b");
  EXPECT_EQ(FormatLangText("Scan", 5), u"Scan: 5");
  EXPECT_EQ(FormatLangText("Plain"), u"100% sure");
  // Two bad calls for SoftRunning were made above.
  auto lines = RecentLogLines();
  int reports = 0;
  for (const auto& line : lines) reports += line.find("Language text SoftRunning") != std::string::npos;
  EXPECT_EQ(reports, 1);  // logged once per key
}

// Wraps the initializer list as the span FormatTextSafe takes; the list lives to the end of the
// full expression, which covers the call.
std::optional<std::u16string> Format(std::u16string_view format, std::initializer_list<LangArg> args) {
  return FormatTextSafe(format, std::span<const LangArg>(args.begin(), args.size()));
}

// Each directive takes one value; width, left alignment, precision and zero padding apply as in
// printf, %c takes a code point, and %ws, %ls and %S each take either UTF-16 or UTF-8 text.
TEST(FormatTextSafe, Directives) {
  EXPECT_EQ(Format(u"%u files, %s", {12u, "3 MB"}), u"12 files, 3 MB");
  EXPECT_EQ(Format(u"%d / %i", {-5, 7}), u"-5 / 7");
  EXPECT_EQ(Format(u"%llu|%I64u|%lu|%ld", {std::uint64_t{1} << 40, 2u, 3u, -4L}), u"1099511627776|2|3|-4");
  EXPECT_EQ(Format(u"[%5s][%-5s][%.2s]", {"ab", "ab", "abcdef"}), u"[   ab][ab   ][ab]");
  EXPECT_EQ(Format(u"[%05u][%x][%X][%o]", {42u, 255u, 255u, 8u}), u"[00042][ff][FF][10]");
  EXPECT_EQ(Format(u"%c%c", {0x4E2Du, 65}), u"\u4E2DA");
  EXPECT_EQ(Format(u"%.1f%%", {12.34}), u"12.3%");
  EXPECT_EQ(Format(u"%ws and %ls and %S", {u"wide", "utf8", "x"}), u"wide and utf8 and x");
  EXPECT_EQ(Format(u"%s", {42u}), u"42");  // a number where a text stands
  EXPECT_EQ(Format(u"\u4E2D %s", {"\xE6\x96\x87"}), u"\u4E2D \u6587");
  EXPECT_EQ(Format(u"no placeholders", {}), u"no placeholders");
}

TEST(FormatTextSafe, RefusesWhatItCannotFormatSafely) {
  const std::array<std::pair<std::u16string_view, std::size_t>, 10> refused = {{
      {u"%s %s", 1},  // reads past the values
      {u"%s", 2},     // values left over
      {u"%n", 1},     // writes through a pointer
      {u"%*d", 2},    // width from the values
      {u"%p", 1},
      {u"%", 0},       // cut directive
      {u"%1234d", 1},  // absurd width
      {u"%.5000f", 1},
      {u"%q", 1},
      {u"%ll", 1},
  }};
  // Every refused format gets count values of 1u, so the directive or the count is the only cause
  // of refusal.
  for (const auto& [format, count] : refused) {
    std::vector<LangArg> args(count, LangArg(1u));
    EXPECT_FALSE(FormatTextSafe(format, args).has_value()) << std::string(format.begin(), format.end());
  }
  // A text for %d and a floating value for %u are refused, whereas a number for %s is accepted.
  EXPECT_FALSE(Format(u"%d", {"text"}).has_value());
  EXPECT_FALSE(Format(u"%u", {1.5}).has_value());
}

// Letters per directive: d for integer and %c, f for floating, s for text, nothing for %%; a
// refused or cut directive gives no value, as with "%n" and a trailing "%".
TEST(PlaceholderKinds, Signatures) {
  EXPECT_EQ(PlaceholderKinds(u"%u files, %s"), "ds");
  EXPECT_EQ(PlaceholderKinds(u"100%% %c %.1f %ws"), "dfs");
  EXPECT_EQ(PlaceholderKinds(u"plain"), "");
  EXPECT_FALSE(PlaceholderKinds(u"%n").has_value());
  EXPECT_FALSE(PlaceholderKinds(u"50%").has_value());
}

}  // namespace
}  // namespace solvane
