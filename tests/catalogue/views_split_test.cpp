// The split of a listed file system into its normal and its deleted files,
// the carved copies of deleted files, the search as the desktop program runs
// it with the dialog's values, and the progress and stop of adding a volume
// to the views.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "catalogue/views.h"
// clang-format off
#include "base/scanstate.h"
#include "catalogue/filefilter.h"
#include "catalogue/record_builder.h"
// clang-format on
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

using test::AddFile;
using test::AddFolder;
using test::kLiveFile;
using test::kLiveFolder;
using test::NewVolume;
using test::Record;

constexpr u16 kDeletedFile = 0;
constexpr u16 kDeletedFolder = kFlagFolder;

u32 Add(PartInfo& volume, u32 parent, std::u16string_view name, u16 flags, u64 dataLba = 0) {
  FoundFileInfo record = Record(0, parent, name, flags, 1000);
  record.dataLba = dataLba;
  return AddFileRecord(volume, std::move(record), true);
}

// Every visible file and folder of a volume as its path, e.g. "/A/a1".
std::set<std::string> Paths(const PartInfo& volume) {
  std::set<std::string> out;
  std::vector<std::pair<u32, std::string>> pending{{kRootId, ""}};
  while (!pending.empty()) {
    const auto [id, path] = pending.back();
    pending.pop_back();
    const FoundFileInfo* record = GetFileRecordRaw(volume, id, false);
    if (!record) continue;
    for (const u32 child : ChildIds(*record)) {
      const FoundFileInfo* inner = GetFileRecordRaw(volume, child, false);
      if (!inner || child == kRootId) continue;
      std::string name;
      for (const char16_t c : inner->name.view()) name += static_cast<char>(c);
      out.insert(path + "/" + name);
      if (inner->IsFolder()) pending.push_back({child, path + "/" + name});
    }
  }
  return out;
}

// A listing with every case of the split:
//   /A (live): a1 live, a2 deleted       /B (live): b1 deleted only
//   /C (live): c1 live only              /D (deleted): d1 deleted, d2 marked in use, /D/E (live) e1 live
//   /F (live, empty)                     lost files (folder 4): l1, l2
PartInfo Listing() {
  PartInfo volume = NewVolume(FileSystemKind::kFat32);
  const u32 a = Add(volume, kRootId, u"A", kLiveFolder);
  Add(volume, a, u"a1", kLiveFile);
  Add(volume, a, u"a2", kDeletedFile);
  const u32 b = Add(volume, kRootId, u"B", kLiveFolder);
  Add(volume, b, u"b1", kDeletedFile);
  const u32 c = Add(volume, kRootId, u"C", kLiveFolder);
  Add(volume, c, u"c1", kLiveFile);
  const u32 d = Add(volume, kRootId, u"D", kDeletedFolder);
  Add(volume, d, u"d1", kDeletedFile);
  Add(volume, d, u"d2", kLiveFile);
  const u32 e = Add(volume, d, u"E", kLiveFolder);
  Add(volume, e, u"e1", kLiveFile);
  Add(volume, kRootId, u"F", kLiveFolder);
  Add(volume, kLostFolderId, u"l1", kDeletedFile);
  Add(volume, kLostFolderId, u"l2", kLiveFile);
  // The lost-files folder hangs under the root as the listings leave it
  // (named here: its name is a language text).
  GetFileRecordRaw(volume, kLostFolderId, false)->name = RecordName(u"FileLost");
  AddChildId(*GetFileRecordRaw(volume, kRootId, false), kLostFolderId);
  return volume;
}

TEST(SplitByState, NormalAndDeletedFilesGoApart) {
  PartInfo normal = Listing();
  PartInfo deleted;
  ASSERT_TRUE(SplitByState(normal, deleted));
  EXPECT_EQ(normal.VolumeMode, 1u);
  EXPECT_EQ(deleted.VolumeMode, 2u);
  ASSERT_NE(normal.FileTable, deleted.FileTable);
  // The lost files and the deleted folder with all below it are deleted
  // files only; a live folder whose files are all deleted is not among the
  // normal files, nor an empty folder in either.
  const std::set<std::string> normalPaths = {"/A", "/A/a1", "/C", "/C/c1"};
  const std::set<std::string> deletedPaths = {"/A",    "/A/a2", "/B",      "/B/b1",     "/D",           "/D/d1",
                                              "/D/d2", "/D/E",  "/D/E/e1", "/FileLost", "/FileLost/l1", "/FileLost/l2"};
  EXPECT_EQ(Paths(normal), normalPaths);
  EXPECT_EQ(Paths(deleted), deletedPaths);
  EXPECT_EQ(GetFileRecordRaw(normal, kLostFolderId, false), nullptr);
  // Once finished, each counts its own files.
  EXPECT_EQ(PruneAndCountTree(normal), 2u);
  EXPECT_EQ(PruneAndCountTree(deleted), 7u);
}

