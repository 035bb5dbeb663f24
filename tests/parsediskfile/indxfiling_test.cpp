// Index-entry files paired with files found by their content and filed by
// their parent folder, and the carved-files volume's root name.
#include "parsediskfile/indxfiling.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "catalogue/volumelist.h"
#include "filetypes/carving/foundfile.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"
#include "parsediskfile/assembly.h"

namespace solvane {
namespace {

FoundFileInfo Entry(u32 record, u32 parent, u8 type, u64 size, const char16_t* name) {
  FoundFileInfo e;
  e.id = record;
  e.parentId = parent;
  e.typeId = type;
  e.size = size;
  e.flags = kFlagInUse;
  e.name = RecordName(name);
  return e;
}

TEST(IndxFiling, PairsByTypeAndExactSizeEachCarvedFileOnce) {
  NtfsWalkState walk;
  walk.AddIndxItem(Entry(70, 64, ftype::kJpg, 20000, u"a.jpg"));
  walk.AddIndxItem(Entry(70, 64, ftype::kJpg, 20000, u"a.jpg"));      // the same entry met twice
  walk.AddIndxItem(Entry(71, 64, ftype::kJpg, 20000, u"b.jpg"));      // the same size: the next carved file
  walk.AddIndxItem(Entry(72, 64, ftype::kJpg, 30000, u"c.jpg"));      // no carved file of its size
  walk.AddIndxItem(Entry(73, 64, ftype::kDocx, 1 << 20, u"d.docx"));  // the Word group's file went to e.doc
  walk.AddIndxItem(Entry(74, 64, ftype::kDoc, 1 << 20, u"e.doc"));    // lower type id: paired first
  const std::vector<CarvedSpan> carved = {
      {ftype::kJpg, 20000, 900}, {ftype::kJpg, 20000, 500}, {ftype::kBmp, 30000, 700}, {kWordGroupType, 1 << 20, 1500}};
  const IndxPairing counts = PairIndxWithCarved(carved, walk);
  EXPECT_EQ(counts.items, 5u);
  EXPECT_EQ(counts.matched, 3u);
  std::vector<FoundFileInfo> kept = walk.CopyIndxItems();
  ASSERT_EQ(kept.size(), 3u);
  std::map<std::u16string, u64> lbaOf;
  for (const FoundFileInfo& k : kept) lbaOf[std::u16string(k.name.view())] = k.dataLba;
  EXPECT_EQ(lbaOf[u"a.jpg"], 500u);
  EXPECT_EQ(lbaOf[u"b.jpg"], 900u);
  EXPECT_EQ(lbaOf.count(u"d.docx"), 0u);
  EXPECT_EQ(lbaOf[u"e.doc"], 1500u);
}

TEST(IndxFiling, ItemsOfOneParentShareOneFolderBelowTheLostFiles) {
  NtfsWalkState walk;
  walk.NoteIndxFolder(64, u"Photos");
  walk.AddIndxItem(Entry(70, 64, ftype::kJpg, 5000, u"one.jpg"));
  walk.AddIndxItem(Entry(71, 64, ftype::kJpg, 6000, u"two.jpg"));
  walk.AddIndxItem(Entry(72, 64, ftype::kJpg, 7000, u"three.jpg"));
  walk.AddIndxItem(Entry(90, 80, ftype::kJpg, 8000, u"other.jpg"));
  PairIndxWithCarved(
      std::vector<CarvedSpan>{
          {ftype::kJpg, 5000, 100}, {ftype::kJpg, 6000, 200}, {ftype::kJpg, 7000, 300}, {ftype::kJpg, 8000, 400}},
      walk);
  PartInfo device;
  device.DevicePath = "/dev/null";
  device.SectorCount = 1000;
  PartInfo other;
  EXPECT_EQ(FileIndxItems(device, nullptr, walk, other), 4u);
  EXPECT_EQ(walk.IndxItemCount(), 0u);
  ASSERT_TRUE(other.FileTable);
  EXPECT_EQ(other.VolumeLabel, u"OtherFile");
  const FoundFileInfo* lost = GetFileRecordRaw(other, kLostFolderId, false);
  ASSERT_NE(lost, nullptr);
  std::map<std::u16string, std::vector<std::u16string>> folders;
  for (u32 id : ChildIds(*lost)) {
    const FoundFileInfo* folder = GetFileRecordRaw(other, id, false);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->IsFolder());
    EXPECT_EQ(folder->flags & kFlagInUse, 0);
    for (u32 child : ChildIds(*folder)) {
      const FoundFileInfo* file = GetFileRecordRaw(other, child, false);
      ASSERT_NE(file, nullptr);
      EXPECT_NE(file->flags & kFlagFragList, 0);
      const std::vector<FileFrag> frags = file->extents.Frags();
      ASSERT_EQ(frags.size(), 1u);
      EXPECT_EQ(frags[0].sectorCount, (file->size + 511) / 512);
      folders[std::u16string(folder->name.view())].push_back(std::u16string(file->name.view()));
    }
  }
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[u"Dir00000064 Photos"].size(), 3u);
  EXPECT_EQ(folders[u"Dir00000080"].size(), 1u);
}

}  // namespace
}  // namespace solvane

namespace solvane {
namespace {

// The carved-files volume is published before its files are in when results
// are shown while scanning: its root (the folder name of a recovery) must
// give the count it has at the end, not the one it had when published.
TEST(CarvedVolumeLabel, RootNamesTheCountAtTheEndNotWhenPublished) {
  VolumeList& list = GetVolumeList();
  list.ResetVolumeList();
  PartInfo device;
  device.DevicePath = "/dev/null";
  device.SectorCount = 100000;
  PartInfo carved = MakeCarvedVolume(device);
  ASSERT_TRUE(PublishCarvedVolume(carved, list));
  const FoundFileInfo* root = list.GetFileRecord(kCarvedSlot, kRootId, false);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(ToUtf8(root->name.view()).find("(0 "), std::string::npos) << ToUtf8(root->name.view());

  CarvedFileMemory memory;
  for (u64 lba : {100u, 200u, 300u}) {
    ASSERT_NE(
        AddCarvedFile(carved, SignatureHit{static_cast<u8>(ftype::kJpg), kCarveValid, lba, 5000, 0}, nullptr, memory),
        0u);
  }
  ASSERT_TRUE(PublishCarvedVolume(carved, list));
  root = list.GetFileRecord(kCarvedSlot, kRootId, false);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(ToUtf8(root->name.view()).find("(3 "), std::string::npos) << ToUtf8(root->name.view());
  list.ResetVolumeList();
}

}  // namespace
}  // namespace solvane
