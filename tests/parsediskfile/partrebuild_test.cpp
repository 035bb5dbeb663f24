// Partitions rebuilt from boot sectors and extended boot records, on
// made-up sparse disks: each boot sector is checked against the structures
// it points to (MFT records, the FAT, the exFAT root directory), backup
// copies give the volume's own start, a start is taken once, and the scan's
// options and range decide what stays. The real disks are in the command
// line's lost-partition tests.
#include "parsediskfile/partrebuild.h"

#include <gtest/gtest.h>

#include <functional>

#include "catalogue/records.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/classifier.h"
#include "parsediskfile/foundstore.h"
#include "parsediskfile/scanparam.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using testing::Sector;
using testing::SparseDisk;

constexpr u64 kStart = 2048;
constexpr u64 kVolumeSectors = 204800;

// NTFS: clusters of 8 sectors, the MFT at cluster 4, records of 1024 bytes.
constexpr u64 kMftLba = kStart + 4 * 8;
// FAT: 32 reserved sectors, two FATs of 200 sectors.
constexpr u64 kFatLba = kStart + 32;
constexpr u32 kFatSectors = 200;
// exFAT: FAT at 128, cluster heap at 1024, clusters of 8 sectors, root at
// cluster 4.
constexpr u64 kExfatFatLba = kStart + 128;
constexpr u64 kExfatRootLba = kStart + 1024 + 2 * 8;

void PutMftRecords(SparseDisk& disk, u64 mftLba, u32 count, u32 numberedFrom = 0) {
  for (u32 i = 0; i < count; ++i) {
    Sector& s = disk.At(mftLba + 2 * i);
    std::copy_n("FILE", 4, s.begin());
    PutU32(s, 44, numberedFrom + i);
  }
}

Sector Fat32Boot() {
  Sector s = testing::FatBoot(true, kVolumeSectors);
  PutU32(s, 36, kFatSectors);
  PutU32(s, 44, 2);  // root cluster
  return s;
}

Sector Fat16Boot() {
  Sector s = testing::FatBoot(false, kVolumeSectors);
  PutU16(s, 22, kFatSectors);
  return s;
}

// The first sector of a FAT32 table: media, end marks, a root of one
// cluster, a file of three clusters.
Sector Fat32Table() {
  Sector s{};
  PutU32(s, 0, 0x0FFFFFF8);
  PutU32(s, 4, 0x0FFFFFFF);
  PutU32(s, 8, 0x0FFFFFFF);
  PutU32(s, 12, 4);
  PutU32(s, 16, 5);
  PutU32(s, 20, 0x0FFFFFFF);
  return s;
}

// The first sector of a FAT16 table (256 entries) whose entries 2..255
// come from entry(i).
void PutFat16(SparseDisk& disk, u64 lba, const std::function<u16(u32)>& entry) {
  Sector& s = disk.At(lba);
  PutU16(s, 0, 0xFFF8);
  PutU16(s, 2, 0xFFFF);
  for (u32 i = 2; i < 256; ++i) PutU16(s, i * 2, entry(i));
}

Sector ExfatBootSector() {
  Sector s = testing::ExfatBoot(kVolumeSectors);
  PutU32(s, 80, 128);   // FAT offset
  PutU32(s, 88, 1024);  // cluster heap offset
  PutU32(s, 96, 4);     // root cluster
  return s;
}

// A root directory: an empty label entry, the bitmap and up-case entries,
// then (withFile) one file entry set.
Sector ExfatRoot(bool withFile, bool withBitmap = true) {
  Sector s{};
  s[0] = 0x83;
  s[32] = withBitmap ? 0x81 : 0x85;
  s[64] = 0x82;
  if (withFile) {
    s[96] = 0x85;
    s[97] = 2;  // secondary count
    s[128] = 0xC0;
    s[160] = 0xC1;
    s[162] = 'a';
  }
  return s;
}

class PartRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_shared<SparseDisk>();
    disk->sectorCount = 8'000'000;
    testing::Register(path, disk);
    device.DevicePath = path;
    device.DevKind = DeviceKind::kImage;
    device.DevSectors = disk->sectorCount;
    device.SectorCount = disk->sectorCount;
    ASSERT_TRUE(OpenPartDev(device, dev));
  }
  void TearDown() override {
    CloseDev(dev);
    platform::RegisterTestSource(path, nullptr);
  }

  std::optional<BootSectorMatch> Match(u64 lba) {
    const Sector boot = disk->At(lba);
    return MatchBootSector(dev, ByteView(boot.data(), boot.size()), lba);
  }

  const std::string path = "mem:partrebuild-test";
  std::shared_ptr<SparseDisk> disk;
  PartInfo device;
  DevHandle dev;
};

// ---------------------------------------------------------------------------
// Boot sectors and their volumes

struct MatchCase {
  const char* name;
  std::function<void(SparseDisk&)> build;
  u64 foundAt;
  bool matches;
  u64 start;
  FileSystemKind kind;
  bool backup;
};

TEST_F(PartRebuildTest, BootSectorsCountOnlyWhereTheirVolumeIs) {
  const u64 ntfsTotal = kVolumeSectors - 1;  // the backup lies past the count
  const MatchCase cases[] = {
      {"NTFS with its MFT",
       [](SparseDisk& d) {
         d.At(kStart) = testing::NtfsBoot(kVolumeSectors - 1);
         PutMftRecords(d, kMftLba, 32);
       },
       kStart, true, kStart, FileSystemKind::kNtfs, false},
      {"NTFS backup in the volume's last sector",
       [](SparseDisk& d) {
         d.At(kStart + kVolumeSectors - 1) = testing::NtfsBoot(kVolumeSectors - 1);
         PutMftRecords(d, kMftLba, 32);
       },
       kStart + ntfsTotal, true, kStart, FileSystemKind::kNtfs, true},
      {"NTFS with 16 of 32 records numbered",
       [](SparseDisk& d) {
         d.At(kStart) = testing::NtfsBoot(kVolumeSectors - 1);
         PutMftRecords(d, kMftLba, 16);
       },
       kStart, false, 0, FileSystemKind::kNone, false},
      {"NTFS whose records belong elsewhere",
       [](SparseDisk& d) {
         d.At(kStart) = testing::NtfsBoot(kVolumeSectors - 1);
         PutMftRecords(d, kMftLba, 32, 1000);
       },
       kStart, false, 0, FileSystemKind::kNone, false},
      {"FAT32 with its table",
       [](SparseDisk& d) {
         d.At(kStart) = Fat32Boot();
         d.At(kFatLba) = Fat32Table();
       },
       kStart, true, kStart, FileSystemKind::kFat32, false},
      {"FAT32 backup six sectors in",
       [](SparseDisk& d) {
         d.At(kStart + 6) = Fat32Boot();
         d.At(kFatLba) = Fat32Table();
       },
       kStart + 6, true, kStart, FileSystemKind::kFat32, true},
      {"FAT32 backup with no table before it", [](SparseDisk& d) { d.At(kStart + 6) = Fat32Boot(); }, kStart + 6, false,
       0, FileSystemKind::kNone, false},
      {"FAT32 whose first table is gone: the second",
       [](SparseDisk& d) {
         d.At(kStart) = Fat32Boot();
         d.At(kFatLba + kFatSectors) = Fat32Table();
       },
       kStart, true, kStart, FileSystemKind::kFat32, false},
      {"FAT16 with contiguous files",
       [](SparseDisk& d) {
         d.At(kStart) = Fat16Boot();
         PutFat16(d, kFatLba, [](u32 i) { return static_cast<u16>(i % 50 == 0 ? 0xFFFF : i + 1); });
       },
       kStart, true, kStart, FileSystemKind::kFat16, false},
      // Every cluster a file of its own: all chain ends, a sound table.
      {"FAT16 of one-cluster files",
       [](SparseDisk& d) {
         d.At(kStart) = Fat16Boot();
         PutFat16(d, kFatLba, [](u32) { return static_cast<u16>(0xFFFF); });
       },
       kStart, true, kStart, FileSystemKind::kFat16, false},
      {"FAT16 over data that is no table",
       [](SparseDisk& d) {
         d.At(kStart) = Fat16Boot();
         PutFat16(d, kFatLba, [](u32 i) { return static_cast<u16>(i * 7919 + 13); });
       },
       kStart, false, 0, FileSystemKind::kNone, false},
      {"exFAT with a file in its root",
       [](SparseDisk& d) {
         d.At(kStart) = ExfatBootSector();
         d.At(kExfatRootLba) = ExfatRoot(true);
         d.At(kExfatFatLba)[0] = 0xF8;
       },
       kStart, true, kStart, FileSystemKind::kExfat, false},
      {"exFAT with an empty root",
       [](SparseDisk& d) {
         d.At(kStart) = ExfatBootSector();
         d.At(kExfatRootLba) = ExfatRoot(false);
         d.At(kExfatFatLba)[0] = 0xF8;
       },
       kStart, true, kStart, FileSystemKind::kExfat, false},
      {"exFAT backup twelve sectors in",
       [](SparseDisk& d) {
         d.At(kStart + 12) = ExfatBootSector();
         d.At(kExfatRootLba) = ExfatRoot(true);
         d.At(kExfatFatLba)[0] = 0xF8;
       },
       kStart + 12, true, kStart, FileSystemKind::kExfat, true},
      {"exFAT root without the bitmap entry",
       [](SparseDisk& d) {
         d.At(kStart) = ExfatBootSector();
         d.At(kExfatRootLba) = ExfatRoot(true, false);
         d.At(kExfatFatLba)[0] = 0xF8;
       },
       kStart, false, 0, FileSystemKind::kNone, false},
      {"exFAT whose FAT lacks the media byte",
       [](SparseDisk& d) {
         d.At(kStart) = ExfatBootSector();
         d.At(kExfatRootLba) = ExfatRoot(true);
       },
       kStart, false, 0, FileSystemKind::kNone, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    disk->sectors.clear();
    c.build(*disk);
    const std::optional<BootSectorMatch> m = Match(c.foundAt);
    ASSERT_EQ(m.has_value(), c.matches);
    if (!m) continue;
    EXPECT_EQ(m->start, c.start);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->backup, c.backup);
  }
}

