/*
 * Tests the passes over the whole record tree. LinkFileTree repairs parents, with or without
 * placeholder folders. SplitLostFolder spreads a large lost folder over subfolders.
 * OrderNewRecords renumbers a range of records. FinishFileTree prunes, counts and lists the
 * volume. CompactFileTable fills holes in the ids. Helpers walk the child lists from the root to
 * get paths and reachable ids, and compare those with the ids visible by lookup. The record hooks
 * are process-wide, so the fixture clears them after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "catalogue/record_builder.h"
#include "catalogue/records.h"
#include "catalogue/volumelist.h"

namespace solvane {
namespace {

using test::AddFile;
using test::AddFolder;
using test::Children;
using test::kLiveFile;
using test::kLiveFolder;
using test::NameOf;
using test::NewVolume;
using test::Record;

// Every path reachable from the root through child lists ("/a/b"), after
// checking that each listed child names its folder as parent.
std::vector<std::u16string> Paths(const PartInfo& volume) {
  // Each path is built from its parent's path, so a child listed under the wrong folder or listed
  // twice is reported as it is found.
  std::vector<std::u16string> paths;
  std::vector<std::pair<u32, std::u16string>> pending{{kRootId, u""}};
  std::set<u32> seen{kRootId};
  while (!pending.empty()) {
    auto [id, path] = pending.back();
    pending.pop_back();
    for (u32 child : Children(volume, id)) {
      const FoundFileInfo* record = GetFileRecordRaw(volume, child, false);
      EXPECT_TRUE(record) << "listed child " << child << " is absent";
      if (!record) continue;
      EXPECT_EQ(record->parentId, id) << "child " << child;
      EXPECT_TRUE(seen.insert(child).second) << "child " << child << " listed twice";
      std::u16string childPath = path + u"/" + std::u16string(record->name.view());
      paths.push_back(childPath);
      pending.emplace_back(child, childPath);
    }
  }
  // Sorting makes the result independent of child order and of the order of the stack walk.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::set<u32> VisibleIds(const PartInfo& volume) {
  std::set<u32> ids;
  // Only ids below nextId are scanned; hidden records are left out because of the false argument.
  for (u32 id = 1; id < volume.FileTable->nextId; ++id) {
    if (GetFileRecordRaw(volume, id, false)) ids.insert(id);
  }
  return ids;
}

// Hidden records are included here through Children, so a tree can match VisibleIds only when
// nothing hidden is reachable.
std::set<u32> ReachableIds(const PartInfo& volume) {
  std::set<u32> seen{kRootId};
  std::vector<u32> pending{kRootId};
  while (!pending.empty()) {
    const u32 id = pending.back();
    pending.pop_back();
    for (u32 child : Children(volume, id)) {
      if (seen.insert(child).second) pending.push_back(child);
    }
  }
  return seen;
}

class RecordTreeTest : public ::testing::Test {
 protected:
  // Hooks are global, and clearing them keeps one test's rules out of the next.
  void TearDown() override { SetRecordHooks({}); }
};

// A volume whose records need every kind of parent repair.
PartInfo DamagedVolume() {
  // Records 6 and 7 are fine. 8 and 9 share the missing parent 123, 10 sits under a file, 30 and
  // 31 form a loop with 32 inside it, and 33 is its own parent.
  PartInfo volume = NewVolume();
  AddFolder(volume, 5, u"docs", false, 6);
  AddFile(volume, 6, u"a.txt", 1, false, 7);
  AddFile(volume, 123, u"orphan1", 1, false, 8);
  AddFile(volume, 123, u"orphan2", 1, false, 9);
  AddFile(volume, 7, u"under-a-file", 1, false, 10);
  AddFolder(volume, 31, u"loopA", false, 30);
  AddFolder(volume, 30, u"loopB", false, 31);
  AddFile(volume, 31, u"in-loop", 1, false, 32);
  AddFolder(volume, 33, u"self", false, 33);
  return volume;
}

TEST_F(RecordTreeTest, LinkWithPlaceholdersPutsEveryRecordInTheTree) {
  PartInfo volume = DamagedVolume();
  LinkFileTree(volume, true);
  EXPECT_EQ(VisibleIds(volume), ReachableIds(volume));
  // The lost folder, id 4, is linked under the root next to docs.
  EXPECT_EQ(Children(volume, 5), (std::vector<u32>{4, 6}));

  // For each missing or unusable parent id, a placeholder folder named Dir plus the eight-digit id
  // is made under the lost folder. The loop is broken at 30, its lowest id, so 30 goes under the
  // placeholder for 31.
  const std::u16string lost = u"/" + NameOf(volume, kLostFolderId);
  std::vector<std::u16string> expected = {
      lost,
      lost + u"/Dir00000007",
      lost + u"/Dir00000007/under-a-file",
      lost + u"/Dir00000031",
      lost + u"/Dir00000031/loopA",
      lost + u"/Dir00000031/loopA/loopB",
      lost + u"/Dir00000031/loopA/loopB/in-loop",
      lost + u"/Dir00000033",
      lost + u"/Dir00000033/self",
      lost + u"/Dir00000123",
      lost + u"/Dir00000123/orphan1",
      lost + u"/Dir00000123/orphan2",
      u"/docs",
      u"/docs/a.txt",
  };
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(Paths(volume), expected);
  const u32 placeholder = GetFileRecordRaw(volume, 8, false)->parentId;
  const FoundFileInfo* folder = GetFileRecordRaw(volume, placeholder, false);
  // The placeholder keeps the missing parent id in dataLba and has only the folder flag.
  EXPECT_EQ(folder->dataLba, 123u);
  EXPECT_EQ(folder->flags, kFlagFolder);
  EXPECT_EQ(folder->parentId, kLostFolderId);

  // Linking again reuses the placeholders.
  const u32 nextId = volume.FileTable->nextId;
  // A second pass finds the same placeholders again and allocates no ids.
  LinkFileTree(volume, true);
  EXPECT_EQ(volume.FileTable->nextId, nextId);
  EXPECT_EQ(Paths(volume), expected);
}

TEST_F(RecordTreeTest, LinkKeepsPlaceholdersReachableWhenTheLostFolderIsDamaged) {
  // Record 4 overwritten by a folder from the disk whose parent is missing,
  // and a placeholder moved below one of its own future children.
  PartInfo volume = DamagedVolume();
  // Id 4 now holds a folder whose parent is missing, and the repair puts it back under the root.
  AddFileRecord(volume, Record(kLostFolderId, 999, u"not lost", kLiveFolder), false);
  LinkFileTree(volume, true);
  EXPECT_EQ(VisibleIds(volume), ReachableIds(volume));
  EXPECT_EQ(GetFileRecordRaw(volume, kLostFolderId, false)->parentId, kRootId);

  const u32 placeholder = GetFileRecordRaw(volume, 8, false)->parentId;
  // The placeholder is now under docs while docs points at the missing 123, which is the parent
  // the placeholder stands for. Linking must still leave every record reachable.
  GetFileRecordRaw(volume, placeholder, false)->parentId = 6;  // under docs
  GetFileRecordRaw(volume, 6, false)->parentId = 123;          // docs: parent 123 missing
  LinkFileTree(volume, true);
  EXPECT_EQ(VisibleIds(volume), ReachableIds(volume));

  // Record 4 a file: placeholders go under the root.
  PartInfo other = DamagedVolume();
  // When id 4 is a file, it cannot hold children, so the placeholders must go elsewhere.
  AddFile(other, 5, u"four", 1, false, kLostFolderId);
  LinkFileTree(other, true);
  EXPECT_EQ(VisibleIds(other), ReachableIds(other));
}

TEST_F(RecordTreeTest, LinkWithoutPlaceholdersLeavesOrphansOut) {
  PartInfo volume = DamagedVolume();
  const u32 nextId = volume.FileTable->nextId;
  // Without placeholders no ids are allocated, and records with a bad parent stay out of the tree.
  LinkFileTree(volume, false);
  EXPECT_EQ(volume.FileTable->nextId, nextId);
  std::vector<std::u16string> expected = {u"/" + NameOf(volume, kLostFolderId), u"/docs", u"/docs/a.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Paths(volume), expected);
  // The loop is cut at its lowest id; the rest keeps its parent.
  EXPECT_EQ(Children(volume, 30), std::vector<u32>{31});
  EXPECT_EQ(Children(volume, 31), std::vector<u32>{32});
  EXPECT_TRUE(Children(volume, 7).empty());
  EXPECT_TRUE(Children(volume, 33).empty());
}

// The recycle-bin hook runs once for each linking pass that uses placeholders and never otherwise.
TEST_F(RecordTreeTest, LinkRunsTheRecycleBinPassOnlyWithPlaceholders) {
  int passes = 0;
  SetRecordHooks({.typeOfName = {}, .keepFile = {}, .recycleBinPass = [&](PartInfo&) { ++passes; }});
  PartInfo volume = NewVolume();
  LinkFileTree(volume, false);
  EXPECT_EQ(passes, 0);
  LinkFileTree(volume, true);
  EXPECT_EQ(passes, 1);
}

// Up to 300 entries stay as they are. Above that, the children move in order into subfolders
// "000", "001" and so on, 300 per subfolder, with the last one taking the rest; 601 entries give
// three subfolders.
TEST_F(RecordTreeTest, LostFolderSplitsAbove300Entries) {
  for (const u32 entries : {300u, 301u, 601u}) {
    SCOPED_TRACE(entries);
    PartInfo volume = NewVolume();
    std::vector<u32> files;
    for (u32 i = 0; i < entries; ++i) files.push_back(AddFile(volume, kLostFolderId, u"f", 1));
    SplitLostFolder(volume);
    const std::vector<u32> top = Children(volume, kLostFolderId);
    if (entries == 300) {
      EXPECT_EQ(top, files);
      continue;
    }
    ASSERT_EQ(top.size(), (entries + 299) / 300);
    std::vector<u32> regathered;
    for (std::size_t k = 0; k < top.size(); ++k) {
      const FoundFileInfo* sub = GetFileRecordRaw(volume, top[k], false);
      ASSERT_TRUE(sub);
      // The names are three digits: "0" followed by k/10 and k%10.
      const std::u16string name = {u'0', static_cast<char16_t>(u'0' + k / 10), static_cast<char16_t>(u'0' + k % 10)};
      EXPECT_EQ(sub->name.view(), name);
      EXPECT_EQ(sub->flags, kFlagFolder);
      EXPECT_EQ(sub->parentId, kLostFolderId);
      EXPECT_EQ(ChildIds(*sub).size(), k + 1 < top.size() ? 300u : entries - 300 * k);
      for (u32 child : ChildIds(*sub)) {
        EXPECT_EQ(GetFileRecordRaw(volume, child, false)->parentId, top[k]);
        regathered.push_back(child);
      }
    }
    EXPECT_EQ(regathered, files);
  }
}

TEST_F(RecordTreeTest, LostFolderIsNotSplitWhenIdsRunOut) {
  PartInfo volume = NewVolume();
  for (u32 i = 0; i < 301; ++i) AddFile(volume, kLostFolderId, u"f", 1);
  // With nextId pushed to 50 below the limit, the split does not go ahead.
  AddFile(volume, 5, u"high", 1, false, kIdLimit - 50);
  SplitLostFolder(volume);
  EXPECT_EQ(Children(volume, kLostFolderId).size(), 301u);
}

TEST_F(RecordTreeTest, OrderNewRecordsPutsLiveFoldersFirst) {
  PartInfo volume = NewVolume();
  AddFile(volume, 5, u"file6", 1, false);                                // 6
  AddFolder(volume, 5, u"live7", false);                                 // 7
  AddFileRecord(volume, Record(0, 5, u"deleted8", kFlagFolder), false);  // 8
  AddFolder(volume, 5, u"live9", false);                                 // 9
  AddFile(volume, 5, u"gone10", 1, false);                               // 10
  AddFile(volume, 5, u"file11", 1, false);                               // 11
  ReleaseFileRecord(*GetFileRecordRaw(volume, 10, false));
  // Within 6 to 11, live folders 7 and 9 move to 6 and 7, then file6 and deleted8 follow in order.
  // The released slot 10 and record 11 keep their ids, and each moved record has its id field
  // updated.
  OrderNewRecords(volume, 6, 12);
  const std::vector<std::u16string> expected = {u"live7", u"live9", u"file6", u"deleted8", u"<absent>", u"file11"};
  for (u32 id = 6; id < 12; ++id) {
    EXPECT_EQ(NameOf(volume, id), expected[id - 6]) << id;
    if (const FoundFileInfo* r = GetFileRecordRaw(volume, id, false)) {
      EXPECT_EQ(r->id, id);
    }
  }
  // The reserved folders never move.
  OrderNewRecords(volume, 1, 12);
  // A range that starts at 1 still leaves the root at 5.
  EXPECT_EQ(NameOf(volume, 5), u".");
}

// B, C, D and the empty lost folder are removed because they hold no files. A gets 3 files and
// 100+20+3 = 123 bytes from its own files and those of E.
TEST_F(RecordTreeTest, FinishPrunesEmptyFoldersAndCounts) {
  VolumeList list;
  list.ResetVolumeList();
  PartInfo volume = NewVolume();
  const u32 a = AddFolder(volume, 5, u"A", false);
  AddFile(volume, a, u"a1", 100, false);
  AddFile(volume, a, u"a2", 20, false);
  const u32 b = AddFolder(volume, 5, u"B", false);
  const u32 c = AddFolder(volume, 5, u"C", false);
  const u32 d = AddFolder(volume, c, u"D", false);
  const u32 e = AddFolder(volume, a, u"E", false);
  AddFile(volume, e, u"e1", 3, false);
  LinkFileTree(volume, false);
  // A listed twice must count once.
  AddChildId(*GetFileRecordRaw(volume, 5, false), a);

  // Returns true once the volume has files, and adds it to the list.
  EXPECT_TRUE(FinishFileTree(volume, list, false));
  EXPECT_EQ(Paths(volume), (std::vector<std::u16string>{u"/A", u"/A/E", u"/A/E/e1", u"/A/a1", u"/A/a2"}));
  for (u32 gone : {b, c, d, kLostFolderId}) EXPECT_EQ(GetFileRecordRaw(volume, gone, true), nullptr) << gone;
  EXPECT_EQ(GetFileRecordRaw(volume, a, false)->fileCount, 3u);
  // The duplicate listing of A under the root is counted once, so the root stays at 3 files.
  EXPECT_EQ(GetFileRecordRaw(volume, a, false)->size, 123u);
  EXPECT_EQ(GetFileRecordRaw(volume, e, false)->fileCount, 1u);
  EXPECT_EQ(GetFileRecordRaw(volume, 5, false)->fileCount, 3u);
  EXPECT_EQ(volume.FileTable->fileTotal, 3u);
  const FoundFileInfo* root = GetFileRecordRaw(volume, 5, false);
  // After finishing, the root's child array has exactly as much room as it has children.
  EXPECT_EQ(root->childCapacity, root->childCount);  // cut to exact size
  // One slot more than the volume without files below, which is not listed.
  EXPECT_EQ(list.SlotCount(), 4u);
}

TEST_F(RecordTreeTest, FinishDoesNotListAVolumeWithoutFiles) {
  VolumeList list;
  list.ResetVolumeList();
  PartInfo volume = NewVolume();
  AddFolder(volume, AddFolder(volume, 5, u"A"), u"B");
  // A tree of folders with no files is pruned down to the root and is not listed.
  EXPECT_FALSE(FinishFileTree(volume, list, false));
  EXPECT_EQ(list.SlotCount(), 3u);
  EXPECT_NE(GetFileRecordRaw(volume, 5, false), nullptr);  // the root stays
  EXPECT_TRUE(Children(volume, 5).empty());
  PartInfo noRoot;
  // A volume with no root records returns false.
  EXPECT_FALSE(FinishFileTree(noRoot, list, false));
}

TEST_F(RecordTreeTest, FinishAppliesTheKeepRule) {
  // Only files for which keepFile returns true stay; the others are removed before counting.
  SetRecordHooks(
      {.typeOfName = {}, .keepFile = [](const FoundFileInfo& f) { return f.typeId == 67; }, .recycleBinPass = {}});
  VolumeList list;
  list.ResetVolumeList();
  PartInfo volume = NewVolume();
  const u32 videos = AddFolder(volume, 5, u"v");
  FoundFileInfo movie = Record(0, videos, u"m.mov", kLiveFile, 10);
  movie.typeId = 67;
  const u32 kept = AddFileRecord(volume, std::move(movie), true);
  const u32 dropped = AddFile(volume, videos, u"x.txt", 5);
  EXPECT_TRUE(FinishFileTree(volume, list, false));
  EXPECT_EQ(volume.FileTable->fileTotal, 1u);
  EXPECT_NE(GetFileRecordRaw(volume, kept, false), nullptr);
  EXPECT_EQ(GetFileRecordRaw(volume, dropped, true), nullptr);
}

// A volume with a few records at low ids and a sparse tree far above them, so
// that compaction has work to do.
PartInfo SparseVolume(FileSystemKind kind, u32 mode) {
  // This builds low records 6 and 7 and a released hole at 500. It also builds a folder at 60000
  // with files at 60100 to 64100 in segment 3, and a deeper folder and file from 160000 in segment
  // 4.
  PartInfo volume = NewVolume(kind);
  volume.VolumeMode = mode;
  const u32 low = AddFolder(volume, 5, u"low");
  AddFile(volume, low, u"l1", 1);
  AddFile(volume, 5, u"gone", 1, false, 500);
  const u32 high = AddFolder(volume, 5, u"high", true, 60000);
  for (u32 i = 0; i < 5; ++i) {
    const std::u16string name = u"h" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    AddFile(volume, high, name, 1, true, 60100 + i * 1000);
  }
  const u32 deep = AddFolder(volume, high, u"deep", true, 160000);
  AddFile(volume, deep, u"d1", 1, true, 160001);
  ReleaseFileRecord(*GetFileRecordRaw(volume, 500, false));
  return volume;
}

// Gives names in id order, so a test can check that compaction keeps the relative order of the
// records.
std::vector<std::u16string> NamesInIdOrder(const PartInfo& volume) {
  std::vector<std::u16string> names;
  for (u32 id = 1; id < volume.FileTable->nextId; ++id) {
    if (GetFileRecordRaw(volume, id, false)) names.push_back(NameOf(volume, id));
  }
  return names;
}

TEST_F(RecordTreeTest, CompactionFillsHolesFromTheTop) {
  PartInfo volume = SparseVolume(FileSystemKind::kNtfs, 0);
  const auto paths = Paths(volume);
  const u32 live = CountLiveRecords(volume);
  CompactFileTable(volume);
  EXPECT_EQ(Paths(volume), paths);
  EXPECT_EQ(CountLiveRecords(volume), live);
  // Moving the highest records into the lowest holes leaves no gaps from 4 up, and segments 3 and
  // 4 are freed because they are empty.
  EXPECT_EQ(volume.FileTable->nextId, live + 4);  // ids 1-3 are never used
  EXPECT_FALSE(volume.FileTable->slots.HasSegment(3));
  EXPECT_FALSE(volume.FileTable->slots.HasSegment(4));
  // The highest record took the first hole.
  EXPECT_EQ(NameOf(volume, 8), u"d1");
}

// For FAT32 in mode 2, the records are renumbered in their existing order instead of the highest
// filling the first hole.
TEST_F(RecordTreeTest, CompactionKeepsIdOrderForDeletedFat32Files) {
  PartInfo volume = SparseVolume(FileSystemKind::kFat32, 2);
  const auto paths = Paths(volume);
  const auto order = NamesInIdOrder(volume);
  CompactFileTable(volume);
  EXPECT_EQ(Paths(volume), paths);
  EXPECT_EQ(NamesInIdOrder(volume), order);
  EXPECT_EQ(volume.FileTable->nextId, CountLiveRecords(volume) + 4);
}

TEST_F(RecordTreeTest, CompactionLeavesSmallOrDenseTablesAlone) {
  PartInfo small = NewVolume();
  AddFile(small, 5, u"a", 1, true, 1500);
  // All ids lie in segment 0, below 2000, and the hole left by the released root is not filled.
  ReleaseFileRecord(*GetFileRecordRaw(small, 5, false));
  CompactFileTable(small);
  EXPECT_NE(GetFileRecordRaw(small, 1500, false), nullptr);

  PartInfo dense = NewVolume();
  for (u32 i = 0; i < 2100; ++i) AddFile(dense, 5, u"f", 1);
  ReleaseFileRecord(*GetFileRecordRaw(dense, 100, false));
  // Filling the hole at 100 would not empty segment 1, so the ids stay where they are.
  CompactFileTable(dense);  // 2105 records still need segment 1
  EXPECT_EQ(GetFileRecordRaw(dense, 100, false), nullptr);
  EXPECT_NE(GetFileRecordRaw(dense, 2105, false), nullptr);
}

TEST_F(RecordTreeTest, CompactionDropsLinksToReleasedRecords) {
  PartInfo volume = SparseVolume(FileSystemKind::kNtfs, 0);
  const auto paths = Paths(volume);
  // A stale entry: 500 was released but is still listed under the root.
  AddChildId(*GetFileRecordRaw(volume, 5, false), 500);
  // The stale child id 500 must not appear in the tree after compaction.
  CompactFileTable(volume);
  EXPECT_EQ(Paths(volume), paths);
}

}  // namespace
}  // namespace solvane
