/*
 * Tests the record table one function at a time. The functions covered map ids to segments, add,
 * replace and refuse records, check record visibility, deep-copy records and tables, build extent
 * blocks and names, grow child lists, and move a record to a new id. Most tests build a volume
 * with the builder helpers, which call AddFileRecord, and then inspect it through
 * GetFileRecordRaw. Table limits are checked against kMaxRecordId and kIdLimit.
 */
#include "catalogue/records.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "catalogue/record_builder.h"

namespace solvane {
namespace {

using test::AddFile;
using test::AddFolder;
using test::Children;
using test::kLiveFile;
using test::kLiveFolder;
using test::NewVolume;
using test::Record;

// Records own their name, extents and child arrays, so copying must go through CopyFileRecord.
// Moving them must not throw so that table storage can relocate them.
static_assert(!std::is_copy_constructible_v<FoundFileInfo>, "a copy would share owned blocks");
static_assert(std::is_nothrow_move_constructible_v<FoundFileInfo>);
static_assert(sizeof(FoundFileInfo) <= 80, "record size drives the memory per record");

// Segment sizes grow with the id: 2000 ids, then 8000, then 40000, then 100000 for segment 3 and
// each segment after it.
TEST(SegmentOfId, Boundaries) {
  struct Case {
    u32 id, segment, index;
  };
  // Segment 22 begins at 50000 + 19 × 100000 = 1950000, so id 1999999 is at index 49999.
  const Case cases[] = {{1, 0, 1},         {1999, 0, 1999}, {2000, 1, 0},       {9999, 1, 7999}, {10000, 2, 0},
                        {49999, 2, 39999}, {50000, 3, 0},   {149999, 3, 99999}, {150000, 4, 0},  {1999999, 22, 49999}};
  for (const Case& c : cases) {
    SegmentPos pos;
    ASSERT_TRUE(SegmentOfId(c.id, pos)) << c.id;
    EXPECT_EQ(pos.segment, c.segment) << c.id;
    EXPECT_EQ(pos.index, c.index) << c.id;
    EXPECT_EQ(SegmentFirstId(pos.segment) + pos.index, c.id);
  }
  SegmentPos pos;
  // The first id of what would be segment 64 is out of range.
  EXPECT_FALSE(SegmentOfId(50000 + 61 * 100000, pos));
}

TEST(AddFileRecord, RootsThenNextFreeId) {
  PartInfo volume = NewVolume();
  ASSERT_TRUE(volume.FileTable);
  EXPECT_EQ(volume.FileTable->nextId, 6u);
  EXPECT_EQ(test::NameOf(volume, 5), u".");
  EXPECT_EQ(AddFile(volume, 5, u"a.txt", 10, false), 6u);
  EXPECT_EQ(AddFile(volume, 5, u"b.txt", 10, false), 7u);
  // An explicit id moves nextId past itself, so the next automatic id is 101.
  EXPECT_EQ(AddFile(volume, 5, u"c.txt", 10, false, 100), 100u);
  EXPECT_EQ(AddFile(volume, 5, u"d.txt", 10, false), 101u);
  // An empty table never hands out id 0.
  PartInfo empty;
  EXPECT_EQ(AddFile(empty, 5, u"x", 1, false), 1u);
}

TEST(AddFileRecord, WithoutLinkLeavesTheTreeAlone) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"docs", false);
  AddFile(volume, folder, u"a.txt", 10, false);
  EXPECT_TRUE(Children(volume, 5).empty());
  EXPECT_TRUE(Children(volume, folder).empty());
  // An unlinked file is not counted in the volume total.
  EXPECT_EQ(volume.FileTable->fileTotal, 0u);
}