TEST_F(PartRebuildTest, PartitionRecordFromABackupBootSector) {
  disk->At(kStart + kVolumeSectors - 1) = testing::NtfsBoot(kVolumeSectors - 1);
  PutMftRecords(*disk, kMftLba, 32);
  const Sector boot = disk->At(kStart + kVolumeSectors - 1);
  PartInfo part;
  PartOrigin origin = PartOrigin::kBootSector;
  ASSERT_TRUE(
      PartFromBootSector(device, dev, ByteView(boot.data(), boot.size()), kStart + kVolumeSectors - 1, part, &origin));
  EXPECT_EQ(origin, PartOrigin::kBackupBootSector);
  EXPECT_EQ(part.StartLba, kStart);
  EXPECT_EQ(part.SectorCount, kVolumeSectors - 1);
  EXPECT_EQ(part.FsKind, FileSystemKind::kNtfs);
  EXPECT_EQ(part.DevKind, DeviceKind::kPartition);
  EXPECT_EQ(part.DevicePath, path);
  EXPECT_EQ(part.VolumeSerial, 0xA1B2C3D4u);
  EXPECT_EQ(part.FileTable, nullptr);
}

// A USB reader that returned its command block in place of a sector shifts
// what follows by one: the boot sector read at S + 1 starts the volume at S.
TEST_F(PartRebuildTest, ABootSectorAfterAUsbCommandBlockCountsOneEarlier) {
  Sector usbc{};
  std::copy_n("USBC", 4, usbc.begin());
  disk->At(kStart) = usbc;
  disk->At(kStart + 1) = testing::NtfsBoot(kVolumeSectors - 1);
  PutMftRecords(*disk, kMftLba, 32);
  const Sector boot = disk->At(kStart + 1);
  PartInfo part;
  ASSERT_TRUE(PartFromBootSector(device, dev, ByteView(boot.data(), boot.size()), kStart + 1, part));
  EXPECT_EQ(part.StartLba, kStart);
}

