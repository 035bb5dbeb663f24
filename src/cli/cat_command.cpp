// solvane cat SOURCE [--volume N] (--id ID | --path P): writes the data of
// one found file (deleted ones included) to stdout, read through the same
// extents the recovery writer uses.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/scanstate.h"
#include "base/text.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/listing.h"
#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/volumes.h"
#include "storage/devhandle.h"

namespace solvane::cli {

namespace {

// Filled by the parser. volume stays 0 when --volume is absent, since the option refuses 0, and an
// empty path means the file is named by id.
struct CatArgs {
  std::string source;
  u32 volume = 0;
  u32 id = 0;
  std::string path;
  bool raw = false;
};

// Folds only A to Z to lower case, so names that differ in any other letter, accented ones
// included, do not match. Lengths are compared in UTF-16 units.
bool SameNameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The record at path below the root: each step takes the child of that name,
// exact case first, a live one before a deleted one. 0 when none.
u32 FindByPath(const PartInfo& volume, const std::string& path) {
  const FoundFileTable& table = *volume.FileTable;
  u32 current = kRootId;
  std::size_t at = 0;
  // Empty steps and "." are skipped, so "/a//b/" and "a/./b" walk the same two names. ".." gets no
  // special meaning and is looked up as an ordinary name.
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    const FoundFileInfo* folder = GetFileRecordRaw(table, current, false);
    if (!folder) return 0;
    const std::u16string want = FromWtf8(part);  // the bytes of list's path_b64 name a record exactly
    u32 best = 0;
    int bestScore = 0;
    for (const u32 child : ChildIds(*folder)) {
      // Skips the root id so that a step never leads back to the root.
      if (child == kRootId) continue;
      const FoundFileInfo* rec = GetFileRecordRaw(table, child, false);
      if (!rec) continue;
      int score = 0;
      if (rec->name.view() == want) {
        score = 2;
      } else if (SameNameIgnoringAsciiCase(rec->name.view(), want)) {
        score = 1;
      }
      if (score == 0) continue;
      // An exact match weighs 2 and a case-only match 1; the weight is doubled and 1 is added for
      // a record in use. That gives exact live 5, exact deleted 4, case-only live 3 and case-only
      // deleted 2. The strict greater-than keeps the first child listed among equal scores.
      score = score * 2 + ((rec->flags & kFlagInUse) ? 1 : 0);
      if (score > bestScore) {
        bestScore = score;
        best = child;
      }
    }
    // A step with no match ends the walk with 0, which RunCat reports as no file at that path.
    if (best == 0) return 0;
    current = best;
  }
  return current;
}

// Loops over short writes and retries after a signal interrupts the call; any other write error
// returns false at once.
bool WriteAll(std::span<const u8> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int RunCat(const CatArgs& args) {
  SourceVolumes found;
  int exitCode = kExitOk;
  if (!FindSourceVolumes(args.source, found, exitCode)) return exitCode;
  std::vector<u32> numbers;
  if (!ChooseVolumes(found, args.source, args.volume, true, numbers, exitCode)) return exitCode;
  // Volume numbers count from 1, so volume N is found.volumes[N - 1].
  const u32 number = numbers.front();
  PartInfo& volume = found.volumes[number - 1];

  InstallTypeLookup();
  // A fresh table receives what ParseVolume finds, and the records below are looked up in it by
  // id.
  volume.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  if (!ParseVolume(state, volume)) {
    std::cerr << "solvane: volume " << number << " (" << FsKindText(volume.FsKind) << ") could not be listed\n";
    return kExitFailed;
  }
  // With --path the id comes from the walk. Because --id refuses 0, an id of 0 here can only mean
  // the path was not found.
  const u32 id = args.path.empty() ? args.id : FindByPath(volume, args.path);
  FoundFileInfo* file = id != 0 ? GetFileRecordRaw(*volume.FileTable, id, false) : nullptr;
  if (!file) {
    if (args.path.empty()) {
      std::cerr << "solvane: volume " << number << " holds no file with id " << args.id << '\n';
    } else {
      std::cerr << "solvane: volume " << number << " holds no file at " << EscapeForTerminal(args.path) << '\n';
    }
    return kExitFailed;
  }
  // Resolve once what needs the MFT, then stream.
  std::vector<ReadSegment> segs;
  GetFileFragsById(volume, id, segs);
  // Bytes go to stdout through WriteAll as they are read rather than being gathered first.
  const FileReadStatus status = ReadFileData(volume, *file, WriteAll, &state, args.raw);
  if (status != FileReadStatus::kOk) {
    std::cerr << "solvane: " << EscapeForTerminal(file->name.view()) << ": " << FileReadStatusText(status) << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

void AddCatCommand(CLI::App& app, int& exitCode) {
  // Held by a shared_ptr so that the callback, which runs during parsing after this function has
  // returned, keeps the values alive. exitCode is captured by reference and must outlive parsing.
  auto args = std::make_shared<CatArgs>();
  auto* cat = app.add_subcommand("cat", "Write the data of one found file (deleted ones included) to stdout");
  cat->add_option("SOURCE", args->source, "Disk, image file or volume image")->required();
  AddVolumeOption(*cat, args->volume, "The volume N, as `solvane partitions SOURCE` and `solvane list` number them");
  auto* id = cat->add_option("--id", args->id, "The file's id, as `solvane list` shows it")
                 ->check(NumberFromOne("a file id as `solvane list` shows it"));
  auto* path = cat->add_option("--path", args->path, "The file's path from the volume's root, '/' separated");
  // Giving both options is a parse error. Giving neither is caught in the callback, since this
  // rule only forbids the pair.
  id->excludes(path);
  cat->add_flag("--raw", args->raw, "Write the clusters of a compressed or encrypted NTFS file as they lie on disk");
  cat->callback([&exitCode, args, cat] {
    if (cat->count("--id") == 0 && cat->count("--path") == 0) {
      throw CLI::ValidationError("cat",
                                 "needs --id ID or --path P (the file's id or path, as `solvane list` shows them)");
    }
    exitCode = RunCat(*args);
  });
}

}  // namespace solvane::cli
