/*
 * Tests the catalogue's virtual views, which sort every listed file under a type folder and under
 * a creation day and a modification day. The fixture switches the views on by hand, so the list
 * starts with three skeleton slots: slot 0 holds the type tree, and slots 1 and 2 hold the
 * year/month/day tree. Each test then finishes a volume into slot 3 and walks the view tables to
 * see where its files landed. The tests also cover the folder labels, the size column, column
 * sorting, the search filter with its name patterns, and the rule that decides which found files
 * are kept.
 */
#include "catalogue/views.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "catalogue/filefilter.h"
#include "catalogue/record_builder.h"
#include "config/config_fixture.h"
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

using test::AddFolder;
using test::kLiveFile;
using test::NewVolume;
using test::Record;

// Adds a file record with both timestamps set and returns its id; passing 0 for a time leaves that
// date unknown, and passing 0 for flags makes a deleted entry.
u32 AddDatedFile(PartInfo& volume, u32 parent, std::u16string_view name, u64 size, PackedTime created,
                 PackedTime modified, u16 flags = kLiveFile) {
  FoundFileInfo record = Record(0, parent, name, flags, size);
  record.createTime = created;
  record.modifyTime = modified;
  return AddFileRecord(volume, std::move(record), true);
}

// Names of the folder nodes from the view's root to the node, e.g. {"2019", "05", "17"}.
std::vector<u32> FolderChain(VolumeList& list, u32 view, u32 id) {
  std::vector<u32> chain;
  // The path comes back starting at the node and ending at the view root, which is the order the
  // tests compare against.
  list.GetPathIds(ViewKey(view), id, chain);
  return chain;
}

class ViewsTest : public ::testing::Test {
 protected:
  // The file type catalogue must exist before any record is typed or any type skeleton is built,
  // so it comes first.
  void SetUp() override {
    BuildFileTypeCatalogue();
    RecordHooks types = GetRecordHooks();
    // Records get their type from the name through the catalogue, so a name the catalogue does not
    // know gets no type folder.
    types.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
    SetRecordHooks(std::move(types));
    // The configuration is not loaded here: the views are switched on by hand.
    ViewHooks hooks = MakeViewHooks();
    hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
    list.SetViewHooks(std::move(hooks));
    // The reset runs the initViews hook, so the hooks must be installed before it is called.
    list.ResetVolumeList();
  }
  // The view's file nodes: record id -> parent folder id.
  std::map<u32, u32> FileNodes(u32 view, u32 slot) {
    std::map<u32, u32> nodes;
    ViewTable& table = *list.View(view);
    // Node ids run from 1 up to, but not including, nextId, so this loop visits every node the
    // table has handed out.
    for (u32 id = 1; id < table.nextId; ++id) {
      const VirtualNode* node = table.GetNode(id);
      // Keeps only nodes that point into the given volume slot and whose parent node exists, which
      // leaves out the skeleton folders of slots 0 to 2.
      if (node && node->volumeSlot == slot && table.GetNode(node->parentId)) nodes[node->recordId] = node->parentId;
    }
    return nodes;
  }

  VolumeList list;
};

TEST_F(ViewsTest, SkeletonsHoldEveryClassTypeAndDate) {
  ASSERT_EQ(list.SlotCount(), 3u);
  ASSERT_TRUE(list.ViewsEnabled());
  // The 23100 equals 60 years + 720 months + 720 × 31 day slots, so every month reserves 31 day
  // folders; the 2 extra records are not year, month or day folders.
  EXPECT_EQ(CountLiveRecords(*list.Slot(1)), 2u + 23100u);
  EXPECT_EQ(CountLiveRecords(*list.Slot(2)), 2u + 23100u);
  const PartInfo& types = *list.Slot(0);
  // In the type skeleton, a type folder hangs under its class folder, and a class folder hangs
  // under the root.
  EXPECT_EQ(GetFileRecordRaw(types, 46, false)->parentId, FileTypeById(46)->classId);
  EXPECT_EQ(GetFileRecordRaw(types, kClassVideo, false)->parentId, kRootId);
  const FoundFileInfo* lastDay = GetFileRecordRaw(*list.Slot(1), kLastDayId, false);
  ASSERT_NE(lastDay, nullptr);
  // Month ids count up from kFirstMonthId at 12 per year, so December 2039 is kFirstMonthId + 12 ×
  // 59 + 11, with 59 years after 1980 and month index 11.
  EXPECT_EQ(lastDay->parentId, kFirstMonthId + 12 * 59 + 11);
  // Year folders use the year number itself as their record id.
  EXPECT_EQ(GetFileRecordRaw(*list.Slot(1), kFirstMonthId + 12 * 59 + 11, false)->parentId, 2039u);
  // Before any volume is finished, each view's next free id sits right after its skeleton.
  EXPECT_EQ(list.View(kViewByType)->nextId, kTypeViewFirstFreeId);
  EXPECT_EQ(list.View(kViewByCreated)->nextId, kDateViewFirstFreeId);
  EXPECT_NE(list.GetFileRecord(ViewKey(kViewByModified), kRootId, false), nullptr);
}

