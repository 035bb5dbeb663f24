// solvane recover on the fixture images: every file the scripts put on them
// comes back byte-identical (deleted ones too), NTFS files match what
// The Sleuth Kit's icat reads, the image is never opened for writing, and
// the target folder is checked before anything is read.
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

namespace fs = std::filesystem;

// Watches a file for anything that writes to it.
class WriteWatch {
 public:
  explicit WriteWatch(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
  }
  ~WriteWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ready() const { return fd_ >= 0; }
  // Events seen since the watch began.
  int Events() const {
    alignas(inotify_event) char buffer[4096];
    int events = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return events;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        ++events;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

class RecoverImage : public ::testing::TestWithParam<const char*> {};

TEST_P(RecoverImage, EveryFileComesBackByteIdenticalAndTheImageIsUntouched) {
  SOLVANE_FIXTURE_IMAGE(image, GetParam());
  const fixtures::Manifest manifest = fixtures::ReadManifest(GetParam());
  ASSERT_FALSE(manifest.files.empty());
  TempDir dir;
  const std::string before = Sha256OfFile(image);
  WriteWatch watch(image);
  ASSERT_TRUE(watch.Ready());
  const auto r = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(watch.Events(), 0) << "the image was written to";
  EXPECT_EQ(Sha256OfFile(image), before);
  EXPECT_NE(r.out.find("files recovered"), std::string::npos) << r.out;

  // Volume folders in partition order; the manifest's volumes likewise.
  const std::vector<fs::path> folders = VolumeFolders(dir.path());
  std::vector<std::uint64_t> starts;
  for (const auto& v : manifest.volumes) starts.push_back(v.start);
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(folders.size(), starts.size());
  int live = 0;
  int deleted = 0;
  for (const fixtures::ManifestFile& f : manifest.files) {
    const std::size_t v =
        static_cast<std::size_t>(std::find(starts.begin(), starts.end(), f.volumeStart) - starts.begin());
    ASSERT_LT(v, folders.size());
    const fs::path got = FindRecovered(folders[v], f.path);
    ASSERT_FALSE(got.empty()) << (f.deleted ? "deleted " : "live ") << f.path << " is missing";
    EXPECT_EQ(Sha256OfFile(got), f.sha256) << f.path;
    (f.deleted ? deleted : live)++;
  }
  EXPECT_GT(live, 0);
  EXPECT_GT(deleted, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecoverImage,
                         ::testing::Values("fat_listing", "exfat_listing", "ntfs_listing", "fat_sectors",
                                           "fat_relocate"));

TEST(RecoverNtfs, FilesMatchIcat) {
  SOLVANE_FIXTURE_IMAGE(image, "ntfs_listing");
  SOLVANE_REQUIRE_TOOL("icat");
  SOLVANE_REQUIRE_TOOL("fls");
  const fixtures::Manifest manifest = fixtures::ReadManifest("ntfs_listing");
  ASSERT_EQ(manifest.volumes.size(), 1u);
  const std::string offset = std::to_string(manifest.volumes[0].start);
  TempDir dir;
  const auto r = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<fs::path> folders = VolumeFolders(dir.path());
  ASSERT_EQ(folders.size(), 1u);

  // Every regular file The Sleuth Kit lists (live and deleted, system files
  // and named streams aside), read by icat through its MFT entry; of the two
  // folders of hundreds of near-alike small files, one in twenty.
  const auto listing = RunCommand({"fls", "-r", "-p", "-o", offset, image});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  int compared = 0;
  int crowdedSeen = 0;
  for (const std::string& line : SplitLines(listing.out)) {
    if (line.rfind("r/r", 0) != 0) continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    if (path.empty() || path[0] == '$' || path.find(':') != std::string::npos) continue;
    std::string meta = line.substr(0, tab);
    meta = meta.substr(meta.rfind(' ') + 1);
    const std::string inode = meta.substr(0, meta.find_first_of("(:"));
    const bool crowded = path.rfind("Many/", 0) == 0 || path.rfind("Links/", 0) == 0;
    if (crowded && crowdedSeen++ % 20 != 0) continue;
    const fs::path got = folders[0] / path;
    ASSERT_TRUE(fs::exists(got)) << path << " (" << inode << ") was not recovered";
    const auto icat = RunCommand({"icat", "-o", offset, image, inode});
    ASSERT_EQ(icat.exitCode, 0) << icat.err;
    EXPECT_EQ(Sha256OfFile(got), Sha256OfBytes(icat.out)) << path;
    ++compared;
  }
  EXPECT_GE(compared, 90);
}

TEST(RecoverCli, FiltersSelectWhatListShows) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_listing");
  // --deleted: exactly the deleted files that `list --deleted` shows.
  const auto listed = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", "1", "--deleted", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  int deletedFiles = 0;
  for (const std::string& line : SplitLines(listed.out)) {
    if (!nlohmann::json::parse(line).at("dir").get<bool>()) ++deletedFiles;
  }
  ASSERT_GT(deletedFiles, 0);
  TempDir dir;
  const auto r = RunCommand(
      {SOLVANE_CLI_PATH, "recover", image, "--volume", "1", "--deleted", "--to", dir.path().string(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string last = SplitLines(r.out).back();
  const auto summary = nlohmann::json::parse(last).at("summary");
  EXPECT_EQ(summary.at("filesRecovered").get<int>(), deletedFiles);
  EXPECT_EQ(summary.at("filesFailed").get<int>(), 0);
  int onDisk = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) onDisk += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(onDisk, deletedFiles);

  // --path by name and by path.
  TempDir photos;
  const auto p = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--volume", "1", "--path", "*.JPG", "--path",
                             "/Documents", "--to", photos.path().string()});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(photos.path())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string();
    EXPECT_TRUE(rel.ends_with(".JPG") || rel.find("/Documents/") != std::string::npos) << rel;
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names.count("IMG_0001.JPG"), 1u);
  EXPECT_EQ(names.count("Données été.txt"), 1u);
  const auto listedJpg = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", "1", "--path", "*.JPG"});
  EXPECT_NE(listedJpg.out.find("/Photos/IMG_0001.JPG"), std::string::npos);
  EXPECT_EQ(listedJpg.out.find("README.TXT"), std::string::npos);
}

TEST(RecoverCli, TheTargetIsRefusedWithItsMessage) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_listing");
  TempDir dir;
  const auto missing = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", (dir.path() / "nope").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("The chosen folder does not exist."), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));

