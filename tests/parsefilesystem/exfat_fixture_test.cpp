// exFAT volumes made by mkfs.exfat and filled through exfat-fuse, and the
// public exFAT images (Windows, Linux, and exfatprogs' corrupted ones),
// listed through `solvane list`.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <set>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

// Each manifest file must be listed under its path, with the manifest's deleted state and size,
// and never as a folder; the reverse check below only lets folders and deleted entries through, so
// no live file may be listed that was not put in.
TEST(ExfatListing, EveryFilePutInIsListedWithItsPathAndSize) {
  SOLVANE_FIXTURE_IMAGE(image, "exfat_listing");
  const fixtures::Manifest manifest = fixtures::ReadManifest("exfat_listing");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::size_t deleted = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    auto it = run.byPath.find(f.path);
    ASSERT_NE(it, run.byPath.end()) << (f.deleted ? "deleted " : "live ") << f.path;
    EXPECT_EQ(it->second.deleted, f.deleted) << f.path;
    EXPECT_EQ(it->second.size, f.size) << f.path;
    EXPECT_FALSE(it->second.dir) << f.path;
    deleted += f.deleted;
  }
  // The manifest must hold more than 60 deleted files, and each of them was found by the loop
  // above.
  EXPECT_GT(deleted, 60u);
  std::set<std::string> putIn;
  for (const auto& f : manifest.files) putIn.insert(f.path);
  for (const ListedFile& l : run.files) {
    if (!l.dir && !l.deleted) {
      EXPECT_TRUE(putIn.contains(l.path)) << "unexpected " << l.path;
    }
  }
  // The folder /Trash must be listed as a deleted entry of its own.
  ASSERT_TRUE(run.byPath.contains("/Trash"));
  EXPECT_TRUE(run.byPath.at("/Trash").deleted);
}

std::vector<std::string> SplitTabs(std::string line) {
  // A trailing carriage return is dropped, so CRLF and LF lines split the same way.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    // Empty fields are kept: "a\t\tb" gives three fields, and a line that ends in a tab ends with
    // an empty field.
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return out;
}

// The stat listing was written on Windows in its Cyrillic code page.
std::string FromCp1251(const std::string& text) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  // If the converter cannot be opened, the line comes back unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  // A CP1251 byte becomes at most three UTF-8 bytes, so three times the input plus one is always
  // room enough.
  std::string out(text.size() * 3 + 1, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  // Only the bytes iconv wrote are kept; the return value is not checked, so a partial conversion
  // returns what was converted.
  out.resize(out.size() - outLeft);
  return out;
}

// exfat_win_stat.txt: path, modification, access, creation time, size; the
// times shifted by the writer's time zone, the same whole hours for all.
TEST(ExfatPublicImages, WindowsVolumeMatchesItsStatListing) {
  SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/exfat_win.raw.gz");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::ifstream in(PublicDir() + "/dfir_ntfs/exfat_win_stat.txt");
  std::string line;
  std::size_t rows = 0;
  // The zone shift is set by the first row, and every later row must give the same whole hours.
  std::optional<long> shift;
  while (std::getline(in, line)) {
    const auto f = SplitTabs(FromCp1251(line));
    ASSERT_EQ(f.size(), 5u) << line;
    ++rows;
    auto it = run.byPath.find(f[0]);
    ASSERT_NE(it, run.byPath.end()) << "missing " << f[0];
    if (!it->second.dir) {
      EXPECT_EQ(std::to_string(it->second.size), f[4]) << f[0];
    }
    // The listing keeps the two-second DOS time; the stat listing adds the
    // 10-millisecond field (up to 1.99 s).
    const std::string& got = it->second.modified;
    // The listed time must be 19 characters: the date in the first 10, and hour, minute and second
    // read at 11, 14 and 17.
    ASSERT_EQ(got.size(), 19u) << f[0];
    EXPECT_EQ(got.substr(0, 10), f[1].substr(0, 10)) << f[0];
    auto secondsOfDay = [](const std::string& t) {
      return std::stol(t.substr(11, 2)) * 3600 + std::stol(t.substr(14, 2)) * 60 + std::stol(t.substr(17, 2));
    };
    const long diff = secondsOfDay(f[1]) - secondsOfDay(got);
    // Adding a day before dividing floors the hours for negative differences as well: diff -7199
    // gives 79201/3600 = 22, so hours -2 with 1 s left over; diff 3601 gives 1 hour with 1 s left
    // over.
    const long hours = (diff + 3600 * 24) / 3600 - 24;
    // What is left past the whole hours lies in 0..3599 and must be 0 or 1 second.
    EXPECT_LE(diff - hours * 3600, 1) << f[0];
    if (!shift) shift = hours;
    EXPECT_EQ(hours, *shift) << f[0];
  }
  // The stat listing has 702 rows, and each one was matched above.
  EXPECT_EQ(rows, 702u);
  bool cyrillic = false;
  // One listed path that holds the byte 0xD0 is enough to pass.
  for (const auto& l : run.files) cyrillic = cyrillic || l.path.find("\xD0") != std::string::npos;
  EXPECT_TRUE(cyrillic);
}

