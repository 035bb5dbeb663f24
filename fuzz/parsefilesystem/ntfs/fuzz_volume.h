// The made-up NTFS volume the fuzz targets place runs on.
#pragma once

#include "storage/partinfo.h"

namespace solvane::fuzzntfs {

inline PartInfo Volume(u8 sectorsPerCluster, u64 totalSectors) {
  PartInfo v;
  v.StartLba = 2048;
  v.SectorCount = totalSectors;
  v.FsKind = FileSystemKind::kNtfs;
  PutU16(v.BootSector, 11, 512);
  v.BootSector[13] = sectorsPerCluster;
  PutU64(v.BootSector, 40, totalSectors);
  return v;
}

}  // namespace solvane::fuzzntfs
