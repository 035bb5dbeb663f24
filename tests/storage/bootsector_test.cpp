/*
 * Checks how raw sectors are sorted into file system kinds, why each kind refuses a sector, and
 * which partition table entries pass. Each table-driven test takes a sector from a builder
 * (NtfsBoot, FatBoot, ExfatBoot), lets an optional lambda change a few bytes, and compares the
 * result with the expected value. The fault and refusal tests depend on the order in which each
 * checker tests its fields, because only the first failing field is reported.
 */
#include "storage/bootsector.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/disk_builder.h"

namespace solvane {
namespace {

using testing::Sector;

// Wraps the whole fixed-size sector, so every case hands BootSectorKind a full-length buffer.
ByteView View(const Sector& s) { return ByteView(s.data(), s.size()); }

// One row of the kind table: a named starting sector, an optional change, and the kind
// BootSectorKind must return.
struct BootCase {
  const char* name;
  Sector sector;
  // May be empty; the loop applies it only when set, so an empty change tests the builder's sector
  // as it is.
  std::function<void(Sector&)> change;
  FileSystemKind expected;
};

// The tests look at what the file system needs, not at the CHS geometry
// (tools that format image files, cameras and cards write any there), nor at
// the FAT type text: the BPB decides the width of the table.
TEST(BootSector, KindOfEachSectorInTestOrder) {
  // Builds a change that writes the track and head counts as 16-bit values at offsets 24 and 26.
  // Cases use it to show that these counts never change the result.
  auto geometry = [](u16 track, u16 heads) {
    return [=](Sector& s) {
      PutU16(s, 24, track);
      PutU16(s, 26, heads);
    };
  };
  // A FAT16 BPB: 512 root entries, 16-bit FAT size; clusters of 8 sectors.
  auto fat16Bpb = [](u32 total, u16 fatSize) {
    // Offset 22 is the 16-bit FAT size and 32 is the 32-bit total. A FAT32 sector from
    // FatBoot(false, ...) gets the fields that make it read as FAT16.
    return [=](Sector& s) {
      PutU16(s, 22, fatSize);
      PutU32(s, 32, total);
    };
  };
  // Each case changes the smallest number of fields needed to move the result. The names give the
  // sizes the raw bytes stand for: 1024- and 4096-byte NTFS records are accepted, 512 and 8192 are
  // not.
  const BootCase cases[] = {
      {"ntfs", testing::NtfsBoot(1000000), nullptr, FileSystemKind::kNtfs},
      {"ntfs with 4096-byte records", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 0xF4; },
       FileSystemKind::kNtfs},
      {"ntfs with 512-byte records", testing::NtfsBoot(1000000), [](Sector& s) { s[64] = 0xF7; },
       FileSystemKind::kNone},
      {"ntfs records of 2 clusters of 512 bytes", testing::NtfsBoot(1000000),
       [](Sector& s) {
         // One sector per cluster and a record of 2 clusters give a 1024-byte record with the
         // builder's sector size, as the name says.
         s[13] = 1;
         s[64] = 2;
       },
       FileSystemKind::kNtfs},
      {"ntfs records of 1 cluster of 4096 bytes (4Kn)", testing::NtfsBoot(1000000),
       [](Sector& s) {
         // A 4096-byte sector with one sector per cluster and a one-cluster record gives a
         // 4096-byte record, which is accepted.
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
         // Cases whose lambdas capture by reference reuse the two builders above and then add one
         // more change on top.
         fat16Bpb(300000, 160)(s);
         geometry(32, 16)(s);
       },
       FileSystemKind::kFat16},
      {"fat16 without type text", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         // Blanks the eight bytes of FAT16 type text at offset 54, showing that the kind comes
         // from the BPB and not from that text.
         std::fill_n(s.begin() + 54, 8, ' ');
       },
       FileSystemKind::kFat16},
      {"fat12 by its cluster count", testing::FatBoot(false, 20000),
       [&](Sector& s) {
         // 20000 sectors in clusters of 8 give at most 2500 clusters, a count low enough to be
         // FAT12 whatever the text says.
         fat16Bpb(20000, 8)(s);
         geometry(32, 2)(s);
       },
       FileSystemKind::kFat12},
      {"fat12 of 1024-byte sectors", testing::FatBoot(false, 20000),
       [&](Sector& s) {
         fat16Bpb(20000, 8)(s);
         // A larger sector size leaves the sector and cluster counts unchanged, so the result is
         // still FAT12.
         PutU16(s, 11, 1024);
       },
       FileSystemKind::kFat12},
      {"fat16 labelled FAT12 with 30000 clusters", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         // Writes FAT12 type text over a volume whose cluster count is FAT16. The count wins.
         std::copy_n("FAT12", 5, s.begin() + 54);
       },
       FileSystemKind::kFat16},
      {"fat16 three FATs", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         // Offset 16 is the number of FATs; 3 is refused.
         s[16] = 3;
       },
       FileSystemKind::kNone},
      {"fat16 no reserved sector", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         // Offset 14 is the reserved sector count; zero is refused.
         PutU16(s, 14, 0);
       },
       FileSystemKind::kNone},
      {"fat16 media 0x00", testing::FatBoot(false, 300000),
       [&](Sector& s) {
         fat16Bpb(300000, 160)(s);
         // Offset 21 is the media byte; zero is refused.
         s[21] = 0;
       },
       FileSystemKind::kNone},
      {"fat16 tables filling the volume", testing::FatBoot(false, 300000), fat16Bpb(300, 160), FileSystemKind::kNone},
      {"fat32 without a FAT size", testing::FatBoot(true, 300000), [](Sector& s) { PutU32(s, 36, 0); },
       FileSystemKind::kNone},
      {"fat32", testing::FatBoot(true, 300000), [](Sector& s) { PutU32(s, 36, 300); }, FileSystemKind::kFat32},
      {"fat32 by its BPB, type text 'FAT     '", testing::FatBoot(true, 300000),
       [](Sector& s) {
         // Offset 36 is the 32-bit FAT size that marks FAT32, 44 is the root cluster, and 82 holds
         // the FAT32 type text. Plain "FAT" text still passes.
         PutU32(s, 36, 300);
         PutU32(s, 44, 2);
         std::copy_n("FAT     ", 8, s.begin() + 82);
       },
       FileSystemKind::kFat32},
      {"fat32 root cluster 1", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         // Root cluster 1 is refused, because cluster numbers for data start at 2.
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
         // An E9 jump is accepted once its third byte is cleared.
         s[2] = 0;
       },
       FileSystemKind::kFat32},
      {"fat32 bad sector size", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         // 500 is not an accepted sector size, so the sector is no FAT32.
         PutU16(s, 11, 500);
       },
       FileSystemKind::kNone},
      {"fat32 with 64-bit total at 82", testing::FatBoot(true, 300000),
       [](Sector& s) {
         PutU32(s, 36, 300);
         // With the 32-bit total cleared, a 64-bit total at offset 82 (over the type text) is
         // enough to keep the volume FAT32.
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
         // Clearing byte 511 breaks the end signature, and every kind is then refused.
         s[511] = 0;
       },
       FileSystemKind::kNone},
  };
  // Each case works on its own copy of the sector, so no change can leak into a later case.
  for (const BootCase& c : cases) {
    Sector s = c.sector;
    if (c.change) c.change(s);
    // Streams the case name so that a failing row can be told apart from the others.
    EXPECT_EQ(BootSectorKind(View(s)), c.expected) << c.name;
  }
}

