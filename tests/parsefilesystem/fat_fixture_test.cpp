// FAT volumes made by mkfs.fat and mtools, and public FAT images made by
// other people's tools, listed through `solvane list`.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

// Checks `solvane list` output on FAT volumes against three sources: the manifest of a built
// two-volume fixture, the expected listings shipped with public images, and public images that are
// damaged, looping or of other FAT kinds. Components and MatchesDeletedPath compare paths one
// component at a time, so that a deleted component listed with "!" as its first character still
// matches the manifest path it was made from. CheckAgainstExpected parses each expected row and
// requires the listed date, minutes and seconds to be equal. It also requires the hour to differ
// by one shift, taken from the first row and held for every later row.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  // The walk starts at 1 to skip the leading '/'; "/a/b" gives {"a", "b"}, "/" gives {""} and
  // "/a/" gives {"a", ""}, because the loop runs while at is at most the size and pushes the empty
  // tail.
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

// A deleted entry without a long name has lost its first character; it is
// listed with "!" in its place. Every component may be such an entry.
bool MatchesDeletedPath(const std::string& listed, const std::string& put) {
  const auto a = Components(listed);
  const auto b = Components(put);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Unequal components still match when they have the same length, the listed one starts with
    // '!' and the rest is equal: "!ONE.TXT" matches "GONE.TXT", but "!ONE.TXT" does not match
    // "NONE.TXT"'s longer name or any other rest.
    if (a[i].size() != b[i].size() || a[i].empty() || a[i][0] != '!' || a[i].substr(1) != b[i].substr(1)) return false;
  }
  return true;
}

TEST(FatListing, EveryFilePutInIsListedWithItsPathAndSize) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_listing");
  const fixtures::Manifest manifest = fixtures::ReadManifest("fat_listing");
  ASSERT_EQ(manifest.volumes.size(), 2u);
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Maps each manifest volume's start to its 1-based position, which is compared with the volume
  // number in the listing.
  std::map<std::uint64_t, int> volumeOfStart;
  for (std::size_t i = 0; i < manifest.volumes.size(); ++i)
    volumeOfStart[manifest.volumes[i].start] = static_cast<int>(i + 1);

  std::size_t live = 0;
  std::size_t deleted = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    // operator[] yields 0 for a start that no manifest volume has, so such a file finds no entry
    // on a volume numbered from 1.
    const int volume = volumeOfStart[f.volumeStart];
    const ListedFile* found = nullptr;
    for (const ListedFile& l : run.files) {
      if (l.volume != volume || l.dir) continue;
      // Deleted manifest files must match a deleted listed entry through the "!" rule; live ones
      // need a live entry with exactly the same path. Folders are skipped, and the first match
      // wins.
      if (f.deleted ? (l.deleted && MatchesDeletedPath(l.path, f.path)) : (!l.deleted && l.path == f.path)) {
        found = &l;
        break;
      }
    }
    ASSERT_NE(found, nullptr) << (f.deleted ? "deleted " : "live ") << f.path << " on volume " << volume;
    EXPECT_EQ(found->size, f.size) << f.path;
    // The conditional picks which counter to increment, so each manifest file is counted once, as
    // live or as deleted.
    ++(f.deleted ? deleted : live);
  }
  EXPECT_GT(live, 4500u);
  EXPECT_GT(deleted, 500u);

  // Nothing is listed live that was not put in (folders aside).
  std::set<std::pair<int, std::string>> putIn;
  // Keying by volume and path keeps the same path on the two volumes apart.
  for (const auto& f : manifest.files) putIn.insert({volumeOfStart[f.volumeStart], f.path});
  for (const ListedFile& l : run.files) {
    if (l.dir || l.deleted) continue;
    EXPECT_TRUE(putIn.contains({l.volume, l.path})) << "unexpected " << l.path;
  }
}