TEST_F(ViewsTest, DayFolderIds) {
  struct Case {
    PackedTime time;
    u32 day;
  };
  // Day ids are kFirstDayId + 31 × (12 × yearOffset + monthIndex) + dayIndex. For 17 May 2019 that
  // gives offsets 39, 4 and 16. Dates outside 1980 to 2039, a zero time, and damaged month or day
  // fields all give 0. The raw cases put the year offset at bit 26, the month at bit 22 and the
  // day at bit 17.
  const Case cases[] = {
      {MakePackedTime(1980, 1, 1, 0, 0, 0), kFirstDayId},
      {MakePackedTime(2039, 12, 31, 23, 59, 59), kLastDayId},
      {MakePackedTime(2019, 5, 17, 10, 0, 0), kFirstDayId + 31 * (12 * 39 + 4) + 16},
      {MakePackedTime(2040, 1, 1, 0, 0, 0), 0},
      {0, 0},
      {(39u << 26) | (13u << 22) | (5u << 17), 0},  // month 13 from a damaged entry
      {(39u << 26) | (5u << 22) | (0u << 17), 0},   // day 0
  };
  for (const Case& c : cases) EXPECT_EQ(DayFolderId(c.time), c.day) << std::hex << c.time;
}

TEST_F(ViewsTest, FilesGoUnderTheirTypeAndDays) {
  PartInfo volume = NewVolume();
  const u32 docs = AddFolder(volume, kRootId, u"Docs");
  const PackedTime may17 = MakePackedTime(2019, 5, 17, 10, 20, 30);
  const PackedTime may18 = MakePackedTime(2019, 5, 18, 8, 0, 0);
  const PackedTime late = MakePackedTime(2041, 3, 3, 3, 3, 2);
  const u32 photo = AddDatedFile(volume, kRootId, u"a.JPG", 2048, may17, may18);
  // With no creation time, this file should appear only in the type view and the modification
  // view.
  const u32 noCreate = AddDatedFile(volume, docs, u"notes.txt", 100, 0, may17);
  // A 2041 date is outside the day range, so this file lands in the type view only.
  const u32 future = AddDatedFile(volume, docs, u"later.mp4", 10, late, late);
  // Flags 0 marks a deleted entry, and it is still expected in all three views.
  const u32 deleted = AddDatedFile(volume, docs, u"gone.txt", 50, may18, may18, 0);
  // The catalogue gives this name no type, so the file is missing from the type view but kept in
  // both date views.
  const u32 unknown = AddDatedFile(volume, kRootId, u"data.bin", 7, may17, may17);
  FoundFileInfo word = Record(0, docs, u"x.dat", kLiveFile, 9);  // type set by content
  word.createTime = may17;
  word.modifyTime = may17;
  const u32 doc = AddFileRecord(volume, std::move(word), true);
  // A type id set after the record is added, as content detection would do, decides the type
  // folder, and this one is expected under kWordGroupType.
  GetFileRecordRaw(volume, doc, false)->typeId = 37;
  ASSERT_TRUE(FinishFileTree(volume, list, false));
  // The first real volume goes in after the three skeleton slots.
  const u32 slot = 3;

  const std::map<u32, u32> byType = FileNodes(kViewByType, slot);
  EXPECT_EQ(byType,
            (std::map<u32, u32>{{photo, 46}, {noCreate, 161}, {future, 72}, {deleted, 161}, {doc, kWordGroupType}}));
  EXPECT_EQ(byType.count(unknown), 0u);
  const u32 day17 = DayFolderId(may17);
  const u32 day18 = DayFolderId(may18);
  EXPECT_EQ(FileNodes(kViewByCreated, slot),
            (std::map<u32, u32>{{photo, day17}, {deleted, day18}, {unknown, day17}, {doc, day17}}));
  EXPECT_EQ(FileNodes(kViewByModified, slot),
            (std::map<u32, u32>{{photo, day18}, {noCreate, day17}, {deleted, day18}, {unknown, day17}, {doc, day17}}));
  // Folder chain and counts of the creation view.
  const u32 month = kFirstMonthId + 12 * 39 + 4;
  std::vector<u32> children;
  ASSERT_TRUE(list.ListChildren(ViewKey(kViewByCreated), kRootId, false, children));
  // Year folders with no files under them are not listed, so the root shows only 2019.
  EXPECT_EQ(children, std::vector<u32>{2019});
  ASSERT_TRUE(list.ListChildren(ViewKey(kViewByCreated), month, false, children));
  EXPECT_EQ(children, (std::vector<u32>{day17, day18}));
  // The totals count files placed in each view: four files have a creation day in range, and five
  // files have a type or a modification day.
  EXPECT_EQ(list.View(kViewByCreated)->fileTotal, 4u);
  EXPECT_EQ(list.View(kViewByModified)->fileTotal, 5u);
  EXPECT_EQ(list.View(kViewByType)->fileTotal, 5u);
  const FoundFileInfo* day = list.GetFileRecord(ViewKey(kViewByCreated), day17, false);
  ASSERT_NE(day, nullptr);
  // The day folder sums its files: a.JPG, data.bin and x.dat, for 2048 + 7 + 9 bytes.
  EXPECT_EQ(day->fileCount, 3u);
  EXPECT_EQ(day->size, 2048u + 7u + 9u);
  EXPECT_EQ(FolderChain(list, kViewByCreated, day17), (std::vector<u32>{day17, month, 2019, kRootId}));
  // Counting from the class folder takes in the whole class, so the result is 3 even though only
  // two files sit directly under type 161.
  EXPECT_EQ(list.CountFiles(ViewKey(kViewByType), FileTypeById(161)->classId).files, 3u);

  // Another volume adds to the same views.
  PartInfo second = NewVolume();
  AddDatedFile(second, kRootId, u"b.jpg", 1, may17, may17);
  // Finishing a second volume adds its nodes to the same view tables, so the totals and the folder
  // counts grow.
  ASSERT_TRUE(FinishFileTree(second, list, false));
  EXPECT_EQ(list.View(kViewByType)->fileTotal, 6u);
  EXPECT_EQ(list.GetFileRecord(ViewKey(kViewByType), 46, false)->fileCount, 2u);
}