TEST(SplitByState, PickingByMode) {
  struct Case {
    ListingPick pick;
    std::vector<u32> modes;
  };
  const Case cases[] = {
      {ListingPick::kWhole, {0}},
      {ListingPick::kSplit, {1, 2}},
      {ListingPick::kDeletedOnly, {2}},
  };
  for (const Case& c : cases) {
    PartInfo listed = Listing();
    std::vector<PartInfo> out;
    PickVolumeListing(c.pick, listed, out);
    std::vector<u32> modes;
    for (const PartInfo& v : out) modes.push_back(v.VolumeMode);
    EXPECT_EQ(modes, c.modes) << static_cast<int>(c.pick);
    if (c.pick == ListingPick::kDeletedOnly) {
      EXPECT_EQ(Paths(out[0]).count("/A/a1"), 0u);
      EXPECT_EQ(Paths(out[0]).count("/A/a2"), 1u);
    }
  }
}

TEST(SplitByState, AFolderInItsOwnSubtreeEndsThePruning) {
  // A damaged tree: folder X lists itself and its parent among its children.
  PartInfo volume = NewVolume();
  const u32 x = AddFolder(volume, kRootId, u"X");
  Add(volume, x, u"x1", kDeletedFile);
  AddChildId(*GetFileRecordRaw(volume, x, false), x);
  AddChildId(*GetFileRecordRaw(volume, x, false), kRootId);
  EXPECT_TRUE(PruneByState(volume, kRootId, FileState::kDeleted));
  EXPECT_EQ(Paths(volume), (std::set<std::string>{"/X", "/X/x1"}));
  EXPECT_TRUE(PruneByState(volume, kRootId, FileState::kNormal));
  EXPECT_TRUE(Paths(volume).empty());
}

TEST(CarvedCopies, ADeletedFileFoundByContentIsOfferedOnce) {
  VolumeList list;
  list.ResetVolumeList();
  PartInfo carved;
  PrepareCarvedVolume(carved);
  const u32 jpgFolder = AddFolder(carved, kRootId, u"JPG");
  const u32 copy = Add(carved, jpgFolder, u"FILE0001.jpg", kLiveFile, 90000);
  const u32 other = Add(carved, jpgFolder, u"FILE0002.jpg", kLiveFile, 95000);
  PruneAndCountTree(carved);
  ASSERT_TRUE(list.AddVolume(carved, false));
  // The same start in a normal-files volume is not a reason: only a deleted
  // file's copy goes.
  PartInfo listed = NewVolume(FileSystemKind::kFat32);
  const u32 dcim = AddFolder(listed, kRootId, u"DCIM");
  Add(listed, dcim, u"IMG_0001.JPG", kDeletedFile, 90000);
  Add(listed, dcim, u"IMG_0002.JPG", kLiveFile, 95000);
  std::vector<PartInfo> out;
  PickVolumeListing(ListingPick::kSplit, listed, out);
  for (PartInfo& v : out) ASSERT_TRUE(FinishFileTree(v, list, false));

  EXPECT_EQ(DropCarvedCopiesOfDeleted(list), 1u);
  EXPECT_EQ(list.GetFileRecord(kCarvedSlot, copy, false), nullptr);
  EXPECT_NE(list.GetFileRecord(kCarvedSlot, other, false), nullptr);
  EXPECT_EQ(list.Slot(kCarvedSlot)->FileTable->fileTotal, 1u);
  EXPECT_EQ(DropCarvedCopiesOfDeleted(list), 0u);
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.ResetVolumeList();
    PartInfo carved;
    PrepareCarvedVolume(carved);
    const u32 folder = AddFolder(carved, kRootId, u"JPG");
    AddFile(carved, folder, u"FILE0001.jpg", 50 * 1024);
    PruneAndCountTree(carved);
    ASSERT_TRUE(list.AddVolume(carved, false));
    PartInfo volume = NewVolume();
    AddFile(volume, kRootId, u"notes.txt", 10);
    AddFile(volume, kRootId, u"holiday.jpg", 3 * 1024 * 1024);
    ASSERT_TRUE(FinishFileTree(volume, list, false));
  }
  VolumeList list;
};

