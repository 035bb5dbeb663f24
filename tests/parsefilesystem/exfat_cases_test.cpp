// exFAT entry sets that a listing loses, on a volume made by mkfs.exfat and
// filled through exfat-fuse (exfat_cases): a moved folder, sets that end in a
// vendor's entries, and a file whose valid data length is below its size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "parsefilesystem/list_helpers.h"

namespace solvane::listtest {
namespace {

std::string Sha256Of(const std::string& bytes) {
  const std::string tmp = fixtures::FixtureDir() + "/.exfat_cases_test." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const clitest::CommandResult r = clitest::RunCommand({"sha256sum", tmp});
  std::filesystem::remove(tmp);
  return r.out.substr(0, 64);
}

TEST(ExfatCases, ListsWhatFlsListsAndReadsWhatWasPutIn) {
  SOLVANE_FIXTURE_IMAGE(image, "exfat_cases");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  if (fixtures::HaveTool("fls")) {
    FlsListing fls = RunFls(image);
    ASSERT_TRUE(fls.ok);
    // fls shows the volume's own metadata files as files, and the moved
    // folder's file under its old deleted entry too; neither is a file of its own.
    std::erase_if(fls.entries, [](const FlsEntry& e) {
      return e.path == "/$ALLOC_BITMAP" || e.path == "/$UPCASE_TABLE" || e.path == "/Old/Moved/moved file.txt";
    });
    EXPECT_GE(fls.entries.size(), 9u);
    for (const std::string& m : MissingFromOurs(run, fls)) ADD_FAILURE() << "fls lists " << m;
  }
  // Every file with the bytes it reads as: the sets with vendor entries are
  // whole, the preallocated file has its full size with zeros past its valid
  // data length.
  const fixtures::Manifest manifest = fixtures::ReadManifest("exfat_cases");
  ASSERT_EQ(manifest.files.size(), 5u);
  for (const fixtures::ManifestFile& f : manifest.files) {
    const auto it = run.byPath.find(f.path);
    ASSERT_NE(it, run.byPath.end()) << "missing " << f.path;
    EXPECT_FALSE(it->second.deleted) << f.path;
    EXPECT_EQ(it->second.size, f.size) << f.path;
    const clitest::CommandResult cat = clitest::RunCommand({SOLVANE_CLI_PATH, "cat", image, "--path", f.path});
    ASSERT_EQ(cat.exitCode, 0) << f.path << ": " << cat.err;
    EXPECT_EQ(Sha256Of(cat.out), f.sha256) << f.path;
  }
}

// mv leaves the folder's old set deleted, naming the live folder's clusters:
// its file belongs to the live folder only.
TEST(ExfatCases, MovedFolderKeepsItsFilesUnderItsLiveEntry) {
  SOLVANE_FIXTURE_IMAGE(image, "exfat_cases");
  const ListRun run = RunList(image);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(run.byPath.contains("/New/Moved/moved file.txt"));
  EXPECT_FALSE(run.byPath.at("/New/Moved/moved file.txt").deleted);
  ASSERT_TRUE(run.byPath.contains("/Old/Moved"));
  EXPECT_TRUE(run.byPath.at("/Old/Moved").deleted);
  for (const ListedFile& f : run.files) EXPECT_FALSE(f.path.starts_with("/Old/Moved/")) << f.path;
}

// `solvane recover` writes each file byte for byte, and no folder without a
// file below it: neither the empty lost-files folder nor the moved folder's
// old deleted entry. The source is left as it was.
TEST(ExfatCases, RecoverWritesTheFilesAndNoEmptyFolder) {
  SOLVANE_FIXTURE_IMAGE(image, "exfat_cases");
  namespace fs = std::filesystem;
  const std::string before = clitest::RunCommand({"sha256sum", image}).out.substr(0, 64);
  const fs::path to = fs::path(fixtures::FixtureDir()) / (".exfat_cases_recover." + std::to_string(::getpid()));
  fs::remove_all(to);
  fs::create_directories(to);
  const clitest::CommandResult r = clitest::RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", to.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(to)) {
    if (e.is_directory()) {
      EXPECT_FALSE(fs::is_empty(e.path())) << "empty folder " << e.path();
      EXPECT_NE(e.path().filename(), "Lost files");
    } else {
      ++files;
    }
  }
  EXPECT_EQ(files, 5u);
  fs::remove_all(to);
  EXPECT_EQ(clitest::RunCommand({"sha256sum", image}).out.substr(0, 64), before);
}

}  // namespace
}  // namespace solvane::listtest
