// solvane scan --mode lost on fixture disks whose partition tables were
// wiped (the MBR and every EBR of the extended chain, or the protective MBR
// and both GPT headers with their entry arrays): every partition comes back
// at its start with its file system and label, found once, and its files
// are recovered byte-identical to what the fixture script put there. Boot
// sectors wiped as well bring the volumes back from their backup copies;
// extended boot records that survive give their partitions by their entries.
// The copy scanned is never written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

constexpr std::uint64_t kSector = 512;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A sparse copy of a fixture disk in dir, with the sectors of its partition
// tables zeroed (with mbrOnly, only sector 0) and the extra sectors too.
// Answers the copy's path; empty when it could not be made.
std::string WipedCopy(const std::string& image, const fs::path& dir, bool mbrOnly,
                      const std::vector<std::uint64_t>& extra = {}) {
  const fs::path copy = dir / "wiped.img";
  if (RunCommand({"cp", "--sparse=always", image, copy.string()}).exitCode != 0) return {};
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};
  const std::uint64_t sectors = fs::file_size(copy) / kSector;
  auto read = [&](std::uint64_t lba, unsigned char* out) {
    return ::pread(fd, out, kSector, static_cast<off_t>(lba * kSector)) == static_cast<ssize_t>(kSector);
  };
  std::vector<std::uint64_t> wipe = {0};
  unsigned char mbr[kSector];
  if (!mbrOnly && read(0, mbr)) {
    for (int i = 0; i < 4; ++i) {
      const unsigned char* e = mbr + 0x1BE + 16 * i;
      if (e[4] == 0xEE) {
        for (std::uint64_t lba = 1; lba < 34; ++lba) wipe.push_back(lba);
        for (std::uint64_t lba = sectors - 33; lba < sectors; ++lba) wipe.push_back(lba);
      }
      if (e[4] != 0x05 && e[4] != 0x0F) continue;
      // The EBR chain: each link counts from the extended partition's start.
      const std::uint64_t extStart = Le32(e + 8);
      std::set<std::uint64_t> seen;
      for (std::uint64_t ebr = extStart; ebr != 0 && seen.insert(ebr).second;) {
        wipe.push_back(ebr);
        unsigned char s[kSector];
        if (!read(ebr, s)) break;
        std::uint64_t next = 0;
        for (int k = 0; k < 4; ++k) {
          const unsigned char* l = s + 0x1BE + 16 * k;
          if (l[4] == 0x05 || l[4] == 0x0F) next = extStart + Le32(l + 8);
        }
        ebr = next;
      }
    }
  }
  wipe.insert(wipe.end(), extra.begin(), extra.end());
  const unsigned char zeros[kSector] = {};
  bool ok = true;
  for (std::uint64_t lba : wipe) {
    ok &= ::pwrite(fd, zeros, kSector, static_cast<off_t>(lba * kSector)) == static_cast<ssize_t>(kSector);
  }
  ok &= ::close(fd) == 0;
  return ok ? copy.string() : std::string{};
}

std::string FsText(const std::string& manifestFs) {
  if (manifestFs == "ntfs") return "NTFS";
  if (manifestFs == "exfat") return "exFAT";
  if (manifestFs == "fat32") return "FAT32";
  if (manifestFs == "fat16") return "FAT16";
  if (manifestFs == "fat12") return "FAT12";
  return manifestFs;
}

struct ScanOutput {
  nlohmann::json summary;
  std::vector<nlohmann::json> records;  // --list
  // The partitions of the summary by start; a start found twice fails.
  std::map<std::uint64_t, nlohmann::json> byStart;
};

ScanOutput RunLostScan(const std::string& image, std::vector<std::string> more) {
  std::vector<std::string> args = {SOLVANE_CLI_PATH, "scan", image, "--mode", "lost", "--no", "--json"};
  args.insert(args.end(), more.begin(), more.end());
  const CommandResult r = RunCommand(args);
  ScanOutput out;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& line : SplitLines(r.out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // The scan's summary (a recovery's follows it with its own).
    if (j.contains("summary") && j["summary"].contains("partitions")) out.summary = j["summary"];
    if (j.contains("path")) out.records.push_back(j);
  }
  EXPECT_FALSE(out.summary.is_null()) << r.out;
  if (out.summary.is_null()) return out;
  EXPECT_EQ(out.summary.at("state"), "finished");
  for (const nlohmann::json& p : out.summary.at("partitions")) {
    const std::uint64_t start = p.at("start");
    EXPECT_TRUE(out.byStart.emplace(start, p).second) << "the partition at " << start << " was found twice";
  }
  return out;
}