// Each ancestor below the root gets the file count and bytes of everything under it. For example,
// middle holds a.jpg at 1000 bytes via bottom and b.jpg at 24 bytes, giving 2 files and 1024
// bytes. The root itself stays at zero.
TEST(AddFileRecord, WithLinkCountsFilesUpToButNotIncludingTheRoot) {
  PartInfo volume = NewVolume();
  const u32 top = AddFolder(volume, 5, u"top");
  const u32 middle = AddFolder(volume, top, u"middle");
  const u32 bottom = AddFolder(volume, middle, u"bottom");
  const u32 file = AddFile(volume, bottom, u"a.jpg", 1000);
  AddFile(volume, middle, u"b.jpg", 24);
  EXPECT_EQ(Children(volume, 5), std::vector<u32>{top});
  EXPECT_EQ(Children(volume, bottom), std::vector<u32>{file});
  const auto counts = [&](u32 id) {
    const FoundFileInfo* r = GetFileRecordRaw(volume, id, false);
    return std::pair<u32, u64>(r->fileCount, r->size);
  };
  EXPECT_EQ(counts(bottom), (std::pair<u32, u64>(1, 1000)));
  EXPECT_EQ(counts(middle), (std::pair<u32, u64>(2, 1024)));
  EXPECT_EQ(counts(top), (std::pair<u32, u64>(2, 1024)));
  EXPECT_EQ(counts(5), (std::pair<u32, u64>(0, 0)));
  // Only linked files are counted, two here; folders are not.
  EXPECT_EQ(volume.FileTable->fileTotal, 2u);
}

TEST(AddFileRecord, MissingOrFileParentLeavesRecordStoredButUnlinked) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"f");
  const u32 plainFile = AddFile(volume, folder, u"plain.txt", 5);
  const u32 orphan = AddFile(volume, 777, u"orphan.txt", 50);
  const u32 underFile = AddFile(volume, plainFile, u"under-file.txt", 70);
  const u32 self = AddFolder(volume, 0, u"self", true, 40);
  // Record 40 is made its own parent, then added again under itself with the same id.
  GetFileRecordRaw(volume, self, false)->parentId = self;
  AddFolder(volume, self, u"self", true, self);  // re-added under itself
  for (u32 id : {orphan, underFile, self}) {
    EXPECT_NE(id, 0u);
    EXPECT_NE(GetFileRecordRaw(volume, id, false), nullptr);
  }
  EXPECT_TRUE(Children(volume, plainFile).empty());
  EXPECT_TRUE(Children(volume, self).empty());
  // Only plain.txt was linked; files under a missing parent, under a file or under a self-parented
  // folder are stored but not counted.
  EXPECT_EQ(GetFileRecordRaw(volume, folder, false)->fileCount, 1u);
  EXPECT_EQ(volume.FileTable->fileTotal, 1u);
}

TEST(AddFileRecord, ParentLoopEndsTheCountingWalk) {
  PartInfo volume = NewVolume();
  AddFolder(volume, 21, u"a", false, 20);
  AddFolder(volume, 20, u"b", false, 21);
  AddFile(volume, 20, u"x", 7);  // must not hang
  // The walk up from 20 reaches 21, then comes back to 20 and stops, so each folder counts the
  // file once.
  EXPECT_EQ(GetFileRecordRaw(volume, 20, false)->fileCount, 1u);
  EXPECT_EQ(GetFileRecordRaw(volume, 21, false)->fileCount, 1u);
}

TEST(AddFileRecord, ReplacingAnIdFreesTheOldRecordAndDoesNotListItTwice) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"f");
  FoundFileInfo first = Record(50, folder, u"old.bin", kLiveFile, 1);
  const FileFrag frag{100, 8};
  // The first record owns an extent block, which has to be released when id 50 is replaced.
  first.extents = ExtentBlock::FromFrags({&frag, 1});
  AddFileRecord(volume, std::move(first), true);
  AddFileRecord(volume, Record(50, folder, u"new.bin", kLiveFile, 2), true);
  EXPECT_EQ(test::NameOf(volume, 50), u"new.bin");
  // The new record had no extents, and none are carried over from the old one.
  EXPECT_FALSE(GetFileRecordRaw(volume, 50, false)->extents);
  // The id is already in the folder's child list, so it is not added a second time.
  EXPECT_EQ(Children(volume, folder), std::vector<u32>{50});
}

