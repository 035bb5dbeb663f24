#include "storage/parttable.h"

#include <gtest/gtest.h>

#include "storage/bootsector.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using testing::SparseDisk;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_shared<SparseDisk>();
    disk->sectorCount = 4'000'000;  // about 2 GB
    testing::Register(path, disk);
  }
  void TearDown() override { platform::RegisterTestSource(path, nullptr); }

  PartInfoList List() {
    PartInfo record;
    record.DevicePath = path;
    record.DevSectors = disk->sectorCount;
    record.SectorCount = disk->sectorCount;
    record.DevKind = DeviceKind::kDisk;
    DevHandle dev;
    EXPECT_TRUE(OpenPartDev(record, dev));
    PartInfoList list = ListSourcePartitions(record, dev);
    // Whatever the tables say, the records never overlap and come in order.
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_LE(list[i - 1].StartLba + list[i - 1].SectorCount, list[i].StartLba) << "record " << i;
    }
    return list;
  }

  const std::string path = "mem:walk-test";
  std::shared_ptr<SparseDisk> disk;
};

struct Expected {
  u64 start;
  u64 count;
  DeviceKind kind;
  FileSystemKind fs;
};

void ExpectList(const PartInfoList& got, const std::vector<Expected>& want) {
  std::string listed;
  for (const PartInfo& p : got) {
    listed += std::to_string(p.StartLba) + "+" + std::to_string(p.SectorCount) + " kind " +
              std::to_string(static_cast<u32>(p.DevKind)) + " fs " + std::to_string(static_cast<u32>(p.FsKind)) + "\n";
  }
  ASSERT_EQ(got.size(), want.size()) << listed;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].StartLba, want[i].start) << i;
    EXPECT_EQ(got[i].SectorCount, want[i].count) << i;
    EXPECT_EQ(got[i].DevKind, want[i].kind) << i;
    EXPECT_EQ(got[i].FsKind, want[i].fs) << i;
  }
}