TEST(FatListing, FiltersAndOneVolume) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_listing");
  // With --volume 2 --deleted, every listed entry must be deleted and on volume 2, and the list
  // must not be empty.
  const ListRun deleted = RunList(image, {"--volume", "2", "--deleted"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  ASSERT_FALSE(deleted.files.empty());
  for (const ListedFile& l : deleted.files) {
    EXPECT_TRUE(l.deleted) << l.path;
    EXPECT_EQ(l.volume, 2);
  }
  EXPECT_TRUE(deleted.byPath.contains("/Documents/Gone with a long name.txt"));
  const ListRun live = RunList(image, {"--volume", "1", "--live"});
  ASSERT_EQ(live.exitCode, 0) << live.err;
  for (const ListedFile& l : live.files) EXPECT_FALSE(l.deleted) << l.path;
  EXPECT_TRUE(live.byPath.contains("/照片/旅行 二〇二四.txt"));
  // The manifest holds two volumes (checked above), so volume 9 must be refused with a nonzero
  // exit.
  EXPECT_NE(RunList(image, {"--volume", "9"}).exitCode, 0);
}

// The expected listings of dfir_ntfs hold the live entries with their
// modification times, shifted by the time zone of the machine that wrote
// them; the shift must be the same whole number of hours for every entry.
void CheckAgainstExpected(const std::string& image, const std::string& expectedFile) {
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::ifstream in(expectedFile);
  std::string line;
  // The lazy path group takes the shortest prefix that lets the rest match to the end, so paths
  // holding spaces stay whole; groups 2 to 7 are year, month, day, hour, minute and second, and
  // the fraction is ignored.
  const std::regex row(R"(^(.*?)[ \t](\d{4})-(\d\d)-(\d\d)\+(\d\d):(\d\d):(\d\d)\.\d+$)");
  std::set<std::string> expected;
  std::optional<long> shift;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    const std::string path = m[1];
    expected.insert(path);
    auto it = run.byPath.find(path);
    ASSERT_NE(it, run.byPath.end()) << "missing " << path;
    EXPECT_FALSE(it->second.deleted) << path;
    // The layout is YYYY-MM-DDTHH:MM:SS: substr(0, 10) is the date, substr(11, 2) the hour and
    // substr(14) the "MM:SS" part.
    const std::string& got = it->second.modified;  // YYYY-MM-DDTHH:MM:SS
    ASSERT_EQ(got.size(), 19u) << path;
    ASSERT_EQ(got.substr(0, 10), std::string(m[2]) + "-" + std::string(m[3]) + "-" + std::string(m[4])) << path;
    ASSERT_EQ(got.substr(14), std::string(m[6]) + ":" + std::string(m[7])) << path;
    // The shift is expected hour minus listed hour; for an expected 14:05:06 and a listed 13:05:06
    // it is 1.
    const long hours = std::stol(std::string(m[5])) - std::stol(got.substr(11, 2));
    // The first row fixes the shift, and every later row must give the same number.
    if (!shift) shift = hours;
    EXPECT_EQ(hours, *shift) << path;
  }
  EXPECT_FALSE(expected.empty());
  // Whatever else is listed is a deleted entry.
  for (const ListedFile& l : run.files) {
    // Paths absent from the expected file may be listed only as deleted entries.
    if (!expected.contains(l.path)) {
      EXPECT_TRUE(l.deleted) << "unexpected live " << l.path;
    }
  }
}

TEST(FatPublicImages, Fat16FullListingMatches) {
  SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/fat16.raw.gz");
  CheckAgainstExpected(image, PublicDir() + "/dfir_ntfs/fat16_full_test.txt");
}

TEST(FatPublicImages, Fat32FullListingMatches) {
  SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/fat32_full_test.tgz", "fat32_full_test.raw");
  CheckAgainstExpected(image, PublicDir() + "/dfir_ntfs/fat32_full_test.txt");
}

TEST(FatPublicImages, LoopsEndAndNearLoopsAreWalked) {
  {
    SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/fat32_loop.raw.gz");
    const ListRun run = RunList(image);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.byPath.contains("/test_dir/1/11/111.txt"));
    EXPECT_TRUE(run.byPath.contains("/test0.txt"));
    // Capping the listing below 200 entries shows that the looping folder is not listed again and
    // again.
    EXPECT_LT(run.files.size(), 200u);
  }
  {
    SOLVANE_PUBLIC_IMAGE(image, "fatcat/directory-loop.img.gz");
    const ListRun run = RunList(image);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The entry that closes the loop is listed itself, and only four entries are listed in all.
    EXPECT_TRUE(run.byPath.contains("/A/B/C/A"));  // the entry that closes the loop, not entered
    EXPECT_EQ(run.files.size(), 4u);
  }
  {
    SOLVANE_PUBLIC_IMAGE(image, "fatcat/infinite-file.img.gz");
    const ListRun run = RunList(image);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(run.byPath.contains("/BigMamma"));
    // 4294967295 is the largest value a 32-bit size can hold; it is listed as stored, not cut to
    // the clusters that exist.
    EXPECT_EQ(run.byPath.at("/BigMamma").size, 4294967295u);
  }
  {
    SOLVANE_PUBLIC_IMAGE(image, "dfir_ntfs/fat_noloop.raw.gz");
    const ListRun run = RunList(image);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* dir : {"/1_", "/2_", "/4", "/5"}) EXPECT_TRUE(run.byPath.contains(dir)) << dir;
  }
}

