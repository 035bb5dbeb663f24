// Running `solvane list --json` on images: the real-tool fixtures and the
// public images (unpacked into the build tree when first asked for).
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::listtest {

struct ListedFile {
  int volume = 0;
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
  bool deleted = false;
  std::string modified;
};

struct ListRun {
  int exitCode = -1;
  std::string err;
  std::vector<ListedFile> files;
  std::map<std::string, ListedFile> byPath;  // the last one wins
};

// A hang guard, not a speed test.
inline constexpr const char* kListTimeout = "60";

inline ListRun RunList(const std::string& image, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"timeout", kListTimeout, SOLVANE_CLI_PATH, "list", image, "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const clitest::CommandResult r = clitest::RunCommand(args);
  ListRun run;
  run.exitCode = r.exitCode;
  run.err = r.err;
  for (const std::string& line : clitest::SplitLines(r.out)) {
    if (line.empty()) continue;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    ListedFile f;
    f.volume = j.value("volume", 0);
    f.path = j.value("path", "");
    f.size = j.value("size", std::uint64_t{0});
    f.dir = j.value("dir", false);
    f.deleted = j.value("deleted", false);
    f.modified = j.value("modified", "");
    run.byPath[f.path] = f;
    run.files.push_back(std::move(f));
  }
  return run;
}

inline const std::string& PublicDir() {
  static const std::string dir = SOLVANE_SOURCE_DIR "/../shared/fixtures/public";
  return dir;
}

// The public image at relative path rel (".gz", ".tgz" member or ".xxd"),
// unpacked once into the fixture folder; empty when it is not there.
inline std::string PublicImage(const std::string& rel, const std::string& member = {}) {
  namespace fs = std::filesystem;
  const std::string source = PublicDir() + "/" + rel;
  if (!fs::exists(source)) return {};
  const std::string outDir = fixtures::FixtureDir() + "/public";
  fs::create_directories(outDir);
  std::string name = rel;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string out = outDir + "/" + (member.empty() ? name : member);
  if (fs::exists(out)) return out;
  // Tests run in parallel processes: each unpacks under a name of its own
  // and renames into place, so no process sees a half-written image.
  const std::string tmp = out + ".part." + std::to_string(::getpid());
  std::vector<std::string> cmd;
  if (rel.ends_with(".tgz") || rel.ends_with(".tar.xz")) {
    const std::string tmpDir = tmp + ".d";
    fs::create_directories(tmpDir);
    cmd = {"tar", "-xf", source, "-C", tmpDir, member};
    const bool ok = clitest::RunCommand(cmd).exitCode == 0 && fs::exists(tmpDir + "/" + member);
    std::error_code ec;
    if (ok) {
      fs::create_directories(fs::path(out).parent_path(), ec);
      fs::rename(tmpDir + "/" + member, out, ec);
    }
    fs::remove_all(tmpDir, ec);
    return fs::exists(out) ? out : std::string{};
  }
  if (rel.ends_with(".gz")) {
    cmd = {"sh", "-c", "gunzip -c '" + source + "' | cp --sparse=always /dev/stdin '" + tmp + "'"};
  } else if (rel.ends_with(".xxd")) {
    cmd = {"sh", "-c", "xxd -r '" + source + "' '" + tmp + "'"};
  } else {
    return source;
  }
  if (clitest::RunCommand(cmd).exitCode != 0) return {};
  std::error_code ec;
  fs::rename(tmp, out, ec);
  return fs::exists(out) ? out : std::string{};
}

#define SOLVANE_PUBLIC_IMAGE(var, ...)                                   \
  const std::string var = ::solvane::listtest::PublicImage(__VA_ARGS__); \
  do {                                                                   \
    if (var.empty()) GTEST_SKIP() << "public image not available";       \
  } while (0)

}  // namespace solvane::listtest
