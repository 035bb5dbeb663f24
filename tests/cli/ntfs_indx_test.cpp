// A deep scan of an NTFS volume whose MFT was destroyed (every FILE record
// zeroed, the index records left): the files that an index entry still names
// come back under their own names in a folder named after their parent
// folder's record number (and the parent's name, which the root's index
// record gives); the others come back by their type. Checked byte for byte
// against what the fixture put on the volume, through `solvane scan --to`
// and `solvane scan --list --json`.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

namespace fs = std::filesystem;

struct Named {
  std::string parent;  // the folder's record number
  std::string path;    // "/Photos/holiday 01.jpg"
};

std::vector<Named> NamedFiles(const std::string& fixture) {
  std::vector<Named> out;
  std::ifstream in(fixtures::FixtureManifestPath(fixture));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("named\t", 0) != 0) continue;
    const std::size_t tab = line.find('\t', 6);
    if (tab == std::string::npos) continue;
    out.push_back({line.substr(6, tab - 6), line.substr(tab + 1)});
  }
  return out;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string FolderOf(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  return dir.substr(dir.rfind('/') + 1);
}

std::string DirName(const std::string& record) {
  char name[32];
  std::snprintf(name, sizeof name, "Dir%08u", static_cast<unsigned>(std::stoul(record)));
  return name;
}

TEST(NtfsIndexEntries, FilesNamedByIndexEntriesComeBackUnderTheirFolderTheOthersByType) {
  SOLVANE_FIXTURE_IMAGE(image, "ntfs_no_mft");
  const fixtures::Manifest manifest = fixtures::ReadManifest("ntfs_no_mft");
  const std::vector<Named> named = NamedFiles("ntfs_no_mft");
  ASSERT_FALSE(named.empty());
  std::map<std::string, const fixtures::ManifestFile*> byPath;
  for (const auto& f : manifest.files) byPath[f.path] = &f;

  TempDir dir;
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--to", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;

  // Every recovered file: (folder name, file name) and content hash.
  std::multimap<std::string, std::pair<std::string, std::string>> byHash;  // sha -> (folder, name)
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    byHash.emplace(Sha256OfFile(e.path()),
                   std::make_pair(e.path().parent_path().filename().string(), e.path().filename().string()));
  }

  unsigned namedBack = 0;
  std::set<std::string> namedPaths;
  for (const Named& n : named) {
    namedPaths.insert(n.path);
    const auto it = byPath.find(n.path);
    ASSERT_NE(it, byPath.end()) << n.path;
    // The root's index record names the parent folder: its name follows the number.
    const std::string folder = DirName(n.parent) + " " + FolderOf(n.path);
    bool found = false;
    for (auto [a, b] = byHash.equal_range(it->second->sha256); a != b; ++a) {
      if (a->second.first == folder && a->second.second == BaseName(n.path)) found = true;
    }
    EXPECT_TRUE(found) << n.path << " did not come back as " << folder << "/" << BaseName(n.path);
    if (found) ++namedBack;
  }
  unsigned byType = 0;
  for (const auto& f : manifest.files) {
    if (namedPaths.count(f.path) != 0) continue;
    // The rest come back by their content (under a carved name).
    const bool back = byHash.count(f.sha256) != 0;
    EXPECT_TRUE(back) << f.path << " did not come back";
    if (back) ++byType;
  }
  std::printf("named by index entries: %u of %zu; the others by type: %u of %zu\n", namedBack, named.size(), byType,
              manifest.files.size() - named.size());

  // The listing shows the named files with their volume, path, size, type
  // and first sector.
  const auto l = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no", "--list", "--json"});
  ASSERT_EQ(l.exitCode, 0) << l.err;
  std::map<std::string, nlohmann::json> listed;  // "folder/name" -> object
  std::istringstream lines(l.out);
  std::string line;
  unsigned carved = 0;
  while (std::getline(lines, line)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("path") || !j.contains("volume")) continue;
    const std::string path = j["path"];
    if (j["volume"] == 0 && !j["dir"].get<bool>()) {
      ++carved;
      EXPECT_TRUE(j.contains("start") && j.contains("type")) << line;
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    listed[FolderOf(path) + "/" + path.substr(slash + 1)] = j;
  }
  EXPECT_GT(carved, 0u);
  for (const Named& n : named) {
    const auto it = listed.find(DirName(n.parent) + " " + FolderOf(n.path) + "/" + BaseName(n.path));
    ASSERT_NE(it, listed.end()) << n.path;
    const nlohmann::json& j = it->second;
    EXPECT_EQ(j["size"].get<std::uint64_t>(), byPath[n.path]->size) << n.path;
    EXPECT_GT(j["volume"].get<int>(), 0) << n.path;
    EXPECT_TRUE(j.contains("start")) << n.path;
    const std::string ext = n.path.substr(n.path.rfind('.') + 1);
    EXPECT_EQ(j.value("type", ""), ext) << n.path;
  }
}

}  // namespace
}  // namespace solvane::clitest