// Every public FAT image lists (or is refused as FAT12) without a crash or a
// hang; the listing of the damaged ones is whatever can be read.
TEST(FatPublicImages, AllListWithoutCrashOrHang) {
  const std::vector<std::string> images = {
      "dfir_ntfs/fat16.raw.gz",
      "dfir_ntfs/fat16_moved.raw.gz",
      "dfir_ntfs/fat32_loop.raw.gz",
      "dfir_ntfs/fat32_small.raw.gz",
      "dfir_ntfs/fat64.raw.gz",
      "dfir_ntfs/fat_deleted_dir.raw.gz",
      "dfir_ntfs/fat_deleted_dir_2.raw.gz",
      "dfir_ntfs/fat_dir.raw.gz",
      "dfir_ntfs/fat_lfn_test.raw.gz",
      "dfir_ntfs/fat_noloop.raw.gz",
      "dfir_ntfs/fat_unusual_cluster.raw.gz",
      "dfir_ntfs/fat_unusual_label.raw.gz",
      "dfir_ntfs/fat12.raw.gz",
      "fatcat/deleted.img.gz",
      "fatcat/directory-loop.img.gz",
      "fatcat/empty.img.gz",
      "fatcat/fake-big-disk-1T.img.gz",
      "fatcat/full-fat.img.gz",
      "fatcat/hello-world.img.gz",
      "fatcat/infinite-file.img.gz",
      "fatcat/repair.img.gz",
      "fatcat/two-file-same-cluster.img.gz",
      "rust-fatfs/fat12.img.gz",
      "rust-fatfs/fat16.img.gz",
      "dosfstools/check-bad_names.fsck.xxd",
      "dosfstools/check-chain_to_free_cluster.fsck.xxd",
      "dosfstools/check-chain_to_other_file.fsck.xxd",
      "dosfstools/check-chain_too_long.fsck.xxd",
      "dosfstools/check-circular_chain.fsck.xxd",
      "dosfstools/check-dot_entries.fsck.xxd",
      "dosfstools/check-duplicate_names.fsck.xxd",
      "dosfstools/check-encryption_with_duplicate_dirent.fsck.xxd",
      "dosfstools/check-encryption_with_invalid_83.fsck.xxd",
      "dosfstools/check-fat12_first_cluster.fsck.xxd",
      "dosfstools/check-fat16_dos_cln_shut.fsck.xxd",
      "dosfstools/check-fat16_first_cluster.fsck.xxd",
      "dosfstools/check-fat32_dos_cln_shut.fsck.xxd",
      "dosfstools/check-fat32_first_cluster.fsck.xxd",
      "dosfstools/check-huge.fsck.xxd",
      "dosfstools/check-label-different.fsck.xxd",
      "dosfstools/check-label-only-boot.fsck.xxd",
      "dosfstools/check-label-only-root.fsck.xxd",
  };
  for (const std::string& rel : images) {
    const std::string image = PublicImage(rel);
    // An empty path from PublicImage skips that image rather than failing.
    if (image.empty()) continue;
    const ListRun run = RunList(image);
    // 0: listed; 1: no FAT volume (FAT12) or nothing readable. Never a
    // signal, never the time-out (124).
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << rel << " exit " << run.exitCode << "\n" << run.err;
    // Images whose names contain these words (FAT12, unusual layouts, fake or huge sizes, empty,
    // fat64) may exit with 1; every other image must list with exit 0.
    if (rel.find("fat12") == std::string::npos && rel.find("unusual") == std::string::npos &&
        rel.find("fake-big") == std::string::npos && rel.find("empty") == std::string::npos &&
        rel.find("fat64") == std::string::npos && rel.find("huge") == std::string::npos) {
      EXPECT_EQ(run.exitCode, 0) << rel << "\n" << run.err;
    }
  }
}

TEST(FatPublicImages, RustFatfsLongNamesInNestedFolders) {
  SOLVANE_PUBLIC_IMAGE(image, "rust-fatfs/fat16.img.gz");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_GT(run.files.size(), 3u);
  bool longName = false;
  // Passes when any listed path contains "long", as a long file name would.
  for (const ListedFile& l : run.files) longName = longName || l.path.find("long") != std::string::npos;
  EXPECT_TRUE(longName);
}

}  // namespace
}  // namespace solvane::listtest