// Each volume of the manifest is a partition found at its start, with its
// file system and label, listed, with its files in one result. Answers the
// result of each volume by start.
std::map<std::uint64_t, int> ExpectEveryVolume(const fixtures::Manifest& manifest, const ScanOutput& scan) {
  std::map<std::uint64_t, int> results;
  for (const fixtures::ManifestVolume& v : manifest.volumes) {
    SCOPED_TRACE(v.label);
    const auto it = scan.byStart.find(v.start);
    if (it == scan.byStart.end()) {
      ADD_FAILURE() << "no partition at " << v.start;
      continue;
    }
    const nlohmann::json& p = it->second;
    EXPECT_EQ(p.at("fs"), FsText(v.fs));
    EXPECT_EQ(p.at("label"), v.label);
    EXPECT_TRUE(p.at("listed").get<bool>());
    EXPECT_EQ(p.at("results").size(), 1u);
    if (!p.at("results").empty()) results[v.start] = p.at("results")[0].get<int>();
  }
  return results;
}

// The folder a result was recovered into: "NN label (...)".
fs::path ResultFolder(const fs::path& to, int result) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%02d ", result);
  for (const fs::path& folder : VolumeFolders(to)) {
    if (folder.filename().string().rfind(prefix, 0) == 0) return folder;
  }
  return {};
}

class LostPartitions : public ::testing::TestWithParam<const char*> {};

TEST_P(LostPartitions, WipedTablesGiveBackEveryPartitionWithItsFiles) {
  SOLVANE_FIXTURE_IMAGE(image, GetParam());
  const fixtures::Manifest manifest = fixtures::ReadManifest(GetParam());
  ASSERT_FALSE(manifest.volumes.empty());
  TempDir dir;
  const std::string wiped = WipedCopy(image, dir.path(), false);
  ASSERT_FALSE(wiped.empty());
  const std::string before = Sha256OfFile(wiped);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);

  const ScanOutput scan = RunLostScan(wiped, {"--to", out.string()});
  EXPECT_EQ(Sha256OfFile(wiped), before) << "the scanned disk was written to";
  const std::map<std::uint64_t, int> results = ExpectEveryVolume(manifest, scan);
  ASSERT_EQ(results.size(), manifest.volumes.size());
  int compared = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    const fs::path folder = ResultFolder(out, results.at(f.volumeStart));
    ASSERT_FALSE(folder.empty()) << "no folder for the volume at " << f.volumeStart;
    const fs::path got = FindRecovered(folder, f.path);
    ASSERT_FALSE(got.empty()) << (f.deleted ? "deleted " : "live ") << f.path << " at " << f.volumeStart
                              << " was not recovered";
    EXPECT_EQ(Sha256OfFile(got), f.sha256) << f.path << " at " << f.volumeStart;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(manifest.files.size()));
}

// odd_volumes: a FAT12, a FAT16 of 2048-byte sectors, a FAT32 without its
// type text, NTFS with records given as clusters and with 4096-byte sectors.
INSTANTIATE_TEST_SUITE_P(Fixtures, LostPartitions, ::testing::Values("lost_parts", "gpt", "odd_volumes"));

// The primary boot sectors of an NTFS, two FAT32 and an exFAT volume wiped
// with the tables: each comes back at its start from its backup copy, and
// its files are listed and recovered (here: the live ones only).
TEST(LostPartitionsFromBackups, EachVolumeComesBackFromItsBackupBootSector) {
  SOLVANE_FIXTURE_IMAGE(image, "lost_parts");
  const fixtures::Manifest manifest = fixtures::ReadManifest("lost_parts");
  std::map<std::uint64_t, std::uint64_t> backupAt;  // start -> where its backup lies
  for (const fixtures::ManifestVolume& v : manifest.volumes) {
    if (v.fs == "ntfs" && v.label == "WINNTFS") backupAt[v.start] = v.start + v.sectors - 1;
    if (v.fs == "fat32") backupAt[v.start] = v.start + 6;
    if (v.fs == "exfat") backupAt[v.start] = v.start + 12;
  }
  ASSERT_EQ(backupAt.size(), 4u);
  std::vector<std::uint64_t> primaries;
  for (const auto& [start, backup] : backupAt) primaries.push_back(start);
  TempDir dir;
  const std::string wiped = WipedCopy(image, dir.path(), false, primaries);
  ASSERT_FALSE(wiped.empty());
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);

  const ScanOutput scan = RunLostScan(wiped, {"--list", "--live", "--to", out.string()});
  const std::map<std::uint64_t, int> results = ExpectEveryVolume(manifest, scan);
  for (const auto& [start, backup] : backupAt) {
    const nlohmann::json& p = scan.byStart.at(start);
    EXPECT_EQ(p.at("foundBy"), "backup boot sector") << start;
    EXPECT_EQ(p.at("foundAt"), backup) << start;
  }
  // The listing: live records only, every live file of each volume among them.
  std::map<int, std::set<std::string>> listed;
  for (const nlohmann::json& r : scan.records) {
    EXPECT_FALSE(r.at("deleted").get<bool>()) << r.at("path");
    listed[r.at("volume").get<int>()].insert(r.at("path").get<std::string>());
  }
  int live = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    if (!results.count(f.volumeStart)) continue;
    const int result = results.at(f.volumeStart);
    const fs::path folder = ResultFolder(out, result);
    const fs::path got = folder.empty() ? fs::path() : FindRecovered(folder, f.path);
    if (f.deleted) {
      EXPECT_TRUE(got.empty()) << f.path << " was recovered with --live";
      continue;
    }
    EXPECT_EQ(listed[result].count(f.path), 1u) << f.path << " at " << f.volumeStart << " is not listed";
    ASSERT_FALSE(got.empty()) << f.path << " at " << f.volumeStart << " was not recovered";
    EXPECT_EQ(Sha256OfFile(got), f.sha256) << f.path;
    ++live;
  }
  EXPECT_GT(live, 0);
}

