#include "storage/bootsector.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/disk_builder.h"

namespace solvane {
namespace {

using testing::Sector;

ByteView View(const Sector& s) { return ByteView(s.data(), s.size()); }

struct BootCase {
  const char* name;
  Sector sector;
  std::function<void(Sector&)> change;
  FileSystemKind expected;
};

// The tests look at what the file system needs, not at the CHS geometry
// (tools that format image files, cameras and cards write any there), nor at
// the FAT type text: the BPB decides the width of the table.
TEST(BootSector, KindOfEachSectorInTestOrder) {
  auto geometry = [](u16 track, u16 heads) {
    return [=](Sector& s) {
      PutU16(s, 24, track);
      PutU16(s, 26, heads);
    };
  };
  // A FAT16 BPB: 512 root entries, 16-bit FAT size; clusters of 8 sectors.
  auto fat16Bpb = [](u32 total, u16 fatSize) {
    return [=](Sector& s) {
      PutU16(s, 22, fatSize);
      PutU32(s, 32, total);
    };
  };
  const BootCase cases[] = {
      {"ntfs", testing::NtfsBoot(1000000), nullptr, FileSystemKind::kNtfs},
      {"ntfs with 4096-byte records", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 0xF4; },
       FileSystemKind::kNtfs},
      {"ntfs with 512-byte records", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 0xF7; },
       FileSystemKind::kNone},
      {"ntfs records of 2 clusters of 512 bytes", testing::NtfsBoot(1000000),
       [](Sector& s) {
         s[13] = 1;
         s[64] = 2;
       },
       FileSystemKind::kNtfs},
      {"ntfs records of 1 cluster of 4096 bytes (4Kn)", testing::NtfsBoot(1000000),
       [](Sector& s) {
         PutU16(s, 11, 4096);
         s[13] = 1;
         s[64] = 1;
       },
       FileSystemKind::kNtfs},
      {"ntfs records of 2 clusters of 4096 bytes", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 2; },
       FileSystemKind::kNone},
      {"ntfs geometry 0/0", testing::NtfsBoot(1000000), geometry(0, 0), FileSystemKind::kNtfs},
      {"ntfs 3 sectors a cluster", testing::NtfsBoot(1000000), [](Sector& s) { s[13] = 3; }, FileSystemKind::kNone},
      {"fat16", testing::FatBoot(false, 300000), fat16Bpb(300000, 160), FileSystemKind::kFat16},
      {"fat16 32 a track, 16 heads", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         geometry(32, 16)(s);
       },
       FileSystemKind::kFat16},
      {"fat16 without type text", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         std::fill_n(s.begin() + 54, 8, ' ');
       },
       FileSystemKind::kFat16},
      {"fat12 by its cluster count", testing::FatBoot(false, 20000),
       [&](Sector& s) {
         fat16Bpb(20000, 8)(s);
         geometry(32, 2)(s);
       },
       FileSystemKind::kFat12},
      {"fat12 of 1024-byte sectors", testing::FatBoot(false, 20000),
       [&](Sector& s) {
         fat16Bpb(20000, 8)(s);
         PutU16(s, 11, 1024);
       },
       FileSystemKind::kFat12},
      {"fat16 labelled FAT12 with 30000 clusters", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         std::copy_n("FAT12", 5, s.begin() + 54);
       },
       FileSystemKind::kFat16},
      {"fat16 three FATs", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         s[16] = 3;
       },
       FileSystemKind::kNone},
      {"fat16 no reserved sector", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         PutU16(s, 14, 0);
       },
       FileSystemKind::kNone},
      {"fat16 media 0x00", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         s[21] = 0;
       },
       FileSystemKind::kNone},
      {"fat16 tables filling the volume", testing::FatBoot(false, 300000), fat16Bpb(300, 160), FileSystemKind::kNone},
      {"fat32 without a FAT size", testing::FatBoot(true, 300000), [](Sector& s) { PutU32(s, 36, 0); },
       FileSystemKind::kNone},
      {"fat32", testing::FatBoot(true, 300000), [](Sector& s) { PutU32(s, 36, 300); }, FileSystemKind::kFat32},
      {"fat32 by its BPB, type text 'FAT     '", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         PutU32(s, 44, 2);
         std::copy_n("FAT     ", 8, s.begin() + 82);
       },
       FileSystemKind::kFat32},
      {"fat32 root cluster 1", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         PutU32(s, 44, 1);
       },
       FileSystemKind::kNone},
      {"fat32 media F0, any geometry", testing::FatBoot(true, 300000),
       [&](Sector& s) {
         PutU32(s, 36, 300);
         s[21] = 0xF0;
         geometry(32, 8)(s);
       },
       FileSystemKind::kFat32},
      {"fat32 jump E9", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         s[0] = 0xE9;
         s[2] = 0;
       },
       FileSystemKind::kFat32},
      {"fat32 bad sector size", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         PutU16(s, 11, 500);
       },
       FileSystemKind::kNone},
      {"fat32 with 64-bit total at 82", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         PutU32(s, 32, 0);
         PutU64(s, 82, 300000);
       },
       FileSystemKind::kFat32},
      {"exfat", testing::ExfatBoot(300000), nullptr, FileSystemKind::kExfat},
      {"exfat cluster shift 16", testing::ExfatBoot(300000), [](Sector& s) { s[109] = 16; }, FileSystemKind::kExfat},
      {"exfat cluster shift 17", testing::ExfatBoot(300000), [](Sector& s) { s[109] = 17; }, FileSystemKind::kNone},
      {"no signature", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         s[511] = 0;
       },
       FileSystemKind::kNone},
  };
  for (const BootCase& c : cases) {
    Sector s = c.sector;
    if (c.change) c.change(s);
    EXPECT_EQ(BootSectorKind(View(s)), c.expected) << c.name;
  }
}

