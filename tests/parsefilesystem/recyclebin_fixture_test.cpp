// Recycled files under their former names, through the program, on FAT32,
// NTFS and exFAT volumes made by the real tools (recycle_bins.sh): `list`
// shows every recycled file at its former place and inside the recycle-bin
// folder, `recover` and `scan --mode recycle` give its bytes back there,
// hostile companions lead nowhere, and the image is never written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using clitest::RunCommand;
using clitest::SplitLines;

constexpr const char* kImage = "recycle_bins";

struct Expected {
  std::uint64_t volumeStart = 0;
  std::string state;  // live or recycled
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;
};

// The manifest with its states as written ("recycled" is a state of this
// image's own).
std::vector<Expected> ReadExpected() {
  std::vector<Expected> out;
  std::ifstream in(fixtures::FixtureManifestPath(kImage));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() == 6 && f[0] == "file") out.push_back({std::stoull(f[1]), f[2], std::stoull(f[3]), f[4], f[5]});
  }
  return out;
}

struct Listed {
  std::string path;
  bool dir = false;
  bool deleted = false;
  bool recycled = false;
  std::uint64_t size = 0;
};

// The JSON records of a listing by path (several may share one).
std::multimap<std::string, Listed> ParseListing(const std::string& out) {
  std::multimap<std::string, Listed> byPath;
  for (const std::string& line : SplitLines(out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("path")) continue;
    Listed l{j.at("path"), j.value("dir", false), j.value("deleted", false), j.value("recycled", false),
             j.value("size", std::uint64_t{0})};
    byPath.emplace(l.path, l);
  }
  return byPath;
}

// The recycle-bin folder's name as listed: the root folder above the
// per-user folder.
std::string BinFolder(const std::multimap<std::string, Listed>& listing) {
  for (const auto& [path, l] : listing) {
    const std::size_t sid = path.find("/S-1-5-21-");
    if (sid != std::string::npos && sid > 1) return path.substr(1, sid - 1);
  }
  return {};
}

class RecycleBins : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const fixtures::Manifest manifest = fixtures::ReadManifest(kImage);
    for (const auto& e : ReadExpected()) all_.push_back(e);
    std::vector<std::uint64_t> starts;
    for (const auto& v : manifest.volumes) starts.push_back(v.start);
    std::sort(starts.begin(), starts.end());
    ASSERT_EQ(starts.size(), 3u);
    start_ = starts[static_cast<std::size_t>(GetParam() - 1)];
    for (const auto& e : all_) {
      if (e.volumeStart == start_) mine_.push_back(e);
    }
    ASSERT_EQ(mine_.size(), 8u);
  }
  std::string Volume() const { return std::to_string(GetParam()); }

  std::vector<Expected> all_;
  std::vector<Expected> mine_;
  std::uint64_t start_ = 0;
};

TEST_P(RecycleBins, ListShowsEveryRecycledFileAtItsFormerPlaceAndInTheBin) {
  SOLVANE_FIXTURE_IMAGE(image, kImage);
  const auto r = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", Volume(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto listing = ParseListing(r.out);
  const std::string bin = BinFolder(listing);
  ASSERT_FALSE(bin.empty()) << r.out;
  EXPECT_NE(bin, "$RECYCLE.BIN");
  ASSERT_EQ(listing.count("/" + bin), 1u);
  EXPECT_TRUE(listing.find("/" + bin)->second.deleted);

  for (const Expected& e : mine_) {
    if (e.state == "live") {
      ASSERT_EQ(listing.count(e.path), 1u) << e.path;
      EXPECT_FALSE(listing.find(e.path)->second.deleted);
      continue;
    }
    for (const std::string& path : {e.path, "/" + bin + e.path}) {
      ASSERT_EQ(listing.count(path), 1u) << path << " listed " << listing.count(path) << " times";
      const Listed& l = listing.find(path)->second;
      EXPECT_TRUE(l.deleted && l.recycled) << path;
      EXPECT_EQ(l.size, e.size) << path;
    }
  }
  // Hostile companions: their files are placed nowhere (they stay in the bin
  // under their own names, and as the deleted entries a move may leave).
  for (const auto& [path, l] : listing) {
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
    EXPECT_EQ(path.find("/etc/"), std::string::npos) << path;
    EXPECT_EQ(path.find("/outside/"), std::string::npos) << path;
    const bool hostile = path.find("evil") != std::string::npos || path.find("lonely") != std::string::npos ||
                         path.find("LONELY") != std::string::npos;
    if (hostile) {
      EXPECT_FALSE(l.recycled) << path;
    }
  }

  // The readable listing says "recycled".
  const auto text = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", Volume()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  bool marked = false;
  for (const std::string& line : SplitLines(text.out)) {
    if (line.find("/Work/2019/budget.xlsx") != std::string::npos && line.find(" recycled ") != std::string::npos) {
      marked = true;
    }
  }
  EXPECT_TRUE(marked) << text.out;
}

