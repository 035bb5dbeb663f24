// The deep scan's boot-sector tests look at no disk geometry. What that
// costs is measured here on real data: every 512-byte sector of the public
// sample files (camera pictures and videos, office documents) and of the
// carving fixture (a volume's worth of files of many types, its file system
// wiped) is given to the scan's structure test, and none may pass as a boot
// sector. On the public disk and volume images every boot sector found must
// start a volume (mmls's partitions, or the image's first sector) or be
// the backup copy of one, as the partition rebuild checks them. Each source
// prints one line: sectors, boot-sector hits, and those that are neither.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "parsediskfile/classifier.h"
#include "parsediskfile/partrebuild.h"
#include "parsefilesystem/list_helpers.h"
#include "storage/enumerate.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

bool IsBootHit(u32 type) { return type == 223 || type == 226 || type == 227 || type == 230; }

struct BootHit {
  u64 lba = 0;
  u32 type = 0;
  u16 sectorsPerTrack = 0;
  u16 heads = 0;
};

// The boot-sector hits of the scan's structure test over every sector of
// file (no FAT directory detection: only the tests of single sectors).
std::vector<BootHit> BootHitsOf(const std::string& file, u64& sectors) {
  std::vector<BootHit> hits;
  std::ifstream in(file, std::ios::binary);
  std::vector<u8> block(1 << 20);
  sectors = 0;
  for (;;) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    for (std::size_t at = 0; at + kSectorBytes <= got; at += kSectorBytes, ++sectors) {
      const ByteView sector(block.data() + at, kSectorBytes);
      if (sector.U8(510) != 0x55 || sector.U8(511) != 0xAA) continue;
      u32 type = 0;
      if (TestFsStructure(sector, type, sectors, false) && IsBootHit(type)) {
        hits.push_back({sectors, type, sector.U16(24), sector.U16(26)});
      }
    }
    if (got < block.size()) break;
  }
  return hits;
}

std::string Geometries(const std::vector<BootHit>& hits) {
  std::map<std::string, int> n;
  for (const BootHit& h : hits) ++n[std::to_string(h.sectorsPerTrack) + "/" + std::to_string(h.heads)];
  std::string out;
  for (const auto& [g, count] : n) out += (out.empty() ? "" : ", ") + g + " x" + std::to_string(count);
  return out;
}

TEST(BootSectorHits, NoneInTheFilesOfPublicSamplesAndTheCarvingFixture) {
  std::vector<std::string> files;
  const std::string samples = listtest::PublicDir() + "/samples";
  if (fs::exists(samples)) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(samples)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
  }
  std::string why;
  std::string carving;
  if (fixtures::FindFixture("deepscan_mixed", carving, why) == fixtures::FixtureState::kReady) {
    files.push_back(carving);
  }
  if (files.empty()) GTEST_SKIP() << "neither the public samples nor the carving fixture are here";
  u64 total = 0;
  std::vector<BootHit> all;
  for (const std::string& file : files) {
    u64 sectors = 0;
    const std::vector<BootHit> hits = BootHitsOf(file, sectors);
    total += sectors;
    for (const BootHit& h : hits) ADD_FAILURE() << file << ": a boot sector of kind " << h.type << " at " << h.lba;
    all.insert(all.end(), hits.begin(), hits.end());
  }
  std::printf("boot-hits | %zu sample files and the carving fixture | %llu sectors | %zu boot-sector hits |\n",
              files.size() - (carving.empty() ? 0 : 1), static_cast<unsigned long long>(total), all.size());
  EXPECT_GT(total, 100000u);
}

// The volume starts of an image: its first sector and mmls's partitions.
std::set<u64> VolumeStarts(const std::string& image) {
  std::set<u64> starts = {0};
  for (const u64 start : listtest::MmlsStarts(image)) starts.insert(start);
  return starts;
}