// ---------------------------------------------------------------------------
// The end of a scan

class OrganizeTest : public PartRebuildTest {
 protected:
  void AddHit(u32 type, u64 lba) {
    const Sector s = disk->At(lba);
    const u32 link = store.KeepSectorCopy(ByteView(s.data(), s.size()));
    hits.push_back(SignatureHit{static_cast<u8>(type), 0, lba, 0, link});
  }
  std::vector<RebuiltPart> Organize() {
    std::sort(hits.begin(), hits.end(), [](const SignatureHit& a, const SignatureHit& b) { return a.lba < b.lba; });
    return OrganizePartKeyInfo(hits, store, device, dev, claims);
  }

  FoundStore store;
  std::vector<SignatureHit> hits;
  ClaimedStarts claims;
};

// An NTFS volume in a logical partition: the EBR's entry, the boot sector and
// its backup all name it; it is listed once, from the table.
TEST_F(OrganizeTest, APartitionFoundThreeWaysIsListedOnce) {
  const u64 ebr = kStart - 2048 + 63;
  Sector& table = disk->At(ebr);
  testing::PutEntry(table, 0, 0x07, static_cast<u32>(kStart - ebr), static_cast<u32>(kVolumeSectors));
  disk->At(kStart) = testing::NtfsBoot(kVolumeSectors - 1);
  disk->At(kStart + kVolumeSectors - 1) = testing::NtfsBoot(kVolumeSectors - 1);
  PutMftRecords(*disk, kMftLba, 32);
  store.Reset(disk->sectorCount);
  AddHit(kKindEbr, ebr);
  AddHit(kKindNtfsBoot, kStart);
  AddHit(kKindNtfsBoot, kStart + kVolumeSectors - 1);
  const std::vector<RebuiltPart> parts = Organize();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].part.StartLba, kStart);
  EXPECT_EQ(parts[0].part.SectorCount, kVolumeSectors);  // the entry's size
  EXPECT_EQ(parts[0].origin, PartOrigin::kTableEntry);
  EXPECT_EQ(parts[0].foundAt, ebr);
  EXPECT_EQ(parts[0].part.EntryKind, 3u);
  EXPECT_TRUE(claims.Claimed(kStart));
}

// A start taken earlier in the scan (a partition added while scanning) is not
// listed again; an EBR entry whose space holds no boot sector is not kept.
TEST_F(OrganizeTest, ClaimedStartsAndEmptyEntriesAreLeftOut) {
  const u64 ebr = 1000;
  testing::PutEntry(disk->At(ebr), 0, 0x0C, 500000, 204800);  // nothing at 501000
  disk->At(kStart) = Fat32Boot();
  disk->At(kFatLba) = Fat32Table();
  disk->At(kStart + 6) = Fat32Boot();
  store.Reset(disk->sectorCount);
  AddHit(kKindEbr, ebr);
  AddHit(kKindFat32Boot, kStart);
  AddHit(kKindFat32Boot, kStart + 6);
  EXPECT_FALSE(claims.ClaimPartStart(kStart));
  EXPECT_TRUE(Organize().empty());
  claims.Clear();
  const std::vector<RebuiltPart> parts = Organize();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].origin, PartOrigin::kBootSector);
}

