// The index-entry candidates an NTFS listing of a deep scan takes: those it
// lacks, paired with a carved file whose data lies inside the volume and
// made within its time range, become deleted files under their parent.
#include <gtest/gtest.h>

#include "filetypes/typeids.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"

namespace solvane {
namespace {

FoundFileInfo Candidate(u32 record, u64 size, u64 dataLba, u32 created, const char16_t* name) {
  FoundFileInfo c;
  c.id = record;
  c.parentId = 64;
  c.typeId = static_cast<u8>(ftype::kJpg);
  c.size = size;
  c.dataLba = dataLba;
  c.createTime = created;
  c.flags = kFlagInUse;
  c.name = RecordName(name);
  return c;
}

TEST(NtfsIndxItems, AListingTakesThePairedEntriesItLacksAndLeavesTheOthers) {
  PartInfo volume;
  volume.FsKind = FileSystemKind::kNtfs;
  volume.StartLba = 1000;
  volume.SectorCount = 100000;
  volume.EarliestCreateTime = 100;
  volume.LatestLiveTime = 200;
  CreateRootRecords(volume);
  FoundFileInfo folder;
  folder.id = 64;
  folder.parentId = kRootId;
  folder.flags = kFlagInUse | kFlagFolder;
  folder.name = RecordName(u"Photos");
  ASSERT_NE(AddFileRecord(volume, std::move(folder), false), 0u);
  FoundFileInfo listed = Candidate(70, 5000, 2000, 150, u"listed.jpg");
  ASSERT_NE(AddFileRecord(volume, std::move(listed), false), 0u);
  LinkFileTree(volume, false);

  NtfsWalkState walk;
  walk.AddIndxItem(Candidate(70, 5000, 2000, 150, u"listed.jpg"));      // the listing has it: spent
  walk.AddIndxItem(Candidate(71, 2 << 20, 5000, 150, u"deleted.jpg"));  // added
  walk.AddIndxItem(Candidate(72, 9000, 500, 150, u"elsewhere.jpg"));    // data before the volume: stays
  walk.AddIndxItem(Candidate(73, 9000, 0, 150, u"unpaired.jpg"));       // no data sector yet: stays
  walk.AddIndxItem(Candidate(74, 9000, 6000, 300, u"later.jpg"));       // made after the volume's time: stays

  EXPECT_EQ(AddIndxItems(volume, walk), 0u) << "nothing while the matching is off";
  EXPECT_EQ(walk.IndxItemCount(), 5u);
  walk.SetIndxMatchingActive(true);
  EXPECT_EQ(AddIndxItems(volume, walk), 1u);
  EXPECT_EQ(walk.IndxItemCount(), 3u);

  const FoundFileInfo* photos = GetFileRecordRaw(volume, 64, false);
  ASSERT_NE(photos, nullptr);
  const FoundFileInfo* added = nullptr;
  for (u32 id = 0; id < volume.FileTable->nextId; ++id) {
    const FoundFileInfo* r = GetFileRecordRaw(volume, id, false);
    if (r != nullptr && r->name.view() == u"deleted.jpg") added = r;
  }
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->parentId, 64u);
  EXPECT_EQ(added->flags & (kFlagInUse | kFlagFolder), 0);
  EXPECT_NE(added->flags & kFlagFragList, 0);
  const std::vector<FileFrag> frags = added->extents.Frags();
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].startLba, 5000u);
  EXPECT_EQ(frags[0].sectorCount, (2u << 20) / 512);
}

}  // namespace
}  // namespace solvane
