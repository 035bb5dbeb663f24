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

TEST(BootSector, KindOfEachSectorInTestOrder) {
  const BootCase cases[] = {
      {"ntfs", testing::NtfsBoot(1000000), nullptr, FileSystemKind::kNtfs},
      {"ntfs with 4096-byte records", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 0xF4; },
       FileSystemKind::kNone},
      {"ntfs geometry 0/0", testing::NtfsBoot(1000000),
       [](Sector& s) {
         PutU16(s, 24, 0);
         PutU16(s, 26, 0);
       },
       FileSystemKind::kNone},
      {"ntfs 3 sectors a cluster", testing::NtfsBoot(1000000), [](Sector& s) { s[13] = 3; }, FileSystemKind::kNone},
      {"fat16", testing::FatBoot(false, 300000), nullptr, FileSystemKind::kFat16},
      {"fat16 32 a track, 255 heads", testing::FatBoot(false, 300000), [](Sector& s) { PutU16(s, 24, 32); },
       FileSystemKind::kFat16},
      {"fat16 32 a track, 16 heads", testing::FatBoot(false, 300000),
       [](Sector& s) {
         PutU16(s, 24, 32);
         PutU16(s, 26, 16);
       },
       FileSystemKind::kNone},
      {"fat16 three FATs", testing::FatBoot(false, 300000), [](Sector& s) { s[16] = 3; }, FileSystemKind::kNone},
      {"fat32", testing::FatBoot(true, 300000), nullptr, FileSystemKind::kFat32},
      {"fat32 media F0, any geometry", testing::FatBoot(true, 300000),
       [](Sector& s) {
         s[21] = 0xF0;
         PutU16(s, 24, 32);
         PutU16(s, 26, 8);
       },
       FileSystemKind::kFat32},
      {"fat32 jump E9", testing::FatBoot(true, 300000),
       [](Sector& s) {
         s[0] = 0xE9;
         s[2] = 0;
       },
       FileSystemKind::kFat32},
      {"fat32 bad sector size", testing::FatBoot(true, 300000), [](Sector& s) { PutU16(s, 11, 500); },
       FileSystemKind::kNone},
      {"exfat", testing::ExfatBoot(300000), nullptr, FileSystemKind::kExfat},
      {"exfat cluster shift 16", testing::ExfatBoot(300000), [](Sector& s) { s[109] = 16; }, FileSystemKind::kExfat},
      {"exfat cluster shift 17", testing::ExfatBoot(300000), [](Sector& s) { s[109] = 17; }, FileSystemKind::kNone},
      {"no signature", testing::FatBoot(true, 300000), [](Sector& s) { s[511] = 0; }, FileSystemKind::kNone},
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

}  // namespace
}  // namespace solvane
