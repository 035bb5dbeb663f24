/*
 * Loads configuration archives built by the test fixture and checks both what InitSoftCfg reads
 * and how it fails. Each test writes a base record naming brand, version and language plus an
 * archive of files, then calls InitSoftCfg, which reports problems as fixed error strings. The
 * variant file under the brand's folder and the language file must both give lines. Lookups
 * through GetBaseCfg and GetSoftCfg ignore case and a trailing colon, and version lines win over
 * Default ones. The loaded state is shared, so each test calls ResetConfigForTesting before
 * loading again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "config/archive.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "config_fixture.h"

namespace solvane {
namespace {

using testing::BaseDat;
using testing::ConfigFolderTest;
using testing::MinimalFiles;
using testing::TextFile;

using SoftCfgTest = ConfigFolderTest;

// Base keys ignore case and a trailing colon; an unknown or empty key gives an empty text rather
// than failing.
TEST_F(SoftCfgTest, LoadsMinimalVariant) {
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(GetBaseCfg("Brand"), u"Pavrel");
  EXPECT_EQ(GetBaseCfg("brand:"), u"Pavrel");
  EXPECT_EQ(GetBaseCfg("Language"), u"EN");
  EXPECT_EQ(GetBaseCfg("NoSuchKey"), u"");
  EXPECT_EQ(GetBaseCfg(""), u"");
  EXPECT_EQ(GetEditionNumber(), 101);
  EXPECT_EQ(GetLangText("Scan"), u"Scan");
  EXPECT_TRUE(IsBrandFamilyA());
  EXPECT_FALSE(IsBrandFamilyB());
  EXPECT_FALSE(IsBrandFenvar());
  // Skin lookup ignores case in the entry name; the minimal skin image holds 5 bytes.
  auto skin = FindSkinImage("dlg/maindlg.BMP");
  ASSERT_TRUE(skin.has_value());
  EXPECT_EQ(skin->size(), 5u);
  EXPECT_FALSE(FindSkinImage("Dlg/Other.bmp").has_value());
}

// The Standard version has its own SaveDir line ("B") that beats the Default one; the Pro load has
// none, so the Default "A" applies.
TEST_F(SoftCfgTest, VersionValueWinsOverDefault) {
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  EXPECT_EQ(GetSoftCfg("SaveDir"), u"B");
  EXPECT_EQ(GetSoftCfg("savedir"), u"B");
  EXPECT_EQ(GetSoftCfg("SAVEDIR:"), u"B");

  ResetConfigForTesting();
  WriteConfig(BaseDat("Pavrel", "Pro", "EN"), MinimalFiles());
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  EXPECT_EQ(GetSoftCfg("SaveDir"), u"A");
}

// MergeSoftLine trims spaces and tabs around the value, needs the prefix and key in their exact
// case, ignores unknown keys, and lets a later line replace an earlier one. A line for another
// version never applies.
TEST_F(SoftCfgTest, MergeSoftLineRules) {
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  auto merge = [](std::u16string line) { MergeSoftLine(line, u"Standard"); };
  merge(u"Default-ProName:\t Spaced Name \t");
  EXPECT_EQ(GetSoftCfg("ProName"), u"Spaced Name");
  merge(u"default-NormalName: lower-case prefix");  // the prefix is case-sensitive
  merge(u"Default-normalname: lower-case key");     // and so is the key
  merge(u"Default-NoSuchKey: x");
  // Still empty, because none of the three lines above was accepted and the minimal variant gives
  // no NormalName.
  EXPECT_EQ(GetSoftCfg("NormalName"), u"");
  merge(u"Default-HelpSoft: first");
  merge(u"Default-HelpSoft: second");
  EXPECT_EQ(GetSoftCfg("HelpSoft"), u"second");
  merge(u"Standard-HelpSoft: for this version");
  EXPECT_EQ(GetSoftCfg("HelpSoft"), u"for this version");
  merge(u"Other-HelpSoft: another version");
  EXPECT_EQ(GetSoftCfg("HelpSoft"), u"for this version");
}

// A comment after a space is cut and the value trimmed to "Recovered", a // inside a value stays,
// a line starting with // is dropped, and "Key: 7" sets the edition.
TEST_F(SoftCfgTest, CommentsInVariantFile) {
  auto files = MinimalFiles();
  files[0] = TextFile("Pavrel/VerCfg.txt",
                      "Default-Key: 7\n"
                      "Default-SaveDir:Recovered  // note\n"
                      "Default-HelpSoft: help//index\n"
                      "//Default-ProName: X\n");
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), files);
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  EXPECT_EQ(GetSoftCfg("SaveDir"), u"Recovered");
  EXPECT_EQ(GetSoftCfg("HelpSoft"), u"help//index");
  EXPECT_EQ(GetSoftCfg("ProName"), u"");
  EXPECT_EQ(GetEditionNumber(), 7);
}

// Before anything is loaded, a lookup returns empty without logging.
TEST_F(SoftCfgTest, MissingValuesLogOnlyOnceLoaded) {
  auto before = RecentLogLines().size();
  EXPECT_EQ(GetSoftCfg("SaveDir"), u"");  // not loaded yet: no log line
  EXPECT_EQ(RecentLogLines().size(), before);
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  before = RecentLogLines().size();
  // An empty key also returns empty silently, even once loaded.
  EXPECT_EQ(GetSoftCfg(""), u"");
  EXPECT_EQ(RecentLogLines().size(), before);
  EXPECT_EQ(GetSoftCfg("ShowDev"), u"");
  auto lines = RecentLogLines();
  ASSERT_FALSE(lines.empty());
  // The log line joins the version with the looked-up key, lower-cased and with a colon added.
  EXPECT_EQ(lines.back(), "****** Get soft cfg failed: Standard showdev:");
}

TEST_F(SoftCfgTest, EditionNumberConversion) {
  struct Case {
    const char* value;
    int number;
  };
  // Conversion works like atoi: leading spaces are skipped, reading stops at the first non-digit
  // ("  42abc" gives 42), a sign is taken, no digits give 0, and a value too large clamps to
  // 2147483647.
  for (auto c : {Case{"101", 101}, Case{"  42abc", 42}, Case{"abc", 0}, Case{"-3", -3}, Case{"+8", 8},
                 Case{"99999999999999", 2147483647}}) {
    ResetConfigForTesting();
    auto files = MinimalFiles();
    files[0] = TextFile("Pavrel/VerCfg.txt", std::string("Default-Key:") + c.value + "\n");
    WriteConfig(BaseDat("Pavrel", "Standard", "EN"), files);
    std::string error;
    ASSERT_TRUE(InitSoftCfg(error)) << error;
    EXPECT_EQ(GetEditionNumber(), c.number) << c.value;
  }
}

// Each missing base field has its own error number: 1 for brand, 2 for version, 3 for language.
TEST_F(SoftCfgTest, BaseDatFailures) {
  struct Case {
    std::string baseDat;
    const char* error;
  };
  const Case cases[] = {
      {BaseDat("", "Standard", "EN"), "ReadBaseCfg err 1"},
      {BaseDat("Pavrel", "", "EN"), "ReadBaseCfg err 2"},
      {BaseDat("Pavrel", "Standard", ""), "ReadBaseCfg err 3"},
  };
  for (const auto& c : cases) {
    ResetConfigForTesting();
    WriteConfig(c.baseDat, MinimalFiles());
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(InitSoftCfg(error));
    EXPECT_EQ(error, c.error);
    // The missing key was read a second time after a pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

// An empty owner still loads; the tag then starts with a bare hyphen.
TEST_F(SoftCfgTest, MissingOwnerLoadsAndProductTag) {
  WriteConfig(BaseDat("Pavrel", "Standard", "EN", ""), MinimalFiles());
  std::string error;
  ASSERT_TRUE(InitSoftCfg(error)) << error;
  EXPECT_EQ(GetBaseCfg("Owner"), u"");
  EXPECT_EQ(BuildProductTag(), u"-STANDARD-0");
}

TEST_F(SoftCfgTest, ArchiveFileFailures) {
  WriteConfig(BaseDat("Pavrel", "Standard", "EN"), MinimalFiles());
  auto path = folder_ / "Recovery.dat";
  auto good = testing::ReadFileBytes(path);
  std::string error;

  // A missing, empty or over-limit file all fail the same early check with err 1.
  std::filesystem::remove(path);
  EXPECT_FALSE(InitSoftCfg(error));
  EXPECT_EQ(error, "GetSoftCfgFromFile err 1");

  ResetConfigForTesting();
  testing::WriteFile(path, {});
  EXPECT_FALSE(InitSoftCfg(error));
  EXPECT_EQ(error, "GetSoftCfgFromFile err 1");

  ResetConfigForTesting();
  {
    // One byte over the limit (sparse, so it costs no disk space).
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(kMaxArchiveBytes));
    out.put('x');
  }
  EXPECT_FALSE(InitSoftCfg(error));
  EXPECT_EQ(error, "GetSoftCfgFromFile err 1");

  // One byte changed, or one byte added: the digest or length check fails.
  for (bool append : {false, true}) {
    ResetConfigForTesting();
    auto altered = good;
    if (append) {
      altered.push_back(0);
    } else {
      // Flipping the lowest bit of the middle byte keeps the length but changes the content;
      // appending a zero changes only the length.
      altered[altered.size() / 2] ^= 0x01;
    }
    testing::WriteFile(path, altered);
    EXPECT_FALSE(InitSoftCfg(error));
    EXPECT_EQ(error, "GetSoftCfgFromFile err 3");
    EXPECT_FALSE(IsSoftCfgLoaded());
  }

  ResetConfigForTesting();
  // Writing the original bytes back loads again, so the failed attempts left nothing that blocks a
  // later load.
  testing::WriteFile(path, good);
  error.clear();
  EXPECT_TRUE(InitSoftCfg(error)) << error;
}

TEST_F(SoftCfgTest, ArchiveContentFailures) {
  struct Case {
    const char* name;
    std::vector<packer::PackFile> files;
    const char* error;
  };
  auto files = MinimalFiles();
  // Variant problems give err 4: no file, a file under another brand's folder, or one with no
  // lines after comments. Language problems give err 5. A variant without a Key line still fails,
  // but with an empty error text.
  const Case cases[] = {
      {"no variant entry", {files[1]}, "GetSoftCfgFromFile err 4"},
      {"variant of another brand",
       {TextFile("Other/VerCfg.txt", "Default-Key: 1\n"), files[1]},
       "GetSoftCfgFromFile err 4"},
      {"variant with comments only",
       {TextFile("Pavrel/VerCfg.txt", "// nothing\n\n"), files[1]},
       "GetSoftCfgFromFile err 4"},
      {"empty variant entry", {{"Pavrel/VerCfg.txt", {}}, files[1]}, "GetSoftCfgFromFile err 4"},
      {"no language entry", {files[0]}, "GetSoftCfgFromFile err 5"},
      {"language without lines",
       {files[0], TextFile("Lang/EN.txt", "// only a comment\n")},
       "GetSoftCfgFromFile err 5"},
      {"no edition key", {TextFile("Pavrel/VerCfg.txt", "Default-SaveDir: A\n"), files[1]}, ""},
  };
  for (const auto& c : cases) {
    ResetConfigForTesting();
    WriteConfig(BaseDat("Pavrel", "Standard", "EN"), c.files);
    std::string error;
    EXPECT_FALSE(InitSoftCfg(error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Damage inside the zip gives err 4, the same as a missing entry, rather than the err 3 of a
// changed archive file.
TEST_F(SoftCfgTest, CorruptZipGivesLoaderError) {
  auto zip = packer::BuildZip(MinimalFiles());
  ASSERT_TRUE(zip.has_value());
  struct Case {
    const char* name;
    std::vector<u8> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"not a zip", std::vector<u8>(4096, 0x42)});
  auto truncated = *zip;
  // The end-of-central-directory record is at least 22 bytes, so cutting 30 removes all of it.
  truncated.resize(truncated.size() - 30);
  cases.push_back({"end record cut", truncated});
  auto flipped = *zip;
  // 17 is the length of the variant entry's name, so 30 + 17 + 3 = 50 is the fourth byte of its
  // compressed data.
  flipped[30 + 17 + 3] ^= 0xFF;  // inside the first entry's compressed data (after its 30-byte header and name)
  cases.push_back({"entry data damaged", flipped});
  for (auto& c : cases) {
    ResetConfigForTesting();
    WriteStoredZip(BaseDat("Pavrel", "Standard", "EN"), c.bytes);
    std::string error;
    EXPECT_FALSE(InitSoftCfg(error)) << c.name;
    EXPECT_EQ(error, "GetSoftCfgFromFile err 4") << c.name;
  }
}

// Rewrites the recorded uncompressed size of every entry (local header and
// central directory) to claim size bytes.
std::vector<u8> ClaimSize(std::vector<u8> zip, u32 size) {
  // In the ZIP layout the uncompressed size sits 22 bytes into a local header (PK 3 4) and 24
  // bytes into a central directory record (PK 1 2); the bound i + 30 keeps the four-byte write at
  // i + 24 inside the buffer.
  for (std::size_t i = 0; i + 30 <= zip.size(); ++i) {
    if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 3 && zip[i + 3] == 4) PutU32(zip, i + 22, size);
    if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2) PutU32(zip, i + 24, size);
  }
  return zip;
}

TEST_F(SoftCfgTest, EntryClaimingHugeSizeIsRefused) {
  auto zip = packer::BuildZip(MinimalFiles());
  ASSERT_TRUE(zip.has_value());
  // 0x40000000 claims 1 GiB, 0xFFFFFFF0 is near the 32-bit limit, and 3 claims less than the real
  // content; each disagreement with the data, too large or too small, fails with err 4.
  for (u32 claim : {0x40000000u, 0xFFFFFFF0u, 3u}) {
    ResetConfigForTesting();
    WriteStoredZip(BaseDat("Pavrel", "Standard", "EN"), ClaimSize(*zip, claim));
    std::string error;
    EXPECT_FALSE(InitSoftCfg(error)) << claim;
    EXPECT_EQ(error, "GetSoftCfgFromFile err 4") << claim;
  }
}

TEST_F(SoftCfgTest, DirectArchiveReads) {
  auto zip = packer::BuildZip(MinimalFiles());
  ASSERT_TRUE(zip.has_value());
  ConfigArchive archive(ByteView(zip->data(), zip->size()));
  ASSERT_TRUE(archive.IsOpen());
  // Entry names match regardless of case.
  EXPECT_TRUE(archive.ReadEntry("pavrel/vercfg.TXT").has_value());
  EXPECT_FALSE(archive.ReadEntry("Pavrel/VerCfg.txt", 10).has_value());  // over the caller's cap
  EXPECT_FALSE(archive.ReadEntry("missing").has_value());
  EXPECT_FALSE(archive.ReadEntry("").has_value());
  // An empty view never opens, and reads from it give nothing.
  ConfigArchive empty(ByteView{});
  EXPECT_FALSE(empty.IsOpen());
  EXPECT_FALSE(empty.ReadEntry("x").has_value());
}

}  // namespace
}  // namespace solvane