TEST_P(RecycleBins, RecoverGivesTheBytesBackAtTheFormerPlace) {
  SOLVANE_FIXTURE_IMAGE(image, kImage);
  const std::string before = clitest::Sha256OfFile(image);
  clitest::TempDir dir;
  const auto r = RunCommand({SOLVANE_CLI_PATH, "recover", image, "--volume", Volume(), "--to", dir.path().string()});
  // On FAT the entries a move leaves behind (the hostile ones are not taken
  // over by a copy) point at clusters the bin's files now use: they fail,
  // and nothing else may.
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err << r.out;
  for (const Expected& e : mine_) EXPECT_EQ(r.err.find(e.path), std::string::npos) << r.err;
  EXPECT_EQ(clitest::Sha256OfFile(image), before);
  const std::vector<fs::path> folders = clitest::VolumeFolders(dir.path());
  ASSERT_EQ(folders.size(), 1u);
  for (const Expected& e : mine_) {
    const fs::path got = folders[0] / fs::path(e.path.substr(1));
    ASSERT_TRUE(fs::is_regular_file(got)) << e.path << " was not recovered";
    EXPECT_EQ(clitest::Sha256OfFile(got), e.sha256) << e.path;
  }
}

TEST_P(RecycleBins, RecycleModeScanListsAndRecoversOnlyTheBin) {
  SOLVANE_FIXTURE_IMAGE(image, kImage);
  const std::string before = clitest::Sha256OfFile(image);
  const auto r = RunCommand(
      {SOLVANE_CLI_PATH, "scan", image, "--volume", Volume(), "--mode", "recycle", "--list", "--json", "--no"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto listing = ParseListing(r.out);
  const std::string bin = BinFolder(listing);
  ASSERT_FALSE(bin.empty()) << r.out;
  std::set<std::string> files;
  for (const auto& [path, l] : listing) {
    if (!l.dir) files.insert(path);
  }
  for (const Expected& e : mine_) {
    if (e.state != "recycled") continue;
    EXPECT_EQ(files.count("/" + bin + e.path), 1u) << e.path;
    EXPECT_EQ(files.count(e.path), 0u) << e.path << " listed at the root too";
  }
  EXPECT_EQ(files.count("/README.TXT"), 0u);

  clitest::TempDir dir;
  const auto rec = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--volume", Volume(), "--mode", "recycle", "--to",
                               dir.path().string(), "--no"});
  ASSERT_EQ(rec.exitCode, 0) << rec.err << rec.out;
  EXPECT_EQ(clitest::Sha256OfFile(image), before);
  int found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "README.TXT") << entry.path();
    for (const Expected& e : mine_) {
      const std::string tail = e.path;
      const std::string got = entry.path().string();
      if (e.state == "recycled" && got.size() > tail.size() &&
          got.compare(got.size() - tail.size(), tail.size(), tail) == 0 &&
          got.find("/" + bin + "/") != std::string::npos) {
        EXPECT_EQ(clitest::Sha256OfFile(entry.path()), e.sha256) << got;
        ++found;
      }
    }
  }
  EXPECT_EQ(found, 7);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecycleBins, ::testing::Values(1, 2, 3), [](const auto& p) {
  return std::string(p.param == 1 ? "Fat32" : p.param == 2 ? "Ntfs" : "Exfat");
});

}  // namespace
}  // namespace solvane