  const auto empty = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", ""});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.err.find("Please choose a folder"), std::string::npos) << empty.err;

  // A scan with a target it would refuse stops before scanning.
  const auto scan =
      RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--to", (dir.path() / "nope").string()});
  EXPECT_EQ(scan.exitCode, 1);
  EXPECT_NE(scan.err.find("The chosen folder does not exist."), std::string::npos) << scan.err;
  EXPECT_EQ(scan.out.find("scan finished"), std::string::npos) << scan.out;

  if (!fixtures::IsRoot()) GTEST_SKIP() << "a small tmpfs needs root";
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=256k solvane-test " + small.string()).c_str()) != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  const auto full = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--to", small.string()});
  const bool untouched = fs::is_empty(small);
  (void)std::system(("umount " + small.string()).c_str());
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_NE(full.err.find("There is not enough free space"), std::string::npos) << full.err;
  EXPECT_TRUE(untouched);
}

// A deep scan of a disk whose file system was wiped, with --to: the files
// found by their content come back, each contiguous file of a type whose
// length the scan can tell byte-identical, and the image is not touched.
TEST(ScanTo, DeepScanOfAWipedVolumeRecoversTheCarvedFiles) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  // carve FIRST_LBA SIZE SHA256 EXT contiguous|fragmented /PATH
  std::vector<std::pair<std::string, std::string>> expected;  // sha, path
  std::ifstream in(fixtures::FixtureManifestPath("deepscan_mixed"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, lba, size, sha, ext, layout, path;
    if (!(words >> kind >> lba >> size >> sha >> ext >> layout >> path) || kind != "carve") continue;
    // Types whose length the scan can tell: by a size rule or by the end
    // their content marks (a sound written to a pipe states none).
    static const std::set<std::string> sized = {"jpg", "bmp", "tif",  "mp3",  "mp4",  "mov", "mkv",  "flv", "wmv",
                                                "doc", "xls", "docx", "xlsx", "zip",  "png", "gif",  "pdf", "wav",
                                                "avi", "psd", "ogg",  "mpg",  "3gp",  "m4a", "webm", "7z",  "cab",
                                                "rtf", "odt", "pptx", "ppt",  "webp", "mka", "wma",  "tar"};
    if (layout == "contiguous" && path.rfind("/Odd/", 0) != 0 && path != "/Sound/streamed.wav" && sized.count(ext)) {
      expected.emplace_back(sha, path);
    }
  }
  ASSERT_GE(expected.size(), 60u);
  TempDir dir;
  const std::string before = Sha256OfFile(image);
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--to", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(Sha256OfFile(image), before);
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) got.insert(Sha256OfFile(e.path()));
  }
  for (const auto& [sha, path] : expected) EXPECT_TRUE(got.count(sha)) << path << " was not recovered whole";
}

}  // namespace
}  // namespace solvane::clitest