TEST_F(SearchTest, MatchesPutTheFilterInForce) {
  struct Case {
    const char16_t* keywords;
    u32 minKb;
    std::vector<u32> slots;
  };
  // Files found by their content are searched too (slot 3).
  const Case cases[] = {
      {u"notes", 0, {4}}, {u"jpg", 0, {3, 4}}, {u"FILE", 0, {3}}, {u"jpg", 1024, {4}}, {u"nothing", 0, {}}};
  for (const Case& c : cases) {
    list.SetFilterMarker(kFilterReset);
    FileFilter filter = DefaultFileFilter();
    filter.keywordText = c.keywords;
    filter.minSizeKb = c.minKb;
    EXPECT_EQ(SearchVolumes(list, filter), c.slots);
    EXPECT_EQ(list.FilterMarker(), c.slots.empty() ? kFilterReset : kFilterInForce);
  }
  // In force, only the matches and their folders are seen.
  FileFilter filter = DefaultFileFilter();
  filter.keywordText = u"notes";
  ASSERT_FALSE(SearchVolumes(list, filter).empty());
  std::vector<u32> children;
  ASSERT_TRUE(list.ListChildren(4, kRootId, false, children));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(list.GetFileRecord(4, children[0], false)->name.view(), u"notes.txt");
}

TEST(FilterForm, ValuesAndProblems) {
  const FileFilter start = DefaultFileFilter();
  const FilterForm good = FormOfFilter(start);
  EXPECT_EQ(good.minSizeKb, u"0");
  EXPECT_EQ(good.maxSizeKb, u"134217728");
  EXPECT_EQ(good.createdFrom.year, 1980);
  struct Case {
    const char* what;
    void (*change)(FilterForm&);
    const char* problem;
  };
  const Case cases[] = {
      {"as shown", [](FilterForm&) {}, nullptr},
      {"size not a number", [](FilterForm& f) { f.minSizeKb = u"12k"; }, "InputFileSizeErr"},
      {"size negative", [](FilterForm& f) { f.maxSizeKb = u"-1"; }, "InputFileSizeErr"},
      {"size too large", [](FilterForm& f) { f.maxSizeKb = u"4294967296"; }, "InputFileSizeErr"},
      {"size empty", [](FilterForm& f) { f.minSizeKb = u""; }, "InputFileSizeErr"},
      {"sizes reversed",
       [](FilterForm& f) {
         f.minSizeKb = u"10";
         f.maxSizeKb = u"9";
       },
       "FileSizeErr"},
      {"created reversed",
       [](FilterForm& f) {
         f.createdFrom = {2021, 3, 2};
         f.createdTo = {2021, 3, 1};
       },
       "FileCreateTimeErr"},
      {"modified reversed",
       [](FilterForm& f) {
         f.modifiedFrom = {2022, 1, 1};
         f.modifiedTo = {2021, 12, 31};
       },
       "FileFixTimeErr"},
      {"accessed reversed",
       [](FilterForm& f) {
         f.accessedFrom = {2022, 1, 1};
         f.accessedTo = {2021, 12, 31};
       },
       "FileAccessTimeErr"},
  };
  for (const Case& c : cases) {
    FilterForm form = good;
    c.change(form);
    FileFilter filter = start;
    const char* problem = FilterFromForm(form, filter);
    EXPECT_STREQ(problem, c.problem) << c.what;
  }
  // Kept values: whole days, and impossible months and days taken as 1.
  FilterForm form = good;
  form.keywords = u"abc;def";
  form.minSizeKb = u"4";
  form.maxSizeKb = u"2048";
  form.createdFrom = {2019, 13, 40};
  form.createdTo = {2020, 2, 29};
  FileFilter filter = start;
  ASSERT_EQ(FilterFromForm(form, filter), nullptr);
  EXPECT_EQ(filter.keywordText, u"abc;def");
  EXPECT_EQ(filter.minSizeKb, 4u);
  EXPECT_EQ(filter.maxSizeKb, 2048u);
  EXPECT_EQ(filter.created.from, MakePackedTime(2019, 1, 1, 0, 0, 0));
  EXPECT_EQ(filter.created.to, MakePackedTime(2020, 2, 29, 23, 59, 59));

  const std::pair<u32, const char*> labels[] = {
      {0, "0(KB)"},          {1024, "1024(KB)"},       {1025, "1.00(MB)"}, {1536, "1.50(MB)"}, {1048576, "1024.00(MB)"},
      {1048577, "1.00(GB)"}, {134217728, "128.00(GB)"}};
  for (const auto& [kb, text] : labels) EXPECT_EQ(SizeKbLabel(kb), text) << kb;
}

