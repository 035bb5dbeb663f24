// solvane cat SOURCE [--volume N] (--id ID | --path P): writes the data of
// one found file (deleted ones included) to stdout, read through the same
// extents the recovery writer uses.
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "filetypes/filetypes.h"
#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "parsefilesystem/volumes.h"
#include "platform/source.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane::cli {

namespace {

struct CatArgs {
  std::string source;
  u32 volume = 0;
  u32 id = 0;
  std::string path;
  bool raw = false;
};

bool IsListableKind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kExfat:
    case FileSystemKind::kNtfs: return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  return false;
}

// A volume whose boot sector lies at start, through the installed builders.
// An NTFS boot sector that only fails the geometry test (volume images made
// by tools that write no geometry) is taken as NTFS too: the user named it.
bool VolumeAt(const PartInfo& disk, DevHandle& dev, u64 start, u64 limit, PartInfo& out) {
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSector(dev, sector, start, 1)) return false;
  const ByteView view(sector.data(), sector.size());
  const VolumeBuilders& b = GetVolumeBuilders();
  switch (BootSectorKind(view)) {
    case FileSystemKind::kNtfs: return b.ntfs(disk, dev, view, start, limit, out);
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: return b.fat(disk, dev, view, start, limit, out);
    case FileSystemKind::kExfat: return b.exfat(disk, dev, view, start, limit, out);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: break;
  }
  if (HasBootSignature(view) && view.Equals(3, "NTFS    ") && view.U8(64) == 0xF6) {
    return MakeNtfsPartInfo(disk, dev, view, start, limit, out);
  }
  return false;
}

// The volumes as `solvane list` numbers them: the partition search, or for
// sources too small for it, a volume image or the primaries of a small MBR.
PartInfoList SourceVolumes(const PartInfo& disk, DevHandle& dev) {
  PartInfoList volumes = ListSourcePartitions(disk, dev);
  if (std::any_of(volumes.begin(), volumes.end(), [](const PartInfo& p) { return IsListableKind(p.FsKind); })) {
    return volumes;
  }
  PartInfoList small;
  PartInfo volume;
  if (VolumeAt(disk, dev, 0, disk.DevSectors, volume)) {
    small.push_back(std::move(volume));
    return small;
  }
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSector(dev, sector, 0, 1)) return volumes;
  const ByteView mbr(sector.data(), sector.size());
  if (!HasBootSignature(mbr)) return volumes;
  for (int i = 0; i < 4; ++i) {
    const PartEntry e = ReadPartEntry(mbr, i);
    if (e.type == 0 || IsExtendedType(e.type) || e.type == 0xEE || e.start == 0 || e.start >= disk.DevSectors) continue;
    const u64 limit = std::min<u64>(e.size, disk.DevSectors - e.start);
    if (VolumeAt(disk, dev, e.start, limit, volume)) small.push_back(std::move(volume));
  }
  return small.empty() ? volumes : small;
}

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
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    const FoundFileInfo* folder = GetFileRecordRaw(table, current, false);
    if (!folder) return 0;
    const std::u16string want = ToUtf16(part);
    u32 best = 0;
    int bestScore = 0;
    for (const u32 child : ChildIds(*folder)) {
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
      score = score * 2 + ((rec->flags & kFlagInUse) ? 1 : 0);
      if (score > bestScore) {
        bestScore = score;
        best = child;
      }
    }
    if (best == 0) return 0;
    current = best;
  }
  return current;
}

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
  PartInfo disk;
  int error = 0;
  if (!SourceRecord(args.source, disk, error)) {
    std::cerr << "solvane: " << platform::DescribeOpenError(args.source, error) << '\n';
    return kExitCannotOpen;
  }
  DevHandle dev;
  if (!OpenPartDev(disk, dev)) {
    std::cerr << "solvane: " << platform::DescribeOpenError(args.source, GetReadState().LastReadError) << '\n';
    return kExitCannotOpen;
  }
  RegisterFileSystems();
  PartInfoList volumes = SourceVolumes(disk, dev);
  CloseDev(dev);

  u32 number = args.volume;
  if (number == 0) {
    std::vector<u32> listable;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      if (IsListableKind(volumes[i].FsKind)) listable.push_back(static_cast<u32>(i + 1));
    }
    if (listable.size() != 1) {
      std::cerr << "solvane: the source has " << listable.size()
                << " volumes that can be listed; choose one with --volume N\n";
      return kExitFailed;
    }
    number = listable.front();
  }
  if (number > volumes.size()) {
    std::cerr << "solvane: there is no volume " << number << " (the source has " << volumes.size() << ")\n";
    return kExitFailed;
  }
  PartInfo& volume = volumes[number - 1];
  if (!IsListableKind(volume.FsKind)) {
    std::cerr << "solvane: volume " << number << " holds no file system that can be listed\n";
    return kExitFailed;
  }

  if (!GetRecordHooks().typeOfName) {
    BuildFileTypeCatalogue();
    RecordHooks hooks = GetRecordHooks();
    hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
    SetRecordHooks(std::move(hooks));
  }
  volume.FileTable = std::make_shared<FoundFileTable>();
  ScanStateCell state{kScanRunning};
  if (!ParseVolume(state, volume)) {
    std::cerr << "solvane: volume " << number << " (" << FsKindText(volume.FsKind) << ") could not be listed\n";
    return kExitFailed;
  }
  const u32 id = args.path.empty() ? args.id : FindByPath(volume, args.path);
  FoundFileInfo* file = id != 0 ? GetFileRecordRaw(*volume.FileTable, id, false) : nullptr;
  if (!file) {
    if (args.path.empty()) {
      std::cerr << "solvane: volume " << number << " holds no file with id " << args.id << '\n';
    } else {
      std::cerr << "solvane: volume " << number << " holds no file at " << args.path << '\n';
    }
    return kExitFailed;
  }
  // Resolve once what needs the MFT, then stream.
  std::vector<ReadSegment> segs;
  GetFileFragsById(volume, id, segs);
  const FileReadStatus status = ReadFileData(volume, *file, WriteAll, &state, args.raw);
  if (status != FileReadStatus::kOk) {
    std::cerr << "solvane: " << ToUtf8(file->name.view()) << ": " << FileReadStatusText(status) << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

void AddCatCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<CatArgs>();
  auto* cat = app.add_subcommand("cat", "Write the data of one found file (deleted ones included) to stdout");
  cat->add_option("SOURCE", args->source, "Disk, image file or volume image")->required();
  cat->add_option("--volume", args->volume, "The N-th entry of `solvane partitions SOURCE` (as `solvane list` numbers it)")
      ->check(CLI::PositiveNumber);
  auto* id = cat->add_option("--id", args->id, "The file's id, as `solvane list` shows it")->check(CLI::PositiveNumber);
  auto* path = cat->add_option("--path", args->path, "The file's path from the volume's root, '/' separated");
  id->excludes(path);
  cat->add_flag("--raw", args->raw, "Write the clusters of a compressed or encrypted NTFS file as they lie on disk");
  cat->callback([&exitCode, args, cat] {
    if (cat->count("--id") == 0 && cat->count("--path") == 0) {
      std::cerr << "solvane: cat needs --id ID or --path P\n";
      exitCode = kExitFailed;
      return;
    }
    exitCode = RunCat(*args);
  });
}

}  // namespace solvane::cli
