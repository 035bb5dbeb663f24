// Running `solvane list --json` on images: the real-tool fixtures and the
// public images (unpacked into the build tree when first asked for).
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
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

// One entry of The Sleuth Kit's `fls -r -p -l` listing.
struct FlsEntry {
  std::string path;  // "/" + fls's path; a deleted name's lost first character is "_"
  std::uint64_t size = 0;
  bool dir = false;
  bool deleted = false;
};

// The files and folders fls lists in the volume at sector offset (0: the
// image is the volume), without its virtual entries ($MBR, $FAT1, $FAT2,
// $OrphanFiles and what it holds) and volume-label entries. ok is false when
// fls cannot read the volume.
struct FlsListing {
  bool ok = false;
  std::vector<FlsEntry> entries;
};
inline FlsListing RunFls(const std::string& image, std::uint64_t offset = 0) {
  std::vector<std::string> args{"fls", "-r", "-p", "-l"};
  if (offset != 0) {
    args.push_back("-o");
    args.push_back(std::to_string(offset));
  }
  args.push_back(image);
  const clitest::CommandResult r = clitest::RunCommand(args);
  FlsListing out;
  out.ok = r.exitCode == 0;
  for (const std::string& line : clitest::SplitLines(r.out)) {
    // "r/r * 24:\tpath\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid"
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4 || line[1] != '/') continue;
    std::vector<std::string> fields;
    std::size_t at = tab + 1;
    for (;;) {
      const std::size_t next = line.find('\t', at);
      fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    if (fields.size() < 6) continue;
    FlsEntry e;
    e.path = "/" + fields[0];
    if (line[0] == 'v' || line[0] == 'V' || line[2] == 'v' || line[2] == 'V') continue;
    if (e.path.starts_with("/$OrphanFiles") || e.path.ends_with("(Volume Label Entry)")) continue;
    e.dir = line[0] == 'd' || line[2] == 'd';
    e.deleted = line.substr(0, tab).find('*') != std::string::npos;
    e.size = std::stoull(fields[5]);
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Whether a path listed by us names the same entry as one fls lists: fls
// writes "_" and we write "!" for the lost first character of a deleted 8.3
// name, in any component.
inline bool SamePathAsFls(const std::string& ours, const std::string& fls) {
  if (ours.size() != fls.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == fls[i]) continue;
    const bool componentStart = i > 0 && ours[i - 1] == '/';
    if (!(componentStart && ours[i] == '!' && fls[i] == '_')) return false;
  }
  return true;
}

// The entries fls lists that our listing lacks (matched by path, kind and,
// for files, size); empty when ours shows everything fls shows.
inline std::vector<std::string> MissingFromOurs(const ListRun& ours, const FlsListing& fls, int volume = 0) {
  std::vector<std::string> missing;
  for (const FlsEntry& e : fls.entries) {
    bool found = false;
    for (const ListedFile& f : ours.files) {
      if (volume != 0 && f.volume != volume) continue;
      if (f.dir == e.dir && (e.dir || f.size == e.size) && SamePathAsFls(f.path, e.path)) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(e.path + (e.dir ? "/" : " (" + std::to_string(e.size) + " bytes)"));
  }
  return missing;
}

// The first sectors of the partitions The Sleuth Kit's mmls finds in image
// (its table slots, not the meta entries or unallocated space).
inline std::vector<std::uint64_t> MmlsStarts(const std::string& image) {
  std::vector<std::uint64_t> starts;
  const clitest::CommandResult r = clitest::RunCommand({"mmls", image});
  for (const std::string& line : clitest::SplitLines(r.out)) {
    // "002:  000:000   0000002048   0000131071   0000129024   NTFS / exFAT (0x07)"
    // "004:  000       0000000034   0000000064   0000000031   Linux filesystem"
    char slot[32] = {};
    unsigned long long start = 0;
    if (std::sscanf(line.c_str(), "%*u: %31s %llu", slot, &start) != 2) continue;
    if (slot[0] < '0' || slot[0] > '9') continue;
    starts.push_back(start);
  }
  return starts;
}

// The public images beside the repository, or where SOLVANE_PUBLIC_DIR says
// (a worktree elsewhere).
inline const std::string& PublicDir() {
  static const std::string dir = [] {
    const char* given = std::getenv("SOLVANE_PUBLIC_DIR");
    return given != nullptr && *given != '\0' ? std::string(given)
                                              : std::string(SOLVANE_SOURCE_DIR "/../shared/fixtures/public");
  }();
  return dir;
}

// The public image at relative path rel (".gz", ".tgz" member or ".xxd"),
// unpacked once into the fixture folder (as the member's name, or as `as`
// when given: archives whose members share a name); empty when it is not
// there.
inline std::string PublicImage(const std::string& rel, const std::string& member = {}, const std::string& as = {}) {
  namespace fs = std::filesystem;
  const std::string source = PublicDir() + "/" + rel;
  if (!fs::exists(source)) return {};
  const std::string outDir = fixtures::FixtureDir() + "/public";
  fs::create_directories(outDir);
  std::string name = rel;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string out = outDir + "/" + (!as.empty() ? as : member.empty() ? name : member);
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