TEST(AddFileRecord, IdLimitsAreRefusedCountedAndReported) {
  PartInfo volume = NewVolume();
  const u64 before = RefusedRecordTotal();
  EXPECT_EQ(AddFile(volume, 5, u"last", 1, true, kMaxRecordId), kMaxRecordId);
  EXPECT_NE(GetFileRecordRaw(volume, kMaxRecordId, false), nullptr);
  // Taking the highest allowed id leaves nextId at the limit, so there are no automatic ids left.
  EXPECT_EQ(volume.FileTable->nextId, kIdLimit);

  FoundFileInfo beyond = Record(kIdLimit, 5, u"beyond", kLiveFile);
  // Refused: an id at the limit, an id at the top of the u32 range, and an automatic id once the
  // table is full. Each refusal is counted in the table and in the process-wide total.
  EXPECT_EQ(AddFileRecord(volume, std::move(beyond), true), 0u);
  EXPECT_EQ(beyond.name.view(), u"beyond");  // the caller still owns a refused record
  EXPECT_EQ(AddFile(volume, 5, u"far", 1, true, 0xFFFF'FFFFu), 0u);
  EXPECT_EQ(AddFile(volume, 5, u"next free", 1, true), 0u);  // the table is full
  EXPECT_EQ(volume.FileTable->refusedIdSpace, 3u);
  EXPECT_EQ(RefusedRecordTotal() - before, 3u);
  EXPECT_EQ(volume.FileTable->fileTotal, 1u);

  EXPECT_EQ(GetFileRecordRaw(volume, kIdLimit, false), nullptr);
  EXPECT_EQ(GetFileRecordRaw(volume, 0xFFFF'FFFFu, true), nullptr);
  EXPECT_EQ(GetFileRecordRaw(volume, 0, true), nullptr);
  EXPECT_EQ(GetOrCreateSlot(volume, 0), nullptr);
  EXPECT_EQ(GetOrCreateSlot(volume, kIdLimit), nullptr);
  EXPECT_NE(GetOrCreateSlot(volume, kMaxRecordId), nullptr);
}

// A record is visible only when its id is below nextId, its slot is filled and its name is
// present. A hidden record also needs the second argument set to true.
TEST(GetFileRecordRaw, ValidatesRangeSlotNameAndHiddenBit) {
  PartInfo volume = NewVolume();
  const u32 file = AddFile(volume, 5, u"f", 1, false);
  EXPECT_EQ(GetFileRecordRaw(volume, file + 1, true), nullptr);  // at nextId
  // A default RecordName is absent, which differs from an empty name; the hidden flag makes the
  // record findable only with true.
  FoundFileInfo hidden = Record(0, file, u"", kFlagHidden);
  hidden.name = RecordName();
  const u32 hiddenId = AddFileRecord(volume, std::move(hidden), false);
  EXPECT_EQ(GetFileRecordRaw(volume, hiddenId, false), nullptr);
  EXPECT_NE(GetFileRecordRaw(volume, hiddenId, true), nullptr);
  FoundFileInfo nameless = Record(0, 5, u"", kLiveFile);
  nameless.name = RecordName();
  const u32 namelessId = AddFileRecord(volume, std::move(nameless), false);
  // A record with no name is never returned, not even when hidden records are allowed.
  EXPECT_EQ(GetFileRecordRaw(volume, namelessId, true), nullptr);
  // An empty name is still a name.
  EXPECT_NE(GetFileRecordRaw(volume, AddFile(volume, 5, u"", 1, false), false), nullptr);
  ReleaseFileRecord(*GetFileRecordRaw(volume, file, false));
  EXPECT_EQ(GetFileRecordRaw(volume, file, true), nullptr);
  // The count includes the root records 4 and 5 and the empty-named file; the released file and
  // the nameless one are excluded.
  EXPECT_EQ(CountLiveRecords(volume), 3u);  // 4, 5 and the empty name
}

// The copy gets its own name buffer and extent bytes. Child list, file count and resultLink are
// left at zero, while dataInfo is copied as it is.
TEST(CopyFileRecord, DeepCopyWithoutTreeFields) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"f");
  AddFile(volume, folder, u"a", 3);
  FoundFileInfo* source = GetFileRecordRaw(volume, folder, false);
  const u8 runs[] = {0x11, 0x05, 0x20};
  source->extents = ExtentBlock::FromBytes(runs);
  // dataInfo is not checked against the block size; the copy keeps the 1000.
  source->dataInfo = 1000;  // claims more than the block holds
  source->resultLink = 9;

  FoundFileInfo copy;
  ASSERT_TRUE(CopyFileRecord(copy, *source));
  EXPECT_EQ(copy.name.view(), u"f");
  EXPECT_NE(copy.name.c_str(), source->name.c_str());
  EXPECT_EQ(copy.extents.size(), 3u);
  EXPECT_EQ(copy.extents.View().U8(2), 0x20);
  EXPECT_EQ(copy.childCount, 0u);
  EXPECT_FALSE(copy.childIds);
  EXPECT_EQ(copy.fileCount, 0u);
  EXPECT_EQ(copy.resultLink, 0u);
  EXPECT_EQ(copy.dataInfo, 1000u);

  FoundFileInfo nameless;
  FoundFileInfo target = Record(1, 1, u"keep", 0);
  // A source without a name makes the copy fail and leaves the target's existing name in place.
  EXPECT_FALSE(CopyFileRecord(target, nameless));
  EXPECT_EQ(target.name.view(), u"keep");
}

TEST(ExtentBlock, FragsRoundTripAndShortBlocks) {
  const FileFrag frags[] = {{0x1234, 16}, {0xFFFF'FFFF'FFFFull, 1}};
  const ExtentBlock block = ExtentBlock::FromFrags(frags);
  // Each fragment takes 16 bytes, so two fragments make 32.
  EXPECT_EQ(block.size(), 32u);
  EXPECT_EQ(block.Frags(), std::vector<FileFrag>(std::begin(frags), std::end(frags)));
  const u8 odd[20] = {1};
  // 20 bytes hold one full 16-byte entry; the 4 bytes left over are ignored.
  EXPECT_EQ(ExtentBlock::FromBytes(odd).Frags().size(), 1u);  // whole entries only
  EXPECT_EQ(ExtentBlock().Frags().size(), 0u);
  // A block built from zero bytes is still present, unlike a default-built block.
  EXPECT_TRUE(ExtentBlock::FromBytes({}).present());
}

TEST(RecordName, StopsAtTheFirstZero) {
  const std::u16string withZero(u"ab\0cd", 5);
  EXPECT_EQ(RecordName(withZero).view(), u"ab");
  EXPECT_FALSE(RecordName().present());
  // An absent name still gives an empty C string rather than null.
  EXPECT_EQ(RecordName().c_str()[0], u'\0');
}

TEST(AddChildId, GrowthSteps) {
  FoundFileInfo folder;
  std::vector<u32> capacities;
  for (u32 i = 0; i < 30; ++i) {
    ASSERT_TRUE(AddChildId(folder, 100 + i));
    if (capacities.empty() || capacities.back() != folder.childCapacity) capacities.push_back(folder.childCapacity);
  }
  // The capacity starts at 8 and grows by half each time: 8, 12, 18, 27, then 27 × 3/2 = 40 after
  // truncation.
  EXPECT_EQ(capacities, (std::vector<u32>{8, 12, 18, 27, 40}));
  EXPECT_EQ(ChildIds(folder).size(), 30u);
  EXPECT_EQ(ChildIds(folder)[29], 129u);
  // A damaged count never reads past the array.
  folder.childCount = 1000;
  // ChildIds caps the count at the capacity of 40.
  EXPECT_EQ(ChildIds(folder).size(), 40u);
}

TEST(MoveFileRecord, UpdatesParentListAndChildren) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"f");
  const u32 file = AddFile(volume, folder, u"a", 1);
  // The move frees the old id, rewrites the id in the parent's child list and points each child's
  // parentId at the new id.
  ASSERT_TRUE(MoveFileRecord(volume, folder, 300));
  EXPECT_EQ(GetFileRecordRaw(volume, folder, true), nullptr);
  EXPECT_EQ(Children(volume, 5), std::vector<u32>{300});
  EXPECT_EQ(GetFileRecordRaw(volume, file, false)->parentId, 300u);
  // The move fails when the target id is in use, the source is absent, or the target is out of
  // range.
  EXPECT_FALSE(MoveFileRecord(volume, 300, file));  // target in use
  EXPECT_FALSE(MoveFileRecord(volume, 999, 400));   // no such record
  EXPECT_FALSE(MoveFileRecord(volume, 300, kIdLimit));
}

TEST(CloneFileTable, IndependentDeepCopy) {
  PartInfo volume = NewVolume();
  const u32 folder = AddFolder(volume, 5, u"f");
  AddFile(volume, folder, u"a", 1);
  // After the plain copy, the volume is given a table of its own from CloneFileTable, so a renamed
  // record in the copy leaves the original as it was.
  PartInfo copy = volume;
  copy.FileTable = CloneFileTable(*volume.FileTable);
  ASSERT_TRUE(copy.FileTable);
  GetFileRecordRaw(copy, folder, false)->name = RecordName(u"changed");
  EXPECT_EQ(test::NameOf(volume, folder), u"f");
  EXPECT_EQ(Children(copy, folder), Children(volume, folder));
  EXPECT_EQ(copy.FileTable->nextId, volume.FileTable->nextId);
}

}  // namespace
}  // namespace solvane