TEST(FilterParts, OptionsAndRangeDecide) {
  auto part = [](u64 start, FileSystemKind kind) {
    RebuiltPart p;
    p.part.StartLba = start;
    p.part.FsKind = kind;
    return p;
  };
  PartInfo device;
  device.StartLba = 0;
  device.SectorCount = 10'000'000;
  ScanParam param;
  param.Options = DefaultScanOptions(ScanMode::kDeepScan);

  std::vector<RebuiltPart> parts = {part(2048, FileSystemKind::kFat32), part(300000, FileSystemKind::kFat16),
                                    part(600000, FileSystemKind::kNtfs), part(900000, FileSystemKind::kExfat)};
  param.Options[kOptAnalyseFat] = 0;
  FilterParts(device, param, parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].part.FsKind, FileSystemKind::kNtfs);
  EXPECT_EQ(parts[1].part.FsKind, FileSystemKind::kExfat);

  // A range beginning in the first 2 GiB reaches down to sector 0; one
  // beginning later does not.
  param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  device.StartLba = 4'000'000;
  device.SectorCount = 1'000'000;
  parts = {part(2048, FileSystemKind::kNtfs), part(4'999'999, FileSystemKind::kNtfs),
           part(5'000'000, FileSystemKind::kNtfs)};
  FilterParts(device, param, parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].part.StartLba, 2048u);
  EXPECT_EQ(parts[1].part.StartLba, 4'999'999u);

  device.StartLba = 5'000'000;
  parts = {part(2048, FileSystemKind::kNtfs), part(5'000'000, FileSystemKind::kNtfs)};
  FilterParts(device, param, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].part.StartLba, 5'000'000u);
}

// Volumes holding names; a name beginning '$' does not count.
PartInfo VolumeWith(const std::vector<std::u16string>& names) {
  PartInfo v;
  v.FsKind = FileSystemKind::kNtfs;
  CreateRootRecords(v);
  for (const std::u16string& name : names) {
    FoundFileInfo rec;
    rec.parentId = kRootId;
    rec.flags = kFlagInUse;
    rec.name = RecordName(name);
    AddFileRecord(v, std::move(rec), true);
  }
  return v;
}

TEST(NearlyEmptyPartitions, GoOnlyWhenMoreThanEightWereListed) {
  const PartInfo metaOnly = VolumeWith({u"$MFT", u"$MFTMirr", u"$LogFile", u"$Bitmap", u"$Boot"});
  const PartInfo twoFiles = VolumeWith({u"$MFT", u"a.txt", u"b.txt"});
  const PartInfo threeFiles = VolumeWith({u"a.txt", u"b.txt", u"c.txt"});
  EXPECT_EQ(CountFoundItems(metaOnly), 0u);
  EXPECT_EQ(CountFoundItems(twoFiles), 2u);
  EXPECT_EQ(CountFoundItems(threeFiles), 3u);
  // Nine partitions: those with at most two items go.
  EXPECT_FALSE(KeptAmong(9, metaOnly));
  EXPECT_FALSE(KeptAmong(9, twoFiles));
  EXPECT_TRUE(KeptAmong(9, threeFiles));
  // Eight: every one stays.
  EXPECT_TRUE(KeptAmong(8, metaOnly));
  EXPECT_TRUE(KeptAmong(8, twoFiles));
}

TEST(ClaimedStarts, TheFirstClaimWins) {
  ClaimedStarts claims;
  EXPECT_FALSE(claims.ClaimPartStart(2048));
  EXPECT_TRUE(claims.ClaimPartStart(2048));
  EXPECT_FALSE(claims.ClaimPartStart(4096));
  claims.Release(2048);
  EXPECT_FALSE(claims.ClaimPartStart(2048));
  claims.Clear();
  EXPECT_FALSE(claims.Claimed(4096));
}

