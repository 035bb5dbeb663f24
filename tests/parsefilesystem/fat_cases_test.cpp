// FAT cases where a listing loses folders and files, on a volume made by
// mkfs.fat and mtools (fat_tree_cases): a deleted tree of several clusters a
// folder, a moved folder, entries no system writes, and cluster chains that
// end early or run around a live file. Compared with The Sleuth Kit where it
// reads them, else with what the tools put on the volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

using fixtures::ReadManifest;

std::string Sha256Of(const std::string& bytes) {
  const std::string tmp = fixtures::FixtureDir() + "/.fat_cases_test." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const clitest::CommandResult r = clitest::RunCommand({"sha256sum", tmp});
  std::filesystem::remove(tmp);
  return r.out.substr(0, 64);
}

clitest::CommandResult Cat(const std::string& image, const std::string& path) {
  return clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image, "--path", path});
}

TEST(FatTreeCases, EveryEntryFlsListsIsListedAlike) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  SOLVANE_REQUIRE_TOOL("fls");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const FlsListing fls = RunFls(image);
  ASSERT_TRUE(fls.ok);
  EXPECT_GE(fls.entries.size(), 25u);
  for (const std::string& m : MissingFromOurs(run, fls)) ADD_FAILURE() << "fls lists " << m;
}

// fls reads a deleted folder as far as its first cluster; the tree's folders
// span up to 24 clusters in a row, and every entry of them is listed.
TEST(FatTreeCases, DeletedTreeOfTwoHundredEntriesIsListedWhole) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::size_t treeFiles = 0;
  for (const fixtures::ManifestFile& f : ReadManifest("fat_tree_cases").files) {
    if (!f.path.starts_with("/Tree/")) continue;
    ++treeFiles;
    const auto it = run.byPath.find(f.path);
    ASSERT_NE(it, run.byPath.end()) << "missing " << f.path;
    EXPECT_TRUE(it->second.deleted) << f.path;
    EXPECT_EQ(it->second.size, f.size) << f.path;
  }
  EXPECT_EQ(treeFiles, 197u);
  for (const char* dir : {"/Tree", "/Tree/Branch", "/Tree/Branch/Leaf"}) {
    const auto it = run.byPath.find(dir);
    ASSERT_NE(it, run.byPath.end()) << dir;
    EXPECT_TRUE(it->second.dir && it->second.deleted) << dir;
  }
  std::size_t listedBelowTree = 0;
  for (const ListedFile& f : run.files) listedBelowTree += f.path.starts_with("/Tree/") ? 1 : 0;
  EXPECT_EQ(listedBelowTree, 199u);  // 197 files and two folders: nothing read twice

  // The deleted files' data comes back as it was put in (the files lie after
  // all the folders, one after the other).
  for (const char* path : {"/Tree/Trunk file 096 of the tree.txt", "/Tree/Branch/Leaf/Leaf file 041 of the tree.txt"}) {
    const clitest::CommandResult cat = Cat(image, path);
    ASSERT_EQ(cat.exitCode, 0) << path << ": " << cat.err;
    for (const fixtures::ManifestFile& f : ReadManifest("fat_tree_cases").files) {
      if (f.path == path) {
        EXPECT_EQ(Sha256Of(cat.out), f.sha256) << path;
      }
    }
  }
}

// mmove leaves the folder's old entry deleted, naming the same clusters as
// the new one: the files belong to the live folder; the old one is empty.
TEST(FatTreeCases, MovedFolderKeepsItsFilesUnderItsLiveEntry) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto moved = run.byPath.find("/New/Moved/moved file.txt");
  ASSERT_NE(moved, run.byPath.end());
  EXPECT_FALSE(moved->second.deleted);
  const auto old = run.byPath.find("/Old/Moved");
  ASSERT_NE(old, run.byPath.end());
  EXPECT_TRUE(old->second.deleted);
  for (const ListedFile& f : run.files) EXPECT_FALSE(f.path.starts_with("/Old/Moved/")) << f.path;
}

