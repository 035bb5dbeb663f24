// solvane list SOURCE [--volume N] [--deleted | --live] [--json]: the files
// of the FAT, exFAT and NTFS volumes of a disk or image, deleted ones
// included.
#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/listing.h"
#include "filetypes/filetypes.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "parsefilesystem/volumes.h"
#include "platform/source.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane::cli {

namespace {

bool IsListable(const PartInfo& p) {
  switch (p.FsKind) {
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kExfat:
    case FileSystemKind::kNtfs:
      return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat:
      return false;
  }
  return false;
}

// The volume a boot sector at start describes, through the installed builders.
bool VolumeAt(const PartInfo& disk, DevHandle& dev, u64 start, u64 limit, PartInfo& out) {
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSector(dev, sector, start, 1)) return false;
  const ByteView view(sector.data(), sector.size());
  const VolumeBuilders& b = GetVolumeBuilders();
  FileSystemKind kind = BootSectorKind(view);
  if (kind == FileSystemKind::kNone && IsNamedFatVolumeBootSector(view)) kind = FileSystemKind::kFat16;
  switch (kind) {
    case FileSystemKind::kNtfs: return b.ntfs(disk, dev, view, start, limit, out);
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: return b.fat(disk, dev, view, start, limit, out);
    case FileSystemKind::kExfat: return b.exfat(disk, dev, view, start, limit, out);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  return false;
}

// Sources too small for the partition search (which skips everything under
// 50 MiB): a volume image, or the primary partitions of a small MBR disk.
PartInfoList SmallSourceVolumes(const PartInfo& disk, DevHandle& dev) {
  PartInfoList out;
  PartInfo volume;
  if (VolumeAt(disk, dev, 0, disk.DevSectors, volume)) {
    out.push_back(std::move(volume));
    return out;
  }
  std::array<u8, kSectorBytes> sector{};
  if (!ReadDevSector(dev, sector, 0, 1)) return out;
  const ByteView mbr(sector.data(), sector.size());
  if (!HasBootSignature(mbr)) return out;
  for (int i = 0; i < 4; ++i) {
    const PartEntry e = ReadPartEntry(mbr, i);
    if (e.type == 0 || IsExtendedType(e.type) || e.type == 0xEE || e.start == 0 || e.start >= disk.DevSectors) continue;
    const u64 limit = std::min<u64>(e.size, disk.DevSectors - e.start);
    if (VolumeAt(disk, dev, e.start, limit, volume)) out.push_back(std::move(volume));
  }
  return out;
}

void InstallTypeLookup() {
  if (GetRecordHooks().typeOfName) return;
  BuildFileTypeCatalogue();
  RecordHooks hooks = GetRecordHooks();
  hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
  SetRecordHooks(std::move(hooks));
}

struct ListArgs {
  std::string source;
  u32 volume = 0;  // 0: all
  bool deleted = false;
  bool live = false;
  bool json = false;
};

int RunList(const ListArgs& args) {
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
  PartInfoList volumes = ListSourcePartitions(disk, dev);
  if (std::none_of(volumes.begin(), volumes.end(), IsListable)) {
    PartInfoList small = SmallSourceVolumes(disk, dev);
    if (!small.empty()) volumes = std::move(small);
  }
  CloseDev(dev);

  std::vector<std::pair<u32, PartInfo*>> chosen;
  if (args.volume != 0) {
    if (args.volume > volumes.size()) {
      std::cerr << "solvane: there is no volume " << args.volume << " (the source has " << volumes.size() << ")\n";
      return kExitFailed;
    }
    PartInfo& v = volumes[args.volume - 1];
    if (!IsListable(v)) {
      std::cerr << "solvane: volume " << args.volume << " holds no file system that can be listed\n";
      return kExitFailed;
    }
    chosen.emplace_back(args.volume, &v);
  } else {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      if (IsListable(volumes[i])) chosen.emplace_back(static_cast<u32>(i + 1), &volumes[i]);
    }
  }
  if (chosen.empty()) {
    std::cerr << "solvane: no FAT, exFAT or NTFS volume found in " << args.source << '\n';
    return kExitFailed;
  }

  InstallTypeLookup();
  GetVisitedLbaSet().Clear();
  GetExfatDirLbaSet().Clear();
  ListingOptions options;
  options.json = args.json;
  options.filter = args.deleted ? ListFilter::kDeleted : (args.live ? ListFilter::kLive : ListFilter::kAll);
  ScanStateCell state{kScanRunning};
  int result = kExitOk;
  for (auto& [number, volume] : chosen) {
    volume->FileTable = std::make_shared<FoundFileTable>();
    const bool parsed = ParseVolume(state, *volume);
    if (!args.json) PrintVolumeHeading(stdout, number, *volume);
    if (!parsed) {
      std::fprintf(stderr, "solvane: volume %u (%s) could not be listed\n", number, FsKindText(volume->FsKind));
      result = kExitFailed;
      continue;
    }
    const ListingTally tally = PrintVolumeRecords(stdout, number, *volume, options);
    if (!args.json) {
      std::printf("  %llu files, %llu folders, %llu of them deleted\n", static_cast<unsigned long long>(tally.files),
                  static_cast<unsigned long long>(tally.folders), static_cast<unsigned long long>(tally.deleted));
    }
    volume->FileTable.reset();  // one volume's records at a time
  }
  return result;
}

}  // namespace

void AddListCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ListArgs>();
  auto* list = app.add_subcommand("list", "List the files of the volumes of a disk, image or volume, deleted ones included");
  list->add_option("SOURCE", args->source, "Disk, image file or volume image")->required();
  list->add_option("--volume", args->volume, "Only the N-th entry of `solvane partitions SOURCE`")
      ->check(CLI::PositiveNumber);
  auto* deleted = list->add_flag("--deleted", args->deleted, "Only deleted files and folders");
  auto* live = list->add_flag("--live", args->live, "Only files and folders that are not deleted");
  deleted->excludes(live);
  list->add_flag("--json", args->json, "One JSON object a line");
  list->callback([&exitCode, args] { exitCode = RunList(*args); });
}

}  // namespace solvane::cli
