#include "parsefilesystem/volumes.h"

#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/parttable.h"

namespace solvane {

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
  VolumeWalkState walk;
  return ParseVolume(state, volume, walk);
}

}  // namespace solvane
