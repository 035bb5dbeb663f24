/*
 * Checks the per-user settings store and the online configuration together. A fixture points
 * XDG_CONFIG_HOME at a private folder and loads a minimal variant. Tests then write and read
 * values through CreateAppRegKey, WriteAppRegValue and ReadAppRegValue, derive the run counter and
 * product tag from them, and feed ApplyOnlineConfig text whose <p> items may change only some
 * settings. Writes need CreateAppRegKey first, and ReadAppRegValue gives no value when a name is
 * absent, empty or too long. The product tag picks up a stored detail only after InitSoftCfg runs
 * again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/online.h"
#include "config/registry.h"
#include "config_fixture.h"
#include "platform/settings.h"

namespace solvane {
namespace {

using testing::BaseDat;
using testing::MinimalFiles;
using testing::TextFile;

// A loaded minimal variant with its settings folder under a private
// XDG_CONFIG_HOME.
class RegistryTest : public testing::ConfigFolderTest {
 protected:
  // The old XDG_CONFIG_HOME is kept, along with whether it was set at all, so TearDown can restore
  // or remove it; the override goes in before InitSoftCfg so every settings path the test touches
  // lands under folder_.
  void SetUp() override {
    ConfigFolderTest::SetUp();
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) oldXdg_ = old;
    hadXdg_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", (folder_ / "xdg").c_str(), 1);
    WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
    std::string error;
    ASSERT_TRUE(InitSoftCfg(error)) << error;
  }
  // Restores the environment before the base class tears down, so later tests see the caller's
  // original XDG_CONFIG_HOME or none at all.
  void TearDown() override {
    if (hadXdg_) {
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    ConfigFolderTest::TearDown();
  }
  // The settings file lives under the xdg override; its first folder matches the Company value the
  // minimal variant gives, as the online test reads back.
  std::filesystem::path SettingsFile() const { return folder_ / "xdg" / "SolvaneTest" / "Test Key" / "settings"; }

  // Saved value of XDG_CONFIG_HOME, meaningful only when hadXdg_ is true, since an unset variable
  // and an empty one must be told apart.
  std::string oldXdg_;
  bool hadXdg_ = false;
};

TEST_F(RegistryTest, WritesNeedAnExistingKey) {
  // A write before CreateAppRegKey fails and, as the next check shows, does not create the
  // settings file as a side effect.
  EXPECT_FALSE(WriteAppRegValue(kRegRunInfo, u"1"));
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
  EXPECT_FALSE(ReadAppRegValue(kRegRunInfo).has_value());
  ASSERT_TRUE(CreateAppRegKey());
  EXPECT_TRUE(std::filesystem::exists(SettingsFile()));
  EXPECT_TRUE(WriteAppRegValue(kRegRunInfo, u"1"));
  EXPECT_TRUE(WriteAppRegValue(kRegJoinImproveSoft, u"1"));
  // Writing an existing name replaces its value without touching other names.
  EXPECT_TRUE(WriteAppRegValue(kRegRunInfo, u"0"));
  EXPECT_EQ(ReadAppRegValue(kRegRunInfo), u"0");
  EXPECT_EQ(ReadAppRegValue(kRegJoinImproveSoft), u"1");
  // Empty values and over-long values read as missing; unsafe input is refused.
  EXPECT_TRUE(WriteAppRegValue("Empty", u""));
  EXPECT_FALSE(ReadAppRegValue("Empty").has_value());
  // A value of exactly kRegValueMaxChars is the longest that reads back; one character more is
  // still stored but then reads as absent.
  EXPECT_TRUE(WriteAppRegValue("Long", std::u16string(kRegValueMaxChars, u'x')));
  EXPECT_TRUE(ReadAppRegValue("Long").has_value());
  EXPECT_TRUE(WriteAppRegValue("Long", std::u16string(kRegValueMaxChars + 1, u'x')));
  EXPECT_FALSE(ReadAppRegValue("Long").has_value());
  // Refused writes: a newline in the value, or a name with a path part or an equals sign; the read
  // after them shows earlier values stay untouched.
  EXPECT_FALSE(WriteAppRegValue("Bad", u"two\nlines"));
  EXPECT_FALSE(WriteAppRegValue("../x", u"1"));
  EXPECT_FALSE(WriteAppRegValue("a=b", u"1"));
  EXPECT_EQ(ReadAppRegValue(kRegRunInfo), u"0");
  // A character outside ASCII round-trips unchanged.
  EXPECT_EQ(WriteAppRegValue(kRegRunInfo, u"\u4E2D"), true);
  EXPECT_EQ(ReadAppRegValue(kRegRunInfo), u"\u4E2D");
}

TEST_F(RegistryTest, DetailTextAndProductTag) {
  ASSERT_TRUE(CreateAppRegKey());
  struct Case {
    std::u16string stored;
    std::u16string detail;
  };
  // Only a value made of plain ASCII letters and digits is kept as the detail: a hyphen, an empty
  // value, a space or an accented letter each read as "0".
  for (const auto& c :
       {Case{u"ab-1", u"0"}, Case{u"Ab12", u"Ab12"}, Case{u"", u"0"}, Case{u"a b", u"0"}, Case{u"\u00E9", u"0"}}) {
    ASSERT_TRUE(WriteAppRegValue(kRegDetail, c.stored));
    EXPECT_EQ(ReadDetailValue(), c.detail);
  }
  ASSERT_TRUE(WriteAppRegValue(kRegDetail, u"Ab12"));
  ResetConfigForTesting();
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;  // the detail text is read at start
  // The tag is owner, version and detail joined by hyphens and upper-cased, so "Standard" becomes
  // "STANDARD" and the stored "Ab12" becomes "AB12".
  EXPECT_EQ(BuildProductTag(), u"SOLVANE-STANDARD-AB12");
}

TEST_F(RegistryTest, RunCounter) {
  ASSERT_TRUE(CreateAppRegKey());
  // CountRun adds one to the first character's distance from '0', returns that and stores the
  // character raised by one, keeping the rest; starting from nothing gives 1, then 2.
  EXPECT_EQ(CountRun(), 1);
  EXPECT_EQ(ReadAppRegValue(kRegRunNum), u"1");
  EXPECT_EQ(CountRun(), 2);
  EXPECT_EQ(ReadAppRegValue(kRegRunNum), u"2");
  ASSERT_TRUE(WriteAppRegValue(kRegRunNum, u"9x"));
  // '9' is 57, so 57 - 48 + 1 = 10, and '9' raised by one is ':', with "x" kept behind it.
  EXPECT_EQ(CountRun(), 10);
  EXPECT_EQ(ReadAppRegValue(kRegRunNum), u":x");
  ASSERT_TRUE(WriteAppRegValue(kRegRunNum, u"}"));
  // '}' is 125, giving 125 - 48 + 1 = 78 and storing '~'; from '~' the count is 79 but the stored
  // character stays '~'.
  EXPECT_EQ(CountRun(), '}' - '0' + 1);
  EXPECT_EQ(ReadAppRegValue(kRegRunNum), u"~");
  EXPECT_EQ(CountRun(), '~' - '0' + 1);
  EXPECT_EQ(ReadAppRegValue(kRegRunNum), u"~");  // no longer raised
}

// Each call has exactly one refused part: empty, "..", a slash, "." or a newline.
TEST(SettingsKeyFolder, RefusesUnsafeNames) {
  EXPECT_FALSE(platform::SettingsKeyFolder("", "x").has_value());
  EXPECT_FALSE(platform::SettingsKeyFolder("..", "x").has_value());
  EXPECT_FALSE(platform::SettingsKeyFolder("a/b", "x").has_value());
  EXPECT_FALSE(platform::SettingsKeyFolder("a", ".").has_value());
  EXPECT_FALSE(platform::SettingsKeyFolder("a", "b\nc").has_value());
}

// A notice reads number*message*address and counts only when the number is at least 6920, as the
// 6919 case shows, with both message and address non-empty. A 20-digit number still counts, so an
// out-of-range number is not rejected.
TEST(ParseUpdateNotice, Cases) {
  struct Case {
    std::u16string value;
    bool counts;
  };
  for (const auto& c :
       {Case{u"6919*msg*https://a", false}, Case{u"6920*msg*https://a", true}, Case{u"6920*msg*", false},
        Case{u"6920**https://a", false}, Case{u"*6920*msg*a", false}, Case{u"6920", false}, Case{u"6920*msg", false},
        Case{u"x*msg*a", false}, Case{u"99999999999999999999*m*a", true}}) {
    std::u16string message;
    std::u16string address;
    EXPECT_EQ(ParseUpdateNotice(c.value, message, address), c.counts);
  }
  std::u16string message;
  std::u16string address;
  // Only the first two asterisks split; the address keeps every later one.
  ASSERT_TRUE(ParseUpdateNotice(u"7000*New version*https://x/y*z", message, address));
  EXPECT_EQ(message, u"New version");
  EXPECT_EQ(address, u"https://x/y*z");
}

TEST(SplitOnlineItems, Cases) {
  // Each item is the text after <p> up to </p>, or to the end for an unclosed last item; text
  // between items is dropped.
  EXPECT_EQ(SplitOnlineItems(u"x<p>a</p>y<p>b</p><p>c"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_TRUE(SplitOnlineItems(u"no items").empty());
}

TEST_F(RegistryTest, OnlineItemsMayOnlySetSafeKeys) {
  // Here SaveDir, WebParam and Company keep their loaded values, HelpDeep and HelpParam are
  // refused for not using https, and Link2 is refused for its file address, leaving two links.
  // Standard-Link3 is taken because the loaded version is Standard.
  ApplyOnlineConfig(
      u"<p>Default-SaveDir: /etc</p>"
      u"<p>Default-WebParam: https://evil.example/</p>"
      u"<p>Default-Company: Other</p>"
      u"<p>Default-HelpSoft: https://help.example/new</p>"
      u"<p>Default-HelpDeep: file:///usr/bin/xterm</p>"
      u"<p>Default-HelpParam: http://plain.example/</p>"
      u"<p>Default-Link1: Forum*https://forum.example/</p>"
      u"<p>Default-Link2: Bad*file:///etc/passwd</p>"
      u"<p>Standard-Link3: Versioned*https://v.example/</p>"
      u"<p>Default-MustUpdate: 6920*Please update*https://dl.example/</p>");
  EXPECT_EQ(GetSoftCfg("SaveDir"), u"B");
  EXPECT_EQ(GetSoftCfg("WebParam"), u"");
  EXPECT_EQ(GetSoftCfg("Company"), u"SolvaneTest");
  EXPECT_EQ(GetSoftCfg("HelpSoft"), u"https://help.example/new");
  EXPECT_EQ(GetSoftCfg("HelpDeep"), u"");
  EXPECT_EQ(GetSoftCfg("HelpParam"), u"");
  auto links = SupportLinks();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].caption, u"Forum");
  EXPECT_EQ(links[0].address, u"https://forum.example/");
  EXPECT_EQ(links[1].caption, u"Versioned");
  auto notice = PendingUpdateNotice();
  EXPECT_EQ(notice.kind, UpdateNoticeKind::kMustUpdate);
  EXPECT_EQ(notice.message, u"Please update");
  EXPECT_EQ(notice.address, u"https://dl.example/");
}

TEST_F(RegistryTest, NeedUpdateWhenMustUpdateDoesNotCount) {
  // The must-update notice carries 6919, below the 6920 that counts, so the need-update notice is
  // reported instead.
  ApplyOnlineConfig(u"<p>Default-MustUpdate: 6919*old*https://a/</p><p>Default-NeedUpdate: 7001*new*https://b/</p>");
  auto notice = PendingUpdateNotice();
  EXPECT_EQ(notice.kind, UpdateNoticeKind::kNeedUpdate);
  EXPECT_EQ(notice.address, u"https://b/");
}

TEST_F(RegistryTest, EmptyWebParamMeansNoNetwork) {
  EXPECT_EQ(GetSoftCfg("WebParam"), u"");
  EXPECT_FALSE(IsOnlineRefreshDone());
  // With an empty WebParam the refresh fetches nothing, yet it still reports done once stopped,
  // and no links appear.
  StartOnlineRefresh();
  StopOnlineRefresh();
  EXPECT_TRUE(IsOnlineRefreshDone());
  EXPECT_TRUE(SupportLinks().empty());
}

}  // namespace
}  // namespace solvane