// Volumes formatted on an image file carry no track and head counts, small
// ones a FAT12 table: the scan keeps their boot sectors for the rebuild
// (which checks them against their volume), FAT12 with FAT16. Whatever else
// the tests ask stays asked.
TEST(FoundBootSectors, NtfsAndFat16WithoutGeometryAreKeptForTheRebuild) {
  auto noGeometry = [](Sector s) {
    PutU16(s, 24, 0);
    PutU16(s, 26, 0);
    return s;
  };
  auto with = [](Sector s, std::size_t at, u8 value) {
    s[at] = value;
    return s;
  };
  struct Case {
    const char* name;
    Sector sector;
    FileSystemKind kind;
    u32 scanType;
  };
  const Case cases[] = {
      {"NTFS", testing::NtfsBoot(1000), FileSystemKind::kNtfs, kKindNtfsBoot},
      {"NTFS without geometry", noGeometry(testing::NtfsBoot(1000)), FileSystemKind::kNtfs, kKindNtfsBoot},
      // 4096-byte records, as mkntfs writes them for 4Kn disks, are NTFS.
      {"NTFS without geometry, 4096-byte records", with(noGeometry(testing::NtfsBoot(1000)), 64, 0xF4),
       FileSystemKind::kNtfs, kKindNtfsBoot},
      {"NTFS without geometry, 8192-byte records", with(noGeometry(testing::NtfsBoot(1000)), 64, 0xF3),
       FileSystemKind::kNone, kUnknownType},
      {"NTFS without geometry, media F0", with(noGeometry(testing::NtfsBoot(1000)), 21, 0xF0), FileSystemKind::kNone,
       kUnknownType},
      {"NTFS without geometry or 55 AA", with(noGeometry(testing::NtfsBoot(1000)), 511, 0), FileSystemKind::kNone,
       kUnknownType},
      {"FAT16 without geometry", noGeometry(testing::FatBoot(false, 81920)), FileSystemKind::kFat16, kKindFat16Boot},
      {"FAT16 without geometry, three FATs", with(noGeometry(testing::FatBoot(false, 81920)), 16, 3),
       FileSystemKind::kNone, kUnknownType},
      {"FAT32 without geometry", noGeometry(testing::FatBoot(true, 135168)), FileSystemKind::kFat32, kKindFat32Boot},
      {"FAT12 without geometry", noGeometry(testing::FatBoot(false, 16384)), FileSystemKind::kFat12, kKindFat16Boot},
      {"FAT12 as mkfs.fat writes it on an image file (32/2)", with(with(testing::FatBoot(false, 16384), 24, 32), 26, 2),
       FileSystemKind::kFat12, kKindFat16Boot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteView view(c.sector.data(), c.sector.size());
    EXPECT_EQ(FoundBootSectorKind(view), c.kind);
    u32 type = kUnknownType;
    TestFsStructure(view, type, 5000, false);
    EXPECT_EQ(type, c.scanType);
  }
}

TEST_F(PartRebuildTest, AnNtfsBootSectorWithoutGeometryStartsAPartitionOnlyWithItsMft) {
  Sector boot = testing::NtfsBoot(kVolumeSectors - 1);
  PutU16(boot, 24, 0);
  PutU16(boot, 26, 0);
  disk->At(kStart) = boot;
  const ByteView view(boot.data(), boot.size());
  PartInfo part;
  EXPECT_FALSE(PartFromBootSector(device, dev, view, kStart, part));
  PutMftRecords(*disk, kMftLba, 32);
  ASSERT_TRUE(PartFromBootSector(device, dev, view, kStart, part));
  EXPECT_EQ(part.StartLba, kStart);
  EXPECT_EQ(part.FsKind, FileSystemKind::kNtfs);
}

TEST(PartitionTableEntries, TypesNameTheirFileSystem) {
  Sector ntfs{};
  std::copy_n("NTFS    ", 8, ntfs.begin() + 3);
  Sector exfat{};
  std::copy_n("EXFAT   ", 8, exfat.begin() + 3);
  const ByteView none;
  EXPECT_EQ(FsKindOfEntry(0x06, none), FileSystemKind::kFat16);
  EXPECT_EQ(FsKindOfEntry(0x0E, none), FileSystemKind::kFat16);
  EXPECT_EQ(FsKindOfEntry(0x0C, none), FileSystemKind::kFat32);
  EXPECT_EQ(FsKindOfEntry(0x1B, none), FileSystemKind::kFat32);
  EXPECT_EQ(FsKindOfEntry(0x07, ByteView(exfat.data(), exfat.size())), FileSystemKind::kExfat);
  EXPECT_EQ(FsKindOfEntry(0x07, ByteView(ntfs.data(), ntfs.size())), FileSystemKind::kNtfs);
  EXPECT_EQ(FsKindOfEntry(0x17, none), FileSystemKind::kNtfs);
  EXPECT_EQ(FsKindOfEntry(0x83, ByteView(ntfs.data(), ntfs.size())), FileSystemKind::kNtfs);
  EXPECT_EQ(FsKindOfEntry(0x83, none), FileSystemKind::kNone);
}

}  // namespace
}  // namespace solvane