TEST(BootSector, ShortBufferIsNoBootSector) {
  const Sector s = testing::NtfsBoot(1000000);
  // A 300-byte view of a sound NTFS sector is refused, as is an empty view, so the checker needs a
  // full sector before it reads any field.
  EXPECT_EQ(BootSectorKind(ByteView(s.data(), 300)), FileSystemKind::kNone);
  EXPECT_EQ(BootSectorKind(ByteView()), FileSystemKind::kNone);
}

TEST(BootSector, BitLockerIsToldByItsOemName) {
  Sector s = testing::NtfsBoot(1000000);
  // Writes an 8-byte OEM name at offset 3, the field the NTFS name also lives in. That makes
  // IsBitLockerBootSector true and IsNtfsBootSector false.
  std::copy_n("-FVE-FS-", 8, s.begin() + 3);
  EXPECT_TRUE(IsBitLockerBootSector(View(s)));
  EXPECT_FALSE(IsNtfsBootSector(View(s)));
}

// Each damaged field gives its own reason, the first one in the test's order.
TEST(BootSector, EachDamagedFieldGivesItsReason) {
  // Selects which checker runs and which builder supplies the sector.
  enum class Kind { kNtfs, kFat, kExfat };
  struct FaultCase {
    const char* name;
    Kind kind;
    std::function<void(Sector&)> change;
    BootFault expected;
  };
  // Within each kind the rows follow the checker's order: signature, jump, sizes, media, name,
  // then layout. Each row breaks just one field of an otherwise sound sector.
  const FaultCase cases[] = {
      {"ntfs sound", Kind::kNtfs, nullptr, BootFault::kNone},
      {"ntfs no signature", Kind::kNtfs, [](Sector& s) { s[510] = 0; }, BootFault::kNoSignature},
      {"ntfs no jump", Kind::kNtfs,
       [](Sector& s) {
         s[0] = 0;
         s[2] = 0;
       },
       BootFault::kBadJump},
      {"ntfs 513 bytes a sector", Kind::kNtfs, [](Sector& s) { PutU16(s, 11, 513); }, BootFault::kBadBytesPerSector},
      {"ntfs 3 sectors a cluster", Kind::kNtfs, [](Sector& s) { s[13] = 3; }, BootFault::kBadSectorsPerCluster},
      {"ntfs media f0", Kind::kNtfs, [](Sector& s) { s[21] = 0xF0; }, BootFault::kBadMedia},
      {"ntfs 512-byte records", Kind::kNtfs, [](Sector& s) { s[64] = 0xF7; }, BootFault::kBadRecordSize},
      {"ntfs other name", Kind::kNtfs, [](Sector& s) { std::copy_n("NTFX", 4, s.begin() + 3); }, BootFault::kBadName},
      {"fat sound", Kind::kFat, nullptr, BootFault::kNone},
      {"fat no signature", Kind::kFat, [](Sector& s) { s[511] = 0; }, BootFault::kNoSignature},
      {"fat no jump", Kind::kFat,
       [](Sector& s) {
         s[0] = 0;
         s[2] = 0;
       },
       BootFault::kBadJump},
      {"fat 0 bytes a sector", Kind::kFat, [](Sector& s) { PutU16(s, 11, 0); }, BootFault::kBadBytesPerSector},
      {"fat 0 sectors a cluster", Kind::kFat, [](Sector& s) { s[13] = 0; }, BootFault::kBadSectorsPerCluster},
      {"fat 3 tables", Kind::kFat, [](Sector& s) { s[16] = 3; }, BootFault::kBadFatCount},
      {"fat media 12", Kind::kFat, [](Sector& s) { s[21] = 0x12; }, BootFault::kBadMedia},
      {"fat named exfat", Kind::kFat, [](Sector& s) { std::copy_n("EXFAT   ", 8, s.begin() + 3); },
       BootFault::kOtherKindName},
      {"fat no reserved sectors", Kind::kFat, [](Sector& s) { PutU16(s, 14, 0); }, BootFault::kNoReservedSectors},
      {"fat32 table of 0 sectors", Kind::kFat, [](Sector& s) { PutU32(s, 36, 0); }, BootFault::kNoFatSize},
      {"fat32 no totals", Kind::kFat, [](Sector& s) { PutU32(s, 32, 0); }, BootFault::kNoTotalSectors},
      {"fat32 root cluster 1", Kind::kFat, [](Sector& s) { PutU32(s, 44, 1); }, BootFault::kBadRootCluster},
      {"fat16 no root entries", Kind::kFat,
       [](Sector& s) {
         // Sets a 16-bit FAT size and clears the 32-bit one, turning the FAT32 sector into a FAT16
         // layout whose root entry count is zero.
         PutU16(s, 22, 160);
         PutU32(s, 36, 0);
       },
       BootFault::kNoRootEntries},
      {"fat32 tables fill the volume", Kind::kFat, [](Sector& s) { PutU32(s, 36, 400000); }, BootFault::kNoDataArea},
      {"exfat sound", Kind::kExfat, nullptr, BootFault::kNone},
      {"exfat no signature", Kind::kExfat, [](Sector& s) { s[510] = 0xAA; }, BootFault::kNoSignature},
      {"exfat no jump", Kind::kExfat,
       [](Sector& s) {
         s[0] = 0xE9;
         s[2] = 0;
       },
       BootFault::kBadJump},
      {"exfat other name", Kind::kExfat, [](Sector& s) { std::copy_n("FAT32   ", 8, s.begin() + 3); },
       BootFault::kBadName},
      {"exfat 4096-byte sectors", Kind::kExfat, [](Sector& s) { s[108] = 12; }, BootFault::kBadSectorShift},
      {"exfat 64 MiB clusters", Kind::kExfat, [](Sector& s) { s[109] = 17; }, BootFault::kBadClusterShift},
  };
  for (const FaultCase& c : cases) {
    // The exFAT sector is built with 1000000 sectors here, while the kind table used 300000;
    // neither count affects these checks.
    Sector s = c.kind == Kind::kNtfs  ? testing::NtfsBoot(1000000)
               : c.kind == Kind::kFat ? testing::FatBoot(true, 300000)
                                      : testing::ExfatBoot(1000000);
    if (c.change) c.change(s);
    // Starts from a non-kNone reason, so a sound case passes only if the checker writes kNone
    // back.
    BootFault why = BootFault::kBadName;
    bool passed = false;
    switch (c.kind) {
      case Kind::kNtfs: passed = IsNtfsBootSector(View(s), &why); break;
      // FatBootKind returns a kind rather than a bool, so any result other than kNone counts as a
      // pass.
      case Kind::kFat: passed = FatBootKind(View(s), &why) != FileSystemKind::kNone; break;
      case Kind::kExfat: passed = IsExfatBootSector(View(s), &why); break;
    }
    EXPECT_EQ(why, c.expected) << c.name << ": " << BootFaultText(why);
    // Checks that the returned verdict agrees with the reason: it must pass exactly when the
    // reason is kNone.
    EXPECT_EQ(passed, c.expected == BootFault::kNone) << c.name;
  }
}