TEST_F(ViewsTest, LabelsAndItemTexts) {
  PartInfo volume = NewVolume(FileSystemKind::kFat32);
  // The modification time is 0, so the modified view's label counts no files.
  AddDatedFile(volume, kRootId, u"a.jpg", 1500, MakePackedTime(2020, 2, 29, 1, 2, 3), 0);
  ASSERT_TRUE(FinishFileTree(volume, list, false));
  // The language table is not loaded: its texts are empty.
  EXPECT_EQ(BuildRootLabel(list, ViewKey(kViewByType)), u"00       (1)");
  EXPECT_EQ(BuildRootLabel(list, ViewKey(kViewByModified)), u"02       (0)");
  // A key below the view keys labels a volume root, here the FAT32 volume in slot 3 with its one
  // file.
  EXPECT_EQ(BuildRootLabel(list, 3), u"00  FAT32  (1 )");
  EXPECT_EQ(ItemText(*list.GetFileRecord(ViewKey(kViewByType), 46, false)),
            FileTypeById(46)->description + u"     (1 )");
  // Record 6 is the first record added after root 5, and a file's item text is just its name.
  EXPECT_EQ(ItemText(*list.GetFileRecord(3, 6, false)), u"a.jpg");
  // Sizes are rounded to the nearest KB, with a remainder of 500 bytes rounding up, and any
  // nonzero size under 1 KB shows as 1 KB. The number is right-aligned in seven columns.
  const std::pair<u64, const char*> sizes[] = {
      {0, "      0 KB"},          {1, "      1 KB"},          {1023, "      1 KB"},     {1024, "      1 KB"},
      {1024 + 499, "      1 KB"}, {1024 + 500, "      2 KB"}, {10u << 20, "  10240 KB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(SizeColumnText(bytes), text) << bytes;
}

TEST_F(ViewsTest, SortingByEachColumn) {
  PartInfo volume = NewVolume();
  // The raw times 10, 20 and 30 only need to order the files, so they are not real dates.
  const u32 b = AddDatedFile(volume, kRootId, u"b.txt", 300, 30, 10);
  const u32 a = AddDatedFile(volume, kRootId, u"A.txt", 100, 10, 30);
  const u32 c = AddDatedFile(volume, kRootId, u"c.txt", 100, 20, 20);
  const u32 folder = AddFolder(volume, kRootId, u"z");
  AddDatedFile(volume, folder, u"in.txt", 1, 1, 1);
  ASSERT_TRUE(FinishFileTree(volume, list, false));
  const std::vector<u32> start{b, a, c, folder};
  FileListOrder order;
  struct Case {
    SortColumn column;
    std::vector<u32> expected;
  };
  // Names compare without case, so "A.txt" sorts before "b.txt". The folder is expected first.
  const Case cases[] = {
      {SortColumn::kName, {folder, a, b, c}},
      {SortColumn::kSize, {folder, a, c, b}},  // equal sizes keep their order
      {SortColumn::kCreated, {folder, a, c, b}},
      {SortColumn::kModified, {folder, b, c, a}},
  };
  for (const Case& test : cases) {
    std::vector<u32> ids = start;
    // Clicking a column other than the last one clicked always starts ascending, so every case in
    // the loop gets true.
    const bool ascending = order.Click(test.column);
    EXPECT_TRUE(ascending);
    SortFileList(list, 3, ids, test.column, ascending);
    if (test.column != SortColumn::kName) {
      // The folder's size and times are its own; only the files' order is fixed here.
      std::erase(ids, folder);
      std::vector<u32> files = test.expected;
      std::erase(files, folder);
      EXPECT_EQ(ids, files) << static_cast<int>(test.column);
    } else {
      EXPECT_EQ(ids, test.expected);
    }
  }
  // A second click on size sorts descending.
  std::vector<u32> ids{b, a, c};
  EXPECT_TRUE(order.Click(SortColumn::kSize));
  SortFileList(list, 3, ids, SortColumn::kSize, true);
  EXPECT_EQ(ids, (std::vector<u32>{a, c, b}));
  // A second click on the same column flips it to descending, and a third flips it back to
  // ascending.
  EXPECT_FALSE(order.Click(SortColumn::kSize));
  SortFileList(list, 3, ids, SortColumn::kSize, false);
  EXPECT_EQ(ids[0], b);
  EXPECT_TRUE(order.Click(SortColumn::kSize));
  // Name comparison ignores case, and a name that is a prefix of another sorts first.
  EXPECT_LT(CompareNames(u"abc", u"ABD"), 0);
  EXPECT_EQ(CompareNames(u"Abc", u"aBC"), 0);
  EXPECT_LT(CompareNames(u"ab", u"abc"), 0);
}

TEST_F(ViewsTest, SearchConditions) {
  PartInfo volume = NewVolume();
  const u32 docs = AddFolder(volume, kRootId, u"Docs");
  const PackedTime jan = MakePackedTime(2020, 1, 10, 12, 0, 0);
  const PackedTime jun = MakePackedTime(2020, 6, 10, 12, 0, 0);
  const u32 both = AddDatedFile(volume, docs, u"xxABCdef.txt", 4096, jan, jun);
  const u32 one = AddDatedFile(volume, docs, u"xxABC.txt", 2048, jun, jun);
  const u32 undated = AddDatedFile(volume, kRootId, u"abcdef.jpg", 100 * 1024, 0, 0);
  ASSERT_TRUE(FinishFileTree(volume, list, false));
  PartInfo& listed = *list.Slot(3);

  struct Case {
    const char* what;
    FileFilter filter;
    std::vector<u32> matches;
  };
  FileFilter keywords;
  // Keywords are split at ';' and must all appear in the name, ignoring case; "xxABC.txt" has no
  // "def" and fails.
  keywords.keywordText = u"abc;DEF";
  FileFilter pattern;
  pattern.namePatterns = {u"*.TXT"};
  FileFilter sizes;
  // The size bounds are in KB: 4096 bytes passes, while 2048 bytes and 100 KB fall outside 3 to
  // 99.
  sizes.minSizeKb = 3;
  sizes.maxSizeKb = 99;
  FileFilter created;
  created.created = {MakePackedTime(2020, 1, 1, 0, 0, 0), MakePackedTime(2020, 1, 31, 23, 59, 59)};
  FileFilter modifiedBefore;
  // A zero lower bound leaves the range open below; the June files fail, and the undated file
  // passes.
  modifiedBefore.modified = {0, MakePackedTime(2020, 5, 1, 0, 0, 0)};
  FileFilter combined = keywords;
  combined.namePatterns = {u"*.jpg"};
  // Setting both keywords and a pattern joins them with AND, so only the .jpg file that also has
  // both keywords matches.
  const Case cases[] = {
      {"keywords", keywords, {both, undated}}, {"pattern", pattern, {both, one}}, {"sizes", sizes, {both}},
      {"created", created, {both, undated}},  // unknown creation time passes both ranges
      {"modified", modifiedBefore, {undated}}, {"and", combined, {undated}},
  };
  for (Case test : cases) {
    // Keyword text must be parsed before the filter is applied.
    ParseFilterKeywords(test.filter);
    const bool any = ApplyFilter(list, test.filter);
    EXPECT_EQ(any, !test.matches.empty()) << test.what;
    std::vector<u32> matched;
    for (const u32 id : {both, one, undated}) {
      // A match is stored as kFlagFilterMatch on the volume's own records, so each case reads the
      // flags back.
      if (GetFileRecordRaw(listed, id, false)->flags & kFlagFilterMatch) matched.push_back(id);
    }
    EXPECT_EQ(matched, test.matches) << test.what;
    // A folder gets the match flag when any file below it matches. The undated file sits at the
    // root, outside Docs, so it is dropped before the check.
    const bool docsMatch = GetFileRecordRaw(listed, docs, false)->flags & kFlagFilterMatch;
    std::erase(matched, undated);
    EXPECT_EQ(docsMatch, !matched.empty()) << test.what;
  }
  FileFilter none;
  none.keywordText = u"nothing";
  ParseFilterKeywords(none);
  // When nothing matches, ApplyFilter returns false and the root folder is left unmarked.
  EXPECT_FALSE(ApplyFilter(list, none));
  EXPECT_EQ(GetFileRecordRaw(listed, kRootId, false)->flags & kFlagFilterMatch, 0);

  // Patterns match without case and support *, ?, ranges and negated ranges. An empty pattern
  // matches nothing, and an unclosed '[' is taken literally.
  const std::tuple<const char16_t*, const char16_t*, bool> patterns[] = {{u"IMG_0001.JPG", u"img_*.jpg", true},
                                                                         {u"a.jpg", u"*.JPEG", false},
                                                                         {u"report.pdf", u"re?ort.*", true},
                                                                         {u"b.txt", u"[a-c].txt", true},
                                                                         {u"d.txt", u"[!a-c].txt", true},
                                                                         {u"ab", u"*a*b*", true},
                                                                         {u"x", u"", false},
                                                                         {u"[x", u"[x", true}};
  for (const auto& [name, glob, expected] : patterns) {
    EXPECT_EQ(NameMatchesPattern(name, glob), expected) << static_cast<int>(std::u16string_view(glob).size());
  }
}

class KeepRuleTest : public testing::ConfigFolderTest {};

TEST_F(KeepRuleTest, ShowAllFileEditionAndVideoMode) {
  BuildFileTypeCatalogue();
  FoundFileInfo video = Record(6, 5, u"a.mp4", kLiveFile);
  video.typeId = 72;
  FoundFileInfo photo = Record(7, 5, u"a.jpg", kLiveFile);
  photo.typeId = 46;
  struct Case {
    const char* showAll;
    const char* key;
    int videoMode;
    bool keepPhoto;
  };
  // Photo results by case: ShowAllFile 1 keeps it. With ShowAllFile 0, key 101 keeps it in video
  // mode 0 but not in mode 2, keys 105 and 206 drop it, and key 107 keeps it.
  const Case cases[] = {
      {"1", "105", 1, true},  {"0", "101", 0, true},  {"0", "101", 2, false},
      {"0", "105", 0, false}, {"0", "206", 0, false}, {"0", "107", 0, true},
  };
  for (const Case& c : cases) {
    // The config is cleared before each case, so one case's keys do not carry into the next.
    ResetConfigForTesting();
    std::string config = "Pavrel/VerCfg.txt";
    WriteConfig(testing::BaseDat("Pavrel", "Standard", "EN"),
                {testing::TextFile(config, std::string("Default-Key: ") + c.key +
                                               "\nDefault-ShowAllFile: " + c.showAll + "\nDefault-LocalName: x\n"),
                 testing::TextFile("Lang/EN.txt", "Scan: Scan\n")});
    std::string error;
    ASSERT_TRUE(InitSoftCfg(error)) << error;
    SetVideoSubMode(c.videoMode);
    EXPECT_EQ(KeepFoundFile(photo), c.keepPhoto) << c.showAll << " " << c.key << " " << c.videoMode;
    // The video file is kept in every case.
    EXPECT_TRUE(KeepFoundFile(video));
  }
  // The video mode is set back to 0 so later tests start in that mode.
  SetVideoSubMode(0);
}

}  // namespace
}  // namespace solvane