// Only the MBR wiped: the extended boot records still describe the logical
// partitions. A FAT16 volume (not added while scanning) comes back through
// its EBR entry; every partition is found once; --result picks one result.
TEST(LostPartitionsFromEbrs, SurvivingExtendedBootRecordsGiveTheirEntries) {
  SOLVANE_FIXTURE_IMAGE(image, "lost_parts");
  const fixtures::Manifest manifest = fixtures::ReadManifest("lost_parts");
  TempDir dir;
  const std::string wiped = WipedCopy(image, dir.path(), true);
  ASSERT_FALSE(wiped.empty());
  std::uint64_t logicalFat16 = 0;
  for (const fixtures::ManifestVolume& v : manifest.volumes) {
    if (v.fs == "fat16" && v.label == "WINFAT16") logicalFat16 = v.start;
  }
  ASSERT_NE(logicalFat16, 0u);
  ScanOutput scan = RunLostScan(wiped, {});
  const std::map<std::uint64_t, int> results = ExpectEveryVolume(manifest, scan);
  ASSERT_TRUE(scan.byStart.count(logicalFat16));
  const nlohmann::json& p = scan.byStart.at(logicalFat16);
  EXPECT_EQ(p.at("foundBy"), "table entry");
  EXPECT_EQ(p.at("foundAt"), logicalFat16 - 2048);  // its EBR
  EXPECT_EQ(p.at("sectors"), 106496);               // the entry's size

  // Its files alone, with list's fields.
  const int result = results.at(logicalFat16);
  scan = RunLostScan(wiped, {"--list", "--result", std::to_string(result), "--path", "/Documents/*"});
  std::set<std::string> paths;
  for (const nlohmann::json& r : scan.records) {
    EXPECT_EQ(r.at("volume"), result);
    EXPECT_TRUE(r.contains("size") && r.contains("dir") && r.contains("deleted") && r.contains("id"));
    paths.insert(r.at("path").get<std::string>());
  }
  EXPECT_TRUE(paths.count("/Documents/Report of the year.txt"));
  EXPECT_TRUE(paths.count("/Documents/Données été.txt"));
  EXPECT_FALSE(paths.count("/README.TXT"));

  const CommandResult missing =
      RunCommand({SOLVANE_CLI_PATH, "scan", wiped, "--mode", "lost", "--no", "--list", "--result", "99"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no result 99"), std::string::npos) << missing.err;
}

// The table intact: the volumes it shows are listed as the scan starts, the
// others (formatted without a disk geometry, which the partition search
// refuses) come from their boot sectors; every volume once, with its label.
TEST(LostPartitionsIntact, VisibleVolumesAndFoundOnesAreEachListedOnce) {
  SOLVANE_FIXTURE_IMAGE(image, "lost_parts");
  const fixtures::Manifest manifest = fixtures::ReadManifest("lost_parts");
  const ScanOutput scan = RunLostScan(image, {});
  ExpectEveryVolume(manifest, scan);
  EXPECT_EQ(scan.byStart.size(), manifest.volumes.size());
  int visible = 0;
  for (const auto& [start, p] : scan.byStart) {
    if (p.at("foundBy") == "visible volume") {
      ++visible;
      EXPECT_TRUE(p.at("whileScanning").get<bool>()) << start;
    }
  }
  EXPECT_GE(visible, 3);
}

}  // namespace
}  // namespace solvane::clitest