TEST(BootSector, RefusalTextNamesEachKindsReason) {
  Sector s = testing::NtfsBoot(1000000);
  // An NTFS sector with a bad media byte draws one reason from each checker, joined in ntfs, fat,
  // exfat order. The fat checker stops at the FAT count before it reaches the media byte.
  s[21] = 0x12;
  EXPECT_EQ(BootRefusalText(View(s)), "ntfs: bad media descriptor, fat: bad FAT count, exfat: no kind name");
}

TEST(PartEntry, ValidityRules) {
  // Fields are given in order: boot flag, type, start, size.
  struct {
    PartEntry entry;
    bool valid;
  } cases[] = {
      {{0, 0x07, 2048, 102400}, true},     {{0, 0x07, 2048, 102399}, false}, {{0x80, 0x0C, 2048, 200000}, true},
      {{0x81, 0x0C, 2048, 200000}, false}, {{0, 0x00, 2048, 200000}, false}, {{0, 0x07, 0, 200000}, false},
      {{0, 0x1C, 1, 200000}, true},        {{0, 0x1D, 1, 200000}, false},    {{0, 0x83, 1, 200000}, false},
      {{0, 0xEE, 1, 200000}, true},
  };
  // For the same type and start, 102400 sectors passes and one fewer fails. Boot flags 0 and 0x80
  // pass while 0x81 fails, and a zero type or zero start fails.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidPartEntry(c.entry), c.valid)
        << "type " << int(c.entry.type) << " size " << c.entry.size << " flag " << int(c.entry.bootFlag);
  }
}

TEST(PartEntry, ProbedEntriesNeedOnlyATypeAStartAndASize) {
  // Unlike IsValidPartEntry, a type refused there and a size of 511 sectors are accepted. Only a
  // zero type, start or size, or a boot flag other than 0 or 0x80, is refused.
  EXPECT_TRUE(IsProbedPartEntry({0, 0x83, 1, 511}));
  EXPECT_TRUE(IsProbedPartEntry({0x80, 0xEF, 2048, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x00, 2048, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x06, 0, 40960}));
  EXPECT_FALSE(IsProbedPartEntry({0, 0x06, 2048, 0}));
  EXPECT_FALSE(IsProbedPartEntry({0x81, 0x06, 2048, 40960}));
}

}  // namespace
}  // namespace solvane
