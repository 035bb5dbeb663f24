// The views and the search on a FAT32 volume made by mtools whose files carry
// times set before copying, against the script's manifest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

// clang-format off
#include "catalogue/views.h"
// clang-format on
#include "base/scanstate.h"
#include "base/text.h"
#include "catalogue/filefilter.h"
#include "cli/listing.h"
#include "cli/run_command.h"
#include "filetypes/filetypes.h"
#include "fixtures/fixture_paths.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "storage/devhandle.h"

namespace solvane {
namespace {

// One manifest file with what the views and the search should make of it; year, month and day stay
// 0 when the manifest gives no time line for the path, and ExpectedDay then puts it in no date
// folder.
struct Expected {
  std::string path;
  bool deleted = false;
  u64 size = 0;
  u32 type = 0;  // 0: no type folder
  int year = 0, month = 0, day = 0;
};

// Type folders by extension, as the catalogue files them (Word and Excel
// under their group folders).
u32 TypeOfExtension(std::string ext) {
  // Lower-cases first, so "JPG" and "jpg" find the same type; an extension missing from the table
  // gives 0, meaning no type folder.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, u32> types{{"jpg", 46},  {"pdf", 40},  {"txt", 161},
                                                {"doc", 172}, {"xls", 173}, {"mp4", 72}};
  const auto it = types.find(ext);
  return it == types.end() ? 0 : it->second;
}

// Merges the manifest's file entries with its "time" lines into one Expected per path; keying by
// path returns the files sorted by path, and a path listed twice yields a single entry.
std::vector<Expected> ReadExpected(const std::string& name) {
  std::map<std::string, Expected> files;
  for (const auto& file : fixtures::ReadManifest(name).files) {
    Expected& e = files[file.path];
    e.path = file.path;
    e.deleted = file.deleted;
    e.size = file.size;
    const std::size_t dot = file.path.rfind('.');
    // The extension is what follows the last dot, so "a.tar.gz" is looked up as "gz" and a name
    // without a dot gets type 0.
    e.type = dot == std::string::npos ? 0 : TypeOfExtension(file.path.substr(dot + 1));
  }
  std::ifstream in(fixtures::FixtureManifestPath(name));
  std::string line;
  while (std::getline(in, line)) {
    // Only lines of the form "time<TAB>path<TAB>date" are read here; every other manifest line is
    // skipped.
    if (line.rfind("time\t", 0) != 0) continue;
    const std::size_t tab = line.find('\t', 5);
    const std::string path = line.substr(5, tab - 5);
    // at() throws for a time line whose path has no file entry, so such a manifest stops the test
    // instead of adding a file.
    Expected& e = files.at(path);
    // Reads only the date part "Y-M-D"; the time of day after it is ignored, and fields that fail
    // to parse stay 0.
    std::sscanf(line.c_str() + tab + 1, "%d-%d-%d", &e.year, &e.month, &e.day);
  }
  std::vector<Expected> out;
  for (auto& [path, e] : files) out.push_back(e);
  return out;
}

// Each year holds 12 slots of 31 days, whatever the month's length: 2019-05-18 gives kFirstDayId +
// 31*(12*39 + 4) + 17 = kFirstDayId + 14649. Years outside 1980..2039 return 0, the "not in a date
// view" value.
u32 ExpectedDay(const Expected& e) {
  if (e.year < 1980 || e.year > 2039) return 0;
  return kFirstDayId + 31 * (12 * static_cast<u32>(e.year - 1980) + static_cast<u32>(e.month - 1)) +
         static_cast<u32>(e.day - 1);
}

// A path, with the first letter of the name dropped for a deleted file: its
// FAT entry has lost it.
std::string MatchKey(const std::string& path, bool deleted) {
  if (!deleted) return path;
  std::string key = path;
  const std::size_t slash = key.rfind('/');
  // "/Photos/a.jpg" deleted becomes "/Photos/.jpg"; a path ending in '/' or with no slash is
  // returned unchanged.
  if (slash != std::string::npos && slash + 1 < key.size()) key.erase(slash + 1, 1);
  return key;
}

class ViewsFixtureTest : public ::testing::Test {
 protected:
  // Type lookup and the view hooks are set up before the list is reset and the carved volume is
  // added, so the views exist when volumes arrive.
  void SetUp() override {
    BuildFileTypeCatalogue();
    cli::InstallTypeLookup();
    ViewHooks hooks = MakeViewHooks();
    hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
    list.SetViewHooks(std::move(hooks));
    list.ResetVolumeList();
    PartInfo carved;
    PrepareCarvedVolume(carved);
    list.AddVolume(carved, false);
  }
  // Lists the image's volume into slot 4; record ids by MatchKey.
  void ListImage(const std::string& image) {
    cli::SourceVolumes found;
    int exitCode = 0;
    ASSERT_TRUE(cli::FindSourceVolumes(image, found, exitCode));
    ASSERT_EQ(found.volumes.size(), 1u);
    PartInfo volume = found.volumes[0];
    // Replaces any file table that came with the found volume, so the walk fills an empty one.
    volume.FileTable = std::make_shared<FoundFileTable>();
    // The volume's own listing, as ParseVolume does it when the variant
    // parses file systems (the configuration is not loaded here).
    ScanStateCell state{kScanRunning};
    DevHandle dev;
    ASSERT_TRUE(OpenPartDev(volume, dev));
    const bool walked = ListFatVolume(state, dev, volume);
    CloseDev(dev);
    ASSERT_TRUE(walked);
    ASSERT_TRUE(FinishFileTree(volume, list, false));
    // The test expects the listed image to become the fifth slot, index 4, after the carved volume
    // added in SetUp.
    ASSERT_EQ(list.SlotCount(), 5u);
    const PartInfo& listed = *list.Slot(4);
    // Record ids run from 1 to nextId-1; missing records and folders are skipped, and a record
    // without kFlagInUse is keyed as deleted so it meets the manifest key built by MatchKey.
    for (u32 id = 1; id < listed.FileTable->nextId; ++id) {
      const FoundFileInfo* record = GetFileRecordRaw(listed, id, false);
      if (record && record->IsFile())
        ids[MatchKey(cli::RecordPath(listed, id), (record->flags & kFlagInUse) == 0)] = id;
    }
  }
  // record id -> folder node, for the file nodes of a view.
  std::map<u32, u32> FileNodes(u32 view) {
    std::map<u32, u32> nodes;
    const ViewTable& table = *list.View(view);
    for (u32 id = 1; id < table.nextId; ++id) {
      const VirtualNode* node = table.GetNode(id);
      if (node && node->volumeSlot == 4 && table.GetNode(node->parentId)) nodes[node->recordId] = node->parentId;
    }
    return nodes;
  }