TEST_F(WalkTest, MbrPrimariesWithGapsAndTheRestOfTheDisk) {
  auto& mbr = disk->At(0);
  testing::PutEntry(mbr, 0, 0x07, 2048, 1'000'000, 0x80);
  testing::PutEntry(mbr, 1, 0x0C, 1'200'000, 500'000);
  disk->At(2048) = testing::NtfsBoot(1'000'000);
  disk->At(1'200'000) = testing::FatBoot(true, 500'000, "DATA       ");
  const PartInfoList got = List();
  ExpectList(got, {{2048, 1'000'000, DeviceKind::kPartition, FileSystemKind::kNtfs},
                   {1'002'048, 197'952, DeviceKind::kRegion, FileSystemKind::kNone},
                   {1'200'000, 500'000, DeviceKind::kPartition, FileSystemKind::kFat32},
                   {1'700'000, 2'300'000, DeviceKind::kRegion, FileSystemKind::kNone}});
  EXPECT_EQ(got[0].BootFlag, 1u);
  EXPECT_EQ(got[2].VolumeLabel, u"DATA");
  EXPECT_EQ(got[2].VolumeSerial, 0x12345678u);
}

TEST_F(WalkTest, SmallPartitionsAndGapsAreIgnoredAtTheBoundary) {
  auto& mbr = disk->At(0);
  // The gap 0..102400 in front of the first entry is exactly the minimum: not probed.
  testing::PutEntry(mbr, 0, 0x07, 102'400, 102'400);  // exactly the minimum: taken
  testing::PutEntry(mbr, 1, 0x07, 204'800, 102'399);  // one short of it: ignored
  disk->At(102'400) = testing::NtfsBoot(102'400);
  const PartInfoList got = List();
  ExpectList(got, {{102'400, 102'400, DeviceKind::kPartition, FileSystemKind::kNtfs},
                   {204'800, 3'795'200, DeviceKind::kRegion, FileSystemKind::kNone}});
}

// The minimum size is for space without a file system: a partition of any
// size holding one is listed, primary or logical, of a known type or not.
TEST_F(WalkTest, SmallPartitionsHoldingAFileSystemAreListed) {
  auto& mbr = disk->At(0);
  testing::PutEntry(mbr, 0, 0x06, 2048, 40'960);      // FAT16 of 20 MiB
  testing::PutEntry(mbr, 1, 0xEF, 43'008, 8'192);     // an EFI partition holding FAT12
  testing::PutEntry(mbr, 2, 0x07, 60'000, 40'000);    // small, nothing in it: ignored
  testing::PutEntry(mbr, 3, 0x05, 200'000, 100'000);  // a small extended partition
  testing::PutEntry(disk->At(200'000), 0, 0x0B, 2048, 60'000);
  disk->At(2048) = testing::FatBoot(false, 40'960);
  disk->At(43'008) = testing::FatBoot(false, 8'192);
  disk->At(202'048) = testing::FatBoot(true, 60'000);
  const PartInfoList got = List();
  ExpectList(got, {{2048, 40'960, DeviceKind::kPartition, FileSystemKind::kFat16},
                   {43'008, 8'192, DeviceKind::kPartition, FileSystemKind::kFat12},
                   // The empty small partition is free space between them.
                   {51'200, 150'848, DeviceKind::kRegion, FileSystemKind::kNone},
                   {202'048, 60'000, DeviceKind::kPartition, FileSystemKind::kFat32},
                   {262'048, 3'737'952, DeviceKind::kRegion, FileSystemKind::kNone}});
}

// The GPT header says where the entry array lies, how many entries it has and
// how large each is; an array it cannot describe sanely is looked for at LBA 2.
TEST_F(WalkTest, GptArrayFromTheHeaderAndSmallPartitionsWithAFileSystem) {
  testing::PutEntry(disk->At(0), 0, 0xEE, 1, 0xFFFFFFFF);
  auto& header = disk->At(1);
  std::copy_n("EFI PART", 8, header.begin());
  PutU64(header, 72, 40);   // the array at LBA 40
  PutU32(header, 80, 200);  // 200 entries
  PutU32(header, 84, 256);  // of 256 bytes
  auto putGpt = [&](int index, u64 first, u64 last) {
    const u64 byte = static_cast<u64>(index) * 256;
    auto& e = disk->At(40 + byte / 512);
    PutU64(e, byte % 512 + 32, first);
    PutU64(e, byte % 512 + 40, last);
  };
  putGpt(0, 2048, 2048 + 40'959);          // FAT16 of 20 MiB
  putGpt(1, 60'000, 60'000 + 40'000);      // small and empty: skipped
  putGpt(150, 200'000, 200'000 + 99'999);  // an entry past the first 128
  disk->At(2048) = testing::FatBoot(false, 40'960);
  disk->At(200'000) = testing::NtfsBoot(100'000);
  ExpectList(List(), {{2048, 40'960, DeviceKind::kPartition, FileSystemKind::kFat16},
                      {43'008, 156'992, DeviceKind::kRegion, FileSystemKind::kNone},
                      {200'000, 100'000, DeviceKind::kPartition, FileSystemKind::kNtfs},
                      {300'000, 3'700'000, DeviceKind::kRegion, FileSystemKind::kNone}});

  // An entry size that is no power of two: the usual array at LBA 2 (empty here).
  PutU32(header, 84, 200);
  ExpectList(List(), {{0, 4'000'000, DeviceKind::kRegion, FileSystemKind::kNone}});
}

TEST_F(WalkTest, GapOfOneMoreThanTheMinimumIsProbed) {
  testing::PutEntry(disk->At(0), 0, 0x07, 102'401, 1'000'000);
  const PartInfoList got = List();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].StartLba, 0u);
  EXPECT_EQ(got[0].SectorCount, 102'401u);
  EXPECT_EQ(got[0].DevKind, DeviceKind::kPartition);  // sector 0 ends with 55 AA
}

TEST_F(WalkTest, ExtendedPartitionLinksCountFromItsStart) {
  const u32 e = 100'000;
  testing::PutEntry(disk->At(0), 0, 0x0F, e, 3'000'000);
  // Each EBR: a logical partition counted from the EBR itself, then a link to
  // the next EBR counted from the start of the extended partition.
  testing::PutEntry(disk->At(e), 0, 0x07, 63, 150'000);
  testing::PutEntry(disk->At(e), 1, 0x05, 200'000, 300'000);
  testing::PutEntry(disk->At(e + 200'000), 0, 0x0B, 63, 200'000);
  testing::PutEntry(disk->At(e + 200'000), 1, 0x05, 500'000, 300'000);
  testing::PutEntry(disk->At(e + 500'000), 0, 0x07, 100, 150'000);
  // A link far beyond its logical partition leaves free space between them;
  // the EBR it points at is empty and ends the chain.
  testing::PutEntry(disk->At(e + 500'000), 1, 0x05, 2'000'000, 300'000);
  disk->At(e + 63) = testing::NtfsBoot(150'000);
  disk->At(e + 200'063) = testing::FatBoot(true, 200'000);
  disk->At(e + 500'100) = testing::ExfatBoot(150'000);
  const PartInfoList got = List();
  std::vector<u64> starts;
  for (const PartInfo& p : got) {
    if (p.FsKind != FileSystemKind::kNone) starts.push_back(p.StartLba);
  }
  EXPECT_EQ(starts, (std::vector<u64>{e + 63, e + 200'063, e + 500'100}));
  // The free space between the last logical partition and the far link.
  const bool gapListed = std::any_of(got.begin(), got.end(), [&](const PartInfo& p) {
    return p.StartLba == e + 650'100 && p.SectorCount == 2'000'000 - 650'100;
  });
  EXPECT_TRUE(gapListed);
}

TEST_F(WalkTest, EbrChainThatLinksToItselfEnds) {
  const u32 e = 100'000;
  testing::PutEntry(disk->At(0), 0, 0x05, e, 3'000'000);
  testing::PutEntry(disk->At(e), 0, 0x07, 63, 150'000);
  testing::PutEntry(disk->At(e), 1, 0x05, 0, 3'000'000);  // link to itself
  disk->At(e + 63) = testing::NtfsBoot(150'000);
  const PartInfoList got = List();
  std::size_t ntfs = 0;
  for (const PartInfo& p : got) ntfs += p.FsKind == FileSystemKind::kNtfs;
  EXPECT_EQ(ntfs, 1u);
}

TEST_F(WalkTest, EbrChainDeeperThanAnyRealDiskIsCut) {
  const u32 e = 100'000;
  testing::PutEntry(disk->At(0), 0, 0x05, e, 3'000'000);
  for (u32 i = 0; i < 1000; ++i) testing::PutEntry(disk->At(e + i), 0, 0x05, i + 1, 10);
  const PartInfoList got = List();  // must return
  EXPECT_FALSE(got.empty());
}

TEST_F(WalkTest, GptEntriesByTheirBounds) {
  testing::PutEntry(disk->At(0), 0, 0xEE, 1, 0xFFFFFFFF);
  auto& header = disk->At(1);
  std::copy_n("EFI PART", 8, header.begin());
  auto putGpt = [&](int index, u64 first, u64 last) {
    const u64 byte = static_cast<u64>(index) * 128;
    auto& s = disk->At(2 + byte / 512);
    PutU64(s, byte % 512 + 32, first);
    PutU64(s, byte % 512 + 40, last);
    s[byte % 512] = 0xAF;  // type GUID, not looked at
  };
  putGpt(0, 2048, 2048 + 102'399);        // one short: skipped
  putGpt(1, 300'000, 300'000 + 102'400);  // 102401 sectors
  putGpt(5, 1'000'000, 1'000'000 + 499'999);
  putGpt(6, 3'900'000, 4'100'000);  // ends beyond the disk: skipped
  putGpt(127, 500'000, 400'000);    // last before first: skipped
  disk->At(1'000'000) = testing::FatBoot(false, 500'000);
  const PartInfoList got = List();
  ExpectList(got, {{0, 300'000, DeviceKind::kRegion, FileSystemKind::kNone},
                   {300'000, 102'401, DeviceKind::kRegion, FileSystemKind::kNone},
                   {402'401, 597'599, DeviceKind::kRegion, FileSystemKind::kNone},
                   {1'000'000, 500'000, DeviceKind::kPartition, FileSystemKind::kFat16},
                   {1'500'000, 2'500'000, DeviceKind::kRegion, FileSystemKind::kNone}});
}

TEST_F(WalkTest, VolumeImageWithoutTableIsOneVolume) {
  disk->At(0) = testing::ExfatBoot(4'000'000);
  const PartInfoList got = List();
  ExpectList(got, {{0, 4'000'000, DeviceKind::kPartition, FileSystemKind::kExfat}});
}

TEST_F(WalkTest, EmptyAndTinySourcesGiveNothing) {
  disk->sectorCount = 0;
  EXPECT_TRUE(List().empty());
  disk->sectorCount = 100;
  testing::PutEntry(disk->At(0), 0, 0x07, 2048, 1'000'000);
  EXPECT_TRUE(List().empty());  // the entry lies beyond the end: nothing inside the disk
}

TEST(GptHeader, EachDamagedFieldGivesItsReason) {
  struct {
    const char* name;
    u64 arrayLba;
    u32 count;
    u32 entryBytes;
    const char* signature;
    GptFault expected;
  } cases[] = {
      {"sound", 40, 200, 256, "EFI PART", GptFault::kNone},
      {"no signature", 40, 200, 256, "EFI PARS", GptFault::kNoSignature},
      {"entries of 64 bytes", 40, 200, 64, "EFI PART", GptFault::kBadEntryBytes},
      {"entries of 8192 bytes", 40, 100, 8192, "EFI PART", GptFault::kBadEntryBytes},
      {"entries of 200 bytes", 40, 200, 200, "EFI PART", GptFault::kBadEntryBytes},
      {"no entries", 40, 0, 128, "EFI PART", GptFault::kBadEntryCount},
      {"an array over 1 MiB", 40, 8193, 128, "EFI PART", GptFault::kArrayTooLarge},
      {"the array on the header", 1, 128, 128, "EFI PART", GptFault::kBadArrayLba},
      {"the array past the end", 5000, 128, 128, "EFI PART", GptFault::kBadArrayLba},
  };
  for (const auto& c : cases) {
    testing::Sector header{};
    std::copy_n(c.signature, 8, header.begin());
    PutU64(header, 72, c.arrayLba);
    PutU32(header, 80, c.count);
    PutU32(header, 84, c.entryBytes);
    GptArray array;
    EXPECT_EQ(CheckGptHeader(ByteView(header.data(), header.size()), 4999, array), c.expected)
        << c.name << ": " << GptFaultText(CheckGptHeader(ByteView(header.data(), header.size()), 4999, array));
    // A refused header leaves the usual array.
    const GptArray want = c.expected == GptFault::kNone ? GptArray{c.arrayLba, c.count, c.entryBytes} : GptArray{};
    EXPECT_EQ(array.lba, want.lba) << c.name;
    EXPECT_EQ(array.count, want.count) << c.name;
    EXPECT_EQ(array.entryBytes, want.entryBytes) << c.name;
  }
}

TEST(SubtractFound, StraddlingPartitionIsNotKeptAndPiecesKeepTheMinimum) {
  PartInfo disk;
  disk.DevicePath = "x";
  GapList gaps{{0, 1'000'000}, {2'000'000, 3'000'000}};
  PartInfo inside;
  inside.StartLba = 100'000;
  inside.SectorCount = 400'000;
  PartInfo straddling;
  straddling.StartLba = 900'000;
  straddling.SectorCount = 200'000;
  PartInfoList regions;
  SubtractFound(disk, gaps, {inside, straddling}, regions);
  // Left piece [0, 100000) is under the minimum and dropped.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].StartLba, 500'000u);
  EXPECT_EQ(regions[0].SectorCount, 500'000u);
  EXPECT_EQ(regions[1].StartLba, 2'000'000u);
  EXPECT_EQ(regions[0].DevKind, DeviceKind::kRegion);
}

}  // namespace
}  // namespace solvane
