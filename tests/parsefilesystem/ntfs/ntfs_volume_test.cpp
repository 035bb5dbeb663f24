// A whole volume made up sector by sector, with the damage a listing must
// survive: an MFT run far longer than any MFT, a $Bitmap claiming 2^60
// bytes, a record stored at another record's place, and two folders that
// are each other's parent.
#include <gtest/gtest.h>

#include "parsefilesystem/ntfs/ntfs_builder.h"
#include "parsefilesystem/ntfs/ntfs_volume_util.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using ntfstest::RecordBuilder;

constexpr u64 kMftLba = 32;  // cluster 4 of 8 sectors

void PutRecord(testing::SparseDisk& disk, u64 number, const ntfstest::Record& rec) {
  const u64 lba = kMftLba + 2 * number;
  std::copy_n(rec.begin(), 512, disk.At(lba).begin());
  std::copy_n(rec.begin() + 512, 512, disk.At(lba + 1).begin());
}

TEST(NtfsHostileVolume, ListsWhatIsSoundAndBoundsTheRest) {
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = 1'000'000;
  testing::Sector& boot = disk->At(0);
  boot[0] = 0xEB;
  boot[2] = 0x90;
  std::copy_n("NTFS    ", 8, boot.begin() + 3);
  PutU16(boot, 11, 512);
  boot[13] = 8;
  boot[21] = 0xF8;
  PutU16(boot, 24, 63);
  PutU16(boot, 26, 255);
  PutU64(boot, 40, 8'000'000);  // the volume claims more than the disk holds
  PutU64(boot, 48, 4);
  PutU64(boot, 56, 5);
  boot[64] = 0xF6;
  boot[510] = 0x55;
  boot[511] = 0xAA;

  // $MFT: one run of 900,000 clusters (3.6 million records' worth).
  PutRecord(*disk, 0,
            RecordBuilder(0).FileName(5, u"$MFT").NonResident(0x80, {0x13, 0xA0, 0xBB, 0x0D, 0x04}, 1 << 20).Build());
  PutRecord(*disk, 3,
            RecordBuilder(3).FileName(5, u"$Volume").Resident(0x60, {'H', 0, 'O', 0, 'S', 0, 'T', 0}).Build());
  PutRecord(*disk, 5, RecordBuilder(5, 0x03).FileName(5, u".").Build());
  // $Bitmap says 2^60 bytes; one cluster holds what there is.
  PutRecord(*disk, 6,
            RecordBuilder(6).FileName(5, u"$Bitmap").NonResident(0x80, {0x11, 0x01, 0x64}, u64{1} << 60).Build());
  PutRecord(*disk, 16, RecordBuilder(16).FileName(5, u"a.txt").Resident(0x80, {'h', 'i', '\n'}).Build());
  PutRecord(*disk, 17, RecordBuilder(18).FileName(5, u"liar.txt").Resident(0x80, {'x'}).Build());
  PutRecord(*disk, 20, RecordBuilder(20, 0x03).FileName(21, u"loop A").Build());
  PutRecord(*disk, 21, RecordBuilder(21, 0x03).FileName(20, u"loop B").Build());
  PutRecord(*disk, 22, RecordBuilder(22).FileName(20, u"inside.txt").Resident(0x80, {'y'}).Build());
  std::fill(disk->At(800).begin(), disk->At(800).end(), u8{0xFF});  // cluster 100: allocated bits

  const std::string path = "mem:ntfs-hostile";
  testing::Register(path, disk);
  PartInfo volume;
  ASSERT_TRUE(ntfstest::ListImageVolume(path, 0, volume));

  ASSERT_TRUE(volume.MftRunTable);
  u64 records = 0;
  for (const MftRun& r : *volume.MftRunTable) records += r.sectorCount / 2;
  EXPECT_LE(records, 2'000'000u);
  EXPECT_EQ(volume.VolumeLabel, u"HOST");

  const auto listed = ntfstest::ListingByPath(volume);
  ASSERT_EQ(listed.count("/a.txt"), 1u);
  EXPECT_EQ(ntfstest::ReadAll(volume, listed.find("/a.txt")->second.id), "hi\n");
  EXPECT_EQ(listed.count("/liar.txt"), 0u);  // stored at 17, claims 18
  // The folder loop is cut; its members stay listed somewhere below the root.
  u32 loopMembers = 0;
  for (const auto& [p, item] : listed) loopMembers += p.find("loop ") != std::string::npos;
  EXPECT_GE(loopMembers, 2u);

  std::vector<u8> bitmap;
  ASSERT_TRUE(ReadNtfsClusterBitmap(volume, bitmap));
  // Never more than one bit a cluster; here the one cluster its run holds.
  EXPECT_LE(bitmap.size(), (NtfsVolumeClusters(volume) + 7) / 8);
  EXPECT_EQ(bitmap.size(), 4096u);
  EXPECT_GT(volume.FreeSectors, 0u);
}

}  // namespace
}  // namespace solvane