TEST(BootSectorHits, OnPublicImagesEachStartsOrBacksUpAVolume) {
  SOLVANE_REQUIRE_TOOL("mmls");
  const std::vector<std::pair<std::string, std::string>> images = {
      {"dfir_ntfs/exfat_encrypted.raw.gz", ""},
      {"dfir_ntfs/exfat_lin_part.raw.gz", ""},
      {"dfir_ntfs/exfat_orphan.raw.gz", ""},
      {"dfir_ntfs/exfat_win.raw.gz", ""},
      {"dfir_ntfs/fat12.raw.gz", ""},
      {"dfir_ntfs/fat16.raw.gz", ""},
      {"dfir_ntfs/fat16_moved.raw.gz", ""},
      {"dfir_ntfs/fat32_full_test.tgz", "fat32_full_test.raw"},
      {"dfir_ntfs/fat32_loop.raw.gz", ""},
      {"dfir_ntfs/fat32_small.raw.gz", ""},
      {"dfir_ntfs/fat64.raw.gz", ""},
      {"dfir_ntfs/fat_deleted_dir.raw.gz", ""},
      {"dfir_ntfs/fat_deleted_dir_2.raw.gz", ""},
      {"dfir_ntfs/fat_dir.raw.gz", ""},
      {"dfir_ntfs/fat_lfn_test.raw.gz", ""},
      {"dfir_ntfs/fat_noloop.raw.gz", ""},
      {"dfir_ntfs/fat_unusual_cluster.raw.gz", ""},
      {"dfir_ntfs/fat_unusual_label.raw.gz", ""},
      {"dfir_ntfs/gpt-512-3p.raw.gz", ""},
      {"dfir_ntfs/mbr-win-512.raw.tgz", "mbr-win-512.raw"},
      {"dfir_ntfs/ntfs3.raw.gz", ""},
      {"dfir_ntfs/ntfs3_attrlist.raw.gz", ""},
      {"dfir_ntfs/ntfs_index.raw.gz", ""},
      {"dfir_ntfs/win_exfat_7.raw.gz", ""},
      {"fatcat/deleted.img.gz", ""},
      {"fatcat/full-fat.img.gz", ""},
      {"fatcat/repair.img.gz", ""},
      {"rust-fatfs/fat12.img.gz", ""},
      {"rust-fatfs/fat16.img.gz", ""},
  };
  std::size_t tried = 0;
  u64 total = 0;
  std::size_t hitCount = 0;
  std::size_t backups = 0;
  std::vector<BootHit> everyHit;
  for (const auto& [rel, member] : images) {
    const std::string image = listtest::PublicImage(rel, member);
    if (image.empty()) continue;
    ++tried;
    u64 sectors = 0;
    const std::vector<BootHit> hits = BootHitsOf(image, sectors);
    total += sectors;
    hitCount += hits.size();
    everyHit.insert(everyHit.end(), hits.begin(), hits.end());
    const std::set<u64> starts = VolumeStarts(image);
    PartInfo disk;
    int error = 0;
    DevHandle dev;
    ASSERT_TRUE(SourceRecord(image, disk, error) && OpenPartDev(disk, dev)) << image;
    for (const BootHit& h : hits) {
      if (starts.contains(h.lba)) continue;
      // The backup copies where FAT32 (+6) and exFAT (+12) keep them.
      if ((h.type == 227 && h.lba >= 6 && starts.contains(h.lba - 6)) ||
          (h.type == 230 && h.lba >= 12 && starts.contains(h.lba - 12))) {
        ++backups;
        continue;
      }
      std::vector<u8> boot(kSectorBytes);
      ASSERT_TRUE(ReadDevSector(dev, boot, h.lba, 1));
      const std::optional<BootSectorMatch> match = MatchBootSector(dev, ByteView(boot.data(), boot.size()), h.lba);
      if (match && match->backup && starts.contains(match->start)) {
        ++backups;
        continue;
      }
      ADD_FAILURE() << rel << ": a boot sector of kind " << h.type << " at " << h.lba
                    << " that starts or backs up no volume";
    }
    CloseDev(dev);
  }
  if (tried == 0) GTEST_SKIP() << "the public images are not here";
  std::printf(
      "boot-hits | %zu public images | %llu sectors | %zu boot-sector hits (%zu backup copies) | geometries %s |\n",
      tried, static_cast<unsigned long long>(total), hitCount, backups, Geometries(everyHit).c_str());
}

}  // namespace
}  // namespace solvane
