/*
 * Finds the volumes of a source and lists each listable volume with the walker for its file-system
 * kind. FindVolumesOfSource opens the source record, opens a device handle on it, installs the
 * file systems' builders, runs the partition search over the whole source and closes the handle
 * again. ParseVolume dispatches on FsKind, so IsListableKind and its switch must name the same
 * kinds. The FAT kinds and exFAT share one walk state between them, and NTFS has its own.
 */
#include "parsefilesystem/volumes.h"

#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane {

bool IsListableKind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kExfat:
    case FileSystemKind::kNtfs: return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    // kRebuiltExfat is not listable, and ParseVolume returns false for it in the same way.
    case FileSystemKind::kRebuiltExfat: return false;
  }
  // Reached only for a value that is none of the named kinds.
  return false;
}

SourceFault FindVolumesOfSource(const std::string& source, SourceVolumes& out, int& error) {
  error = 0;
  if (!SourceRecord(source, out.disk, error)) return SourceFault::kCannotOpen;
  DevHandle dev;
  if (!OpenPartDev(out.disk, dev)) {
    error = GetReadState().LastReadError;
    return SourceFault::kCannotRead;
  }
  // Installed before the search so that ListSourcePartitions builds and decides volumes with the
  // file systems' builders.
  RegisterFileSystems();
  out.volumes = ListSourcePartitions(out.disk, dev);
  CloseDev(dev);
  return SourceFault::kNone;
}

std::vector<u32> ListableVolumeNumbers(const PartInfoList& volumes) {
  std::vector<u32> numbers;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // Numbers are indexes plus one: listable volumes at indexes 0 and 2 give {1, 3}, matching the
    // command line's numbering.
    if (IsListableKind(volumes[i].FsKind)) numbers.push_back(static_cast<u32>(i + 1));
  }
  return numbers;
}

void RegisterFileSystems() {
  VolumeBuilders builders = GetVolumeBuilders();
  builders.ntfs = MakeNtfsPartInfo;
  builders.fat = MakeFatPartInfo;
  builders.exfat = MakeExfatPartInfo;
  builders.decide = DecideVolumeKindFromBoot;
  SetVolumeBuilders(std::move(builders));
}

bool ParseVolume(const ScanStateCell& state, PartInfo& volume, VolumeWalkState& walk) {
  switch (volume.FsKind) {
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    // FAT12, FAT16, FAT32 and the rebuilt FAT32 all go to one walker and share walk.fat with
    // exFAT.
    case FileSystemKind::kRebuiltFat32: return ParseFatVolume(state, volume, walk.fat);
    case FileSystemKind::kNtfs: return ParseNtfsVolume(state, volume, walk.ntfs);
    case FileSystemKind::kExfat: return ParseExfatVolume(state, volume, walk.fat);
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  return false;
}

bool ParseVolume(const ScanStateCell& state, PartInfo& volume) {
  // A fresh walk state, so this listing remembers nothing of any other volume.
  VolumeWalkState walk;
  return ParseVolume(state, volume, walk);
}

}  // namespace solvane