// One entry with a ':' in its 8.3 name and one dated month 13, in a folder and
// in the FAT32 root: the first is no file, the second keeps its place with
// its date unknown; nothing around them is lost.
TEST(FatTreeCases, BadEntriesHideNeitherTheirFolderNorTheRootsRest) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const std::string p : {"/Bad/FILE1.TXT", "/Bad/FILE2.TXT", "/Bad/FILE4.TXT", "/Bad/FILE5.TXT", "/Bad/FILE8.TXT",
                              "/ROOT1.TXT", "/ROOT4.TXT", "/ROOT5.TXT", "/ROOT6.TXT", "/SHORTCH.BIN", "/KEEP.BIN"}) {
    EXPECT_TRUE(run.byPath.contains(p)) << p;
  }
  EXPECT_EQ(run.byPath.at("/Bad/FILE5.TXT").modified, "");
  for (const ListedFile& f : run.files) EXPECT_EQ(f.path.find(':'), std::string::npos) << f.path;
}

// A live file whose chain ends after 2 of its 6 clusters stops there (the
// clusters after it belong to other files); a deleted file passes over the
// clusters the FAT gives to a live one. Both as icat reads them.
TEST(FatTreeCases, ChainsStopWhereTheyStopAndDeletedFilesPassOverLiveClusters) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  const clitest::CommandResult shortChain = Cat(image, "/SHORTCH.BIN");
  EXPECT_EQ(shortChain.exitCode, 1);
  EXPECT_EQ(shortChain.out.size(), 1024u);
  EXPECT_NE(shortChain.err.find("ends before its size"), std::string::npos) << shortChain.err;
  const clitest::CommandResult frag = Cat(image, "/!RAG.BIN");
  ASSERT_EQ(frag.exitCode, 0) << frag.err;
  for (const fixtures::ManifestFile& f : ReadManifest("fat_tree_cases").files) {
    if (f.path == "/FRAG.BIN") {
      EXPECT_EQ(Sha256Of(frag.out), f.sha256);
    }
  }
  if (fixtures::HaveTool("icat") && fixtures::HaveTool("ifind")) {
    const clitest::CommandResult inode = clitest::RunCommand({"ifind", "-n", "SHORTCH.BIN", image});
    ASSERT_EQ(inode.exitCode, 0);
    const std::string n = inode.out.substr(0, inode.out.find('\n'));
    EXPECT_EQ(clitest::RunCommand({"icat", image, n}).out, shortChain.out);
  }
}

// What lies past a chain that ends early is treated as unreadable: each
// --on-read-error choice applies to it, and the file is reported incomplete.
TEST(FatTreeCases, RecoverOfAChainCutShortFollowsTheReadErrorChoice) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_tree_cases");
  namespace fs = std::filesystem;
  const std::string head = Cat(image, "/SHORTCH.BIN").out;
  ASSERT_EQ(head.size(), 1024u);
  const struct {
    const char* choice;
    std::string expected;
  } cases[] = {
      {"keep", head},
      {"empty", ""},
      {"zeros", head + std::string(2048, '\0')},
  };
  for (const auto& c : cases) {
    const fs::path to = fs::path(fixtures::FixtureDir()) / (".fat_cases_recover." + std::to_string(::getpid()));
    fs::remove_all(to);
    fs::create_directories(to);
    const clitest::CommandResult r = clitest::RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", to.string(),
                                                          "--path", "/SHORTCH.BIN", "--on-read-error", c.choice});
    EXPECT_EQ(r.exitCode, 1) << c.choice;
    EXPECT_NE(r.err.find("ends before its size"), std::string::npos) << c.choice << ": " << r.err;
    std::string got;
    std::size_t found = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(to)) {
      if (e.is_regular_file() && e.path().filename() == "SHORTCH.BIN") {
        ++found;
        std::ifstream in(e.path(), std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
      }
    }
    EXPECT_EQ(found, 1u) << c.choice;
    EXPECT_TRUE(got == c.expected) << c.choice << ": " << got.size() << " bytes";
    fs::remove_all(to);
  }
}

}  // namespace
}  // namespace solvane::listtest