TEST(ClassifyPermission, MemoryAndSize) {
  constexpr u64 kGiB = u64{1} << 21;  // sectors
  struct Case {
    u64 gib;
    bool video;
    int availableMiB;  // -1: unknown
    bool allowed;
  };
  const Case cases[] = {
      {519, false, 500, true},    {520, false, 500, false},  {520, false, 501, true},    {1199, false, 1000, true},
      {1200, false, 1000, false}, {1200, false, 1001, true}, {2299, false, 64000, true}, {2300, false, 64000, false},
      {5000, false, -1, true},    {1, true, -1, false},      {1, true, 64000, false},
  };
  for (const Case& c : cases) {
    const u64 available = static_cast<u64>(c.availableMiB);
    EXPECT_EQ(ClassifyPermission(c.gib * kGiB, c.video, c.availableMiB < 0 ? nullptr : &available), c.allowed)
        << c.gib << " GiB, " << c.availableMiB << " MiB";
  }
}

TEST(SortNotice, FromOneHundredTenThousandItems) {
  const std::pair<std::size_t, u32> cases[] = {{0, 0}, {109999, 0}, {110000, 11}, {259999, 25}};
  for (const auto& [items, minutes] : cases) EXPECT_EQ(SortWaitMinutes(items), minutes) << items;
  EXPECT_TRUE(SortWaitNotice(109999).empty());
}

class AddingProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFileTypeCatalogue();
    ViewHooks hooks = MakeViewHooks();
    hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
    hooks.addVolumeToViews = nullptr;  // added by hand
    list.SetViewHooks(std::move(hooks));
    list.ResetVolumeList();
    PartInfo volume = NewVolume();
    for (u32 i = 0; i < 5000; ++i) {
      FoundFileInfo record = Record(0, kRootId, u"f.jpg", kLiveFile, 10);
      record.typeId = 46;
      record.modifyTime = MakePackedTime(2020, 1, 1 + i % 28, 0, 0, 0);
      AddFileRecord(volume, std::move(record), true);
    }
    ASSERT_TRUE(FinishFileTree(volume, list, false));
  }
  VolumeList list;
};

TEST_F(AddingProgress, PostsProgressAndEndsWhenStopped) {
  ScanInfoMailbox mailbox;
  ScanStateCell state{kScanRunning};
  AddVolumeToViews(list, 3, &state, &mailbox);
  ScanInfo info;
  ASSERT_TRUE(mailbox.Take(info));  // the first one; later ones find it unread
  EXPECT_EQ(info.Phase(), kPhaseViews);
  const ViewsProgress p = ReadViewsSnapshot(info);
  EXPECT_EQ(p.total, list.Slot(3)->FileTable->nextId);
  EXPECT_EQ(p.current, kLostFolderId);
  EXPECT_EQ(list.View(kViewByType)->fileTotal, 5000u);
  EXPECT_EQ(list.View(kViewByModified)->fileTotal, 5000u);

  // Stopped before it starts: nothing is added, the views stay consistent.
  list.ResetVolumeList();
  PartInfo again = NewVolume();
  AddFile(again, kRootId, u"g.jpg", 10);
  ASSERT_TRUE(FinishFileTree(again, list, false));
  state = kScanStopped;
  AddVolumeToViews(list, 3, &state, &mailbox);
  EXPECT_EQ(list.View(kViewByType)->fileTotal, 0u);
  std::vector<u32> children;
  ASSERT_TRUE(list.ListChildren(ViewKey(kViewByType), kRootId, false, children));
  EXPECT_TRUE(children.empty());
}

}  // namespace
}  // namespace solvane