// exfat_lin_part.txt: The Sleuth Kit's listing of the partition ("#" lines
// are its own metadata files).
TEST(ExfatPublicImages, LinuxPartitionMatchesItsListing) {
  SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/exfat_lin_part.raw.gz");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::ifstream in(PublicDir() + "/dfir_ntfs/exfat_lin_part.txt");
  std::string line;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    // Blank lines and the "#" lines are skipped before the row is counted.
    if (line.empty() || line[0] == '#') continue;
    const auto f = SplitTabs(line);
    ASSERT_GE(f.size(), 7u) << line;
    ++rows;
    // Paths in the listing have no leading slash; one is added so they match the byPath keys.
    const std::string path = "/" + f[1];
    auto it = run.byPath.find(path);
    ASSERT_NE(it, run.byPath.end()) << "missing " << path;
    // A first field that starts with "d/d" marks a folder, and a '*' anywhere in that field marks
    // a deleted entry; sizes in field 6 are compared for files only.
    const bool dir = f[0].rfind("d/d", 0) == 0;
    EXPECT_EQ(it->second.dir, dir) << path;
    EXPECT_EQ(it->second.deleted, f[0].find('*') != std::string::npos) << path;
    if (!dir) {
      EXPECT_EQ(std::to_string(it->second.size), f[6]) << path;
    }
  }
  EXPECT_GT(rows, 15u);
}

TEST(ExfatPublicImages, AllListWithoutCrashOrHang) {
  for (const char* rel :
       {"dfir_ntfs/exfat_win.raw.gz", "dfir_ntfs/exfat_lin_part.raw.gz", "dfir_ntfs/exfat_orphan.raw.gz",
        "dfir_ntfs/exfat_encrypted.raw.gz", "dfir_ntfs/win_exfat_7.raw.gz"}) {
    const std::string image = PublicImage(rel);
    // A public image that is not present is skipped.
    if (image.empty()) continue;
    const ListRun run = RunList(image);
    EXPECT_EQ(run.exitCode, 0) << rel << "\n" << run.err;
    EXPECT_FALSE(run.files.empty()) << rel;
  }
  const char* corrupted[] = {"2tb_disk",        "bad_bitmap",        "bad_bitmap_size", "bad_dentries",
                             "bad_dentries2",   "bad_file_size",     "bad_first_clu",   "bad_num_chain",
                             "bad_root",        "bs_bad_csum",       "de_bad_csum",     "duplicate_clu",
                             "duplicated_name", "file_invalid_clus", "invalid_name",    "large_file_invalid_clus",
                             "loop_chain",      "rename_dot_entry",  "unused-dentries"};
  std::size_t tried = 0;
  for (const char* name : corrupted) {
    // Each archive holds an exfat.img: unpacked under a name of its own.
    const std::string image = PublicImage(std::string("exfatprogs/") + name + "/exfat.img.tar.xz", "exfat.img",
                                          std::string("exfatprogs_") + name + ".img");
    // An archive is skipped here, but the count checked at the end still needs every one of them.
    if (image.empty()) continue;
    ++tried;
    const ListRun run = RunList(image);
    // 0: listed; 1: nothing listable (a boot sector the exFAT test refuses).
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << name << " exit " << run.exitCode << "\n" << run.err;
  }
  // Each corrupted image must have been found and listed, so one missing archive fails this count.
  EXPECT_EQ(tried, std::size(corrupted));
}

}  // namespace
}  // namespace solvane::listtest