  VolumeList list;
  std::map<std::string, u32> ids;
};

TEST_F(ViewsFixtureTest, EachViewHoldsTheFilesPutIn) {
  SOLVANE_FIXTURE_IMAGE(image, "views_dates");
  const std::vector<Expected> files = ReadExpected("views_dates");
  // The image is built with 11 files; a different count means the manifest and the test disagree.
  ASSERT_EQ(files.size(), 11u);
  ListImage(image);

  std::map<u32, u32> wantType, wantDay;
  std::map<u32, u32> typeCounts, dayCounts, yearCounts;
  for (const Expected& e : files) {
    ASSERT_TRUE(ids.count(MatchKey(e.path, e.deleted))) << e.path << " not listed";
    const u32 id = ids[MatchKey(e.path, e.deleted)];
    if (e.type) {
      wantType[id] = e.type;
      ++typeCounts[e.type];
    }
    // A file with no usable date (ExpectedDay 0) is counted in no date view, while it may still
    // have a type folder.
    if (const u32 day = ExpectedDay(e)) {
      wantDay[id] = day;
      ++dayCounts[day];
      ++yearCounts[static_cast<u32>(e.year)];
    }
  }
  // The parent of each file node must be the type id itself, so the type folder's node id equals
  // the type number.
  EXPECT_EQ(FileNodes(kViewByType), wantType);
  // mcopy -m writes the file's time as creation and modification time.
  EXPECT_EQ(FileNodes(kViewByCreated), wantDay);
  EXPECT_EQ(FileNodes(kViewByModified), wantDay);

  // Folder counts and the roots' totals.
  const u32 typeKey = ViewKey(kViewByType);
  for (const auto& [type, count] : typeCounts) {
    // In the type view a folder's record id is the type number; its fileCount must equal the
    // manifest files of that type.
    const FoundFileInfo* folder = list.GetFileRecord(typeKey, type, false);
    ASSERT_NE(folder, nullptr) << type;
    EXPECT_EQ(folder->fileCount, count) << type;
    std::vector<u32> path;
    ASSERT_TRUE(list.GetPathIds(typeKey, type, path));
    // Path ids run upward: the type folder, its class folder from the type catalogue, then the
    // root.
    EXPECT_EQ(path, (std::vector<u32>{type, FileTypeById(type)->classId, kRootId}));
  }
  EXPECT_EQ(list.View(kViewByType)->fileTotal, wantType.size());
  for (const u32 view : {kViewByCreated, kViewByModified}) {
    const u32 key = ViewKey(view);
    EXPECT_EQ(list.View(view)->fileTotal, wantDay.size());
    std::vector<u32> years;
    // Year folders under the root carry the year as their id; yearCounts is a std::map, so its
    // keys come out ascending and the comparison checks calendar order.
    ASSERT_TRUE(list.ListChildren(key, kRootId, false, years));
    std::vector<u32> wantYears;
    for (const auto& [year, count] : yearCounts) wantYears.push_back(year);
    EXPECT_EQ(years, wantYears) << "years in calendar order";
    for (const auto& [year, count] : yearCounts) EXPECT_EQ(list.GetFileRecord(key, year, false)->fileCount, count);
    // Day folders are looked up by the same id that ExpectedDay computes.
    for (const auto& [day, count] : dayCounts) EXPECT_EQ(list.GetFileRecord(key, day, false)->fileCount, count);
  }
}

TEST_F(ViewsFixtureTest, SearchAgreesWithTheManifest) {
  SOLVANE_FIXTURE_IMAGE(image, "views_dates");
  const std::vector<Expected> files = ReadExpected("views_dates");
  ListImage(image);
  const PartInfo& listed = *list.Slot(4);

  struct Case {
    const char* what;
    FileFilter filter;
    std::function<bool(const Expected&)> want;
  };
  const auto nameOf = [](const Expected& e) { return e.path.substr(e.path.rfind('/') + 1); };
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Packs a date as yyyymmdd, e.g. 2019-05-18 is 20190518, so integer comparison orders dates.
  const auto dayNumber = [](int y, int m, int d) { return y * 10000 + m * 100 + d; };
  std::vector<Case> cases;
  {
    FileFilter f;
    f.namePatterns = {u"*.JPG"};
    f.minSizeKb = 2;
    f.maxSizeKb = 50;
    cases.push_back({"jpg 2-50 KiB", f, [&](const Expected& e) {
                       const std::string n = lower(nameOf(e));
                       // Sizes are compared in whole KiB by integer division: 2047 bytes counts as
                       // 1 KiB and fails the minimum of 2, while 52223 bytes counts as 50 and
                       // passes the maximum.
                       return n.size() > 4 && n.substr(n.size() - 4) == ".jpg" && e.size / 1024 >= 2 &&
                              e.size / 1024 <= 50;
                     }});
  }
  {
    FileFilter f;
    f.modified.from = MakePackedTime(2019, 5, 18, 0, 0, 0);
    // The upper bound is 23:59:59 so the whole last day is inside, which lets the expectation
    // compare dates alone.
    f.modified.to = MakePackedTime(2022, 12, 31, 23, 59, 59);
    cases.push_back({"modified 2019-05-18..2022", f, [&](const Expected& e) {
                       const int day = dayNumber(e.year, e.month, e.day);
                       return day >= 20190518 && day <= 20221231;
                     }});
  }
  {
    FileFilter f;
    f.created.to = MakePackedTime(2019, 12, 31, 23, 59, 59);
    f.keywordText.assign(1, u'o');
    ParseFilterKeywords(f);
    cases.push_back({"created in 2019 or before, an o in the name", f, [&](const Expected& e) {
                       return e.year <= 2019 && lower(nameOf(e)).find('o') != std::string::npos;
                     }});
  }
  for (const Case& test : cases) {
    // Each case applies its filter to the whole list again, and the match is read back from each
    // record's kFlagFilterMatch bit.
    ApplyFilter(list, test.filter);
    for (const Expected& e : files) {
      if (e.deleted) continue;  // its name lost its first letter
      // Records are found through the MatchKey ids that ListImage collected.
      const FoundFileInfo* record = GetFileRecordRaw(listed, ids[MatchKey(e.path, e.deleted)], false);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ((record->flags & kFlagFilterMatch) != 0, test.want(e)) << test.what << ": " << e.path;
    }
  }
}

// Parses output holding one JSON object per line; blank lines are skipped, and a malformed line
// throws from nlohmann::json::parse.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

clitest::CommandResult Solvane(std::vector<std::string> args) {
  // The program runs under coreutils timeout, so a run that hangs is killed after 120 seconds and
  // the test fails instead of blocking.
  args.insert(args.begin(), {"timeout", "120", SOLVANE_CLI_PATH});
  return clitest::RunCommand(args);
}

// Through the program: each view groups the files as the manifest does, and
// the search options select what a filter over the manifest selects.
TEST(ViewsCommandLine, ListByViewAndSearch) {
  SOLVANE_FIXTURE_IMAGE(image, "views_dates");
  const std::vector<Expected> files = ReadExpected("views_dates");
  std::map<std::string, const Expected*> byKey;
  // Pointers into files stay valid because the vector is not changed after this.
  for (const Expected& e : files) byKey[MatchKey(e.path, e.deleted)] = &e;

  struct ViewCase {
    const char* by;
    // Type groups are named by type id and date groups by ExpectedDay's id.
    std::function<std::string(const Expected&)> group;  // empty: not in the view
  };
  const ViewCase views[] = {
      {"type", [](const Expected& e) { return e.type ? std::to_string(e.type) : std::string(); }},
      {"created", [](const Expected& e) { return ExpectedDay(e) ? std::to_string(ExpectedDay(e)) : std::string(); }},
      {"modified", [](const Expected& e) { return ExpectedDay(e) ? std::to_string(ExpectedDay(e)) : std::string(); }},
  };
  for (const ViewCase& v : views) {
    const auto r = Solvane({"list", image, "--by", v.by, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Files of one expected group share one view path, and different groups differ.
    std::map<std::string, std::set<std::string>> viewsOfGroup;
    std::set<std::string> listed;
    for (const auto& j : JsonLines(r.out)) {
      // The printed path is keyed the same way as the manifest's, so a deleted name's lost first
      // letter drops out on both sides.
      const std::string key = MatchKey(j.at("path").get<std::string>(), j.at("deleted").get<bool>());
      ASSERT_TRUE(byKey.count(key)) << key;
      const std::string group = v.group(*byKey[key]);
      EXPECT_FALSE(group.empty()) << v.by << ": " << key << " should not be in the view";
      viewsOfGroup[group].insert(j.at("view").get<std::string>());
      listed.insert(key);
    }
    std::set<std::string> want;
    std::set<std::string> allViews;
    for (const Expected& e : files) {
      if (!v.group(e).empty()) want.insert(MatchKey(e.path, e.deleted));
    }
    EXPECT_EQ(listed, want) << v.by;
    for (const auto& [group, paths] : viewsOfGroup) {
      // Each group must map to exactly one view path; the size check after the loop then shows no
      // two groups share a path.
      EXPECT_EQ(paths.size(), 1u) << v.by << " group " << group;
      allViews.insert(paths.begin(), paths.end());
    }
    EXPECT_EQ(allViews.size(), viewsOfGroup.size()) << v.by;
    for (const std::string& path : allViews) {
      // Type view paths have two levels ("/<class>/<type>"), date view paths three.
      EXPECT_EQ(std::count(path.begin(), path.end(), '/'), std::string(v.by) == "type" ? 2 : 3) << path;
    }
  }

  // The text tree: the root line, then folders with their counts.
  const auto text = Solvane({"list", image, "--by", "modified"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The text tree must begin with the root line's "02  " prefix.
  EXPECT_EQ(text.out.rfind("02  ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("  /Photos/a.jpg  (volume 1)"), std::string::npos) << text.out;

  // Search: the name pattern, sizes and dates against the manifest.
  struct SearchCase {
    std::vector<std::string> options;
    std::function<bool(const Expected&)> want;
  };
  const auto name = [](const Expected& e) {
    std::string n = e.path.substr(e.path.rfind('/') + 1);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  };
  const auto day = [](const Expected& e) { return e.year * 10000 + e.month * 100 + e.day; };
  const SearchCase searches[] = {
      {{"--name", "*.JPG", "--min-size", "2"},
       [&](const Expected& e) { return name(e).ends_with(".jpg") && e.size / 1024 >= 2; }},
      {{"--max-size", "9"}, [&](const Expected& e) { return e.size / 1024 <= 9; }},
      {{"--modified-after", "2019-05-18", "--modified-before", "2021-12-31"},
       [&](const Expected& e) { return day(e) >= 20190518 && day(e) <= 20211231; }},
      {{"--created-before", "2019-05-17", "--name", "*.mp4", "--name", "*.jpg"},
       [&](const Expected& e) {
         // Repeating --name selects files matching either pattern, hence the "or" in the
         // expectation.
         return day(e) <= 20190517 && (name(e).ends_with(".mp4") || name(e).ends_with(".jpg"));
       }},
  };
  for (const SearchCase& c : searches) {
    std::vector<std::string> args{"list", image, "--json", "--live"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = Solvane(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> listed, want;
    for (const auto& j : JsonLines(r.out)) {
      // Every printed line must be a file; folders of a search result are not printed.
      EXPECT_FALSE(j.at("dir").get<bool>()) << "a search prints files only";
      listed.insert(j.at("path").get<std::string>());
    }
    for (const Expected& e : files) {
      // Deleted files are left out of the expectation because their names lost the first letter
      // and cannot match by name.
      if (!e.deleted && c.want(e)) want.insert(e.path);
    }
    EXPECT_EQ(listed, want) << c.options[0];
  }

  // Sorting by size within each folder.
  const auto sorted = Solvane({"list", image, "--json", "--live", "--sort", "size", "--path", "/Photos/*"});
  ASSERT_EQ(sorted.exitCode, 0) << sorted.err;
  std::vector<std::string> photos;
  for (const auto& j : JsonLines(sorted.out)) photos.push_back(j.at("path").get<std::string>());
  // Ascending by size: b.jpg 2048 bytes, a.jpg 40960, C.JPG 70000, as the recovered sizes below
  // confirm.
  EXPECT_EQ(photos, (std::vector<std::string>{"/Photos/b.jpg", "/Photos/a.jpg", "/Photos/C.JPG"}));

  const auto bad = Solvane({"list", image, "--min-size", "lots"});
  // A size that is not a number must end with an exit code above 100, not with a listing.
  EXPECT_GT(bad.exitCode, 100) << bad.err;
}

// recover --by writes the selected files into the folders of the view.
TEST(ViewsCommandLine, RecoverByType) {
  SOLVANE_FIXTURE_IMAGE(image, "views_dates");
  namespace fs = std::filesystem;
  // The process id in the folder name keeps parallel runs apart; remove_all first clears anything
  // left by an earlier run.
  const fs::path out = fs::temp_directory_path() / ("solvane-views-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  const auto r = Solvane({"recover", image, "--to", out.string(), "--by", "type", "--name", "*.jpg", "--live"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::map<std::string, u64> sizes;
  std::set<fs::path> folders;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    sizes[entry.path().filename().string()] = entry.file_size();
    folders.insert(entry.path().parent_path());
  }
  // C.JPG is expected from the pattern "*.jpg", so name matching ignores case.
  const std::map<std::string, u64> want{{"a.jpg", 40960}, {"b.jpg", 2048}, {"C.JPG", 70000}};
  EXPECT_EQ(sizes, want);
  ASSERT_EQ(folders.size(), 1u) << "one type folder";
  // .../<view>/<class>/<type>/
  const auto listed = Solvane({"list", image, "--by", "type", "--json", "--path", "/Photos/a.jpg"});
  const std::vector<nlohmann::json> lines = JsonLines(listed.out);
  ASSERT_EQ(lines.size(), 1u) << listed.out << listed.err;
  const std::string view = lines[0].at("view").get<std::string>();  // "/<class>/<type>"
  const std::string folder = folders.begin()->string();
  // The recovered type folder must end with the view path that list --by type prints for a file of
  // that type.
  EXPECT_TRUE(folder.ends_with(view)) << folder << " for " << view;
  fs::remove_all(out);
}

}  // namespace
}  // namespace solvane