TEST(BootSector, ShortBufferIsNoBootSector) {
  const Sector s = testing::NtfsBoot(1000000);
  EXPECT_EQ(BootSectorKind(ByteView(s.data(), 300)), FileSystemKind::kNone);
  EXPECT_EQ(BootSectorKind(ByteView()), FileSystemKind::kNone);
}

TEST(BootSector, BitLockerIsToldByItsOemName) {
  Sector s = testing::NtfsBoot(1000000);
  std::copy_n("-FVE-FS-", 8, s.begin() + 3);
  EXPECT_TRUE(IsBitLockerBootSector(View(s)));
  EXPECT_FALSE(IsNtfsBootSector(View(s)));
}

TEST(PartEntry, ValidityRules) {
  struct {
    PartEntry entry;
    bool valid;
  } cases[] = {
      {{0, 0x07, 2048, 102400}, true},     {{0, 0x07, 2048, 102399}, false}, {{0x80, 0x0C, 2048, 200000}, true},
      {{0x81, 0x0C, 2048, 200000}, false}, {{0, 0x00, 2048, 200000}, false}, {{0, 0x07, 0, 200000}, false},
      {{0, 0x1C, 1, 200000}, true},        {{0, 0x1D, 1, 200000}, false},    {{0, 0x83, 1, 200000}, false},
      {{0, 0xEE, 1, 200000}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidPartEntry(c.entry), c.valid)
        << "type " << int(c.entry.type) << " size " << c.entry.size << " flag " << int(c.entry.bootFlag);
  }
}

TEST(PartEntry, ProbedEntriesNeedOnlyATypeAStartAndASize) {
  EXPECT_TRUE(IsProbedPartEntry({0, 0x83, 1, 511}));
  EXPECT_TRUE(IsProbedPartEntry({0x80, 0xEF, 2048, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x00, 2048, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x06, 0, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x06, 2048, 0}));
  EXPECT_FALSE(IsProbedPartEntry({0x81, 0x06, 2048, 40960}));
}

}  // namespace
}  // namespace solvane
