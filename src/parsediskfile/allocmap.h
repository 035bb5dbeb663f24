// The allocation map of a volume, for the scans that read only the chunks
// holding free clusters (deleted files, emptied recycle bin).
#pragma once

#include <functional>
#include <vector>

#include "base/bytes.h"
#include "storage/partinfo.h"

namespace solvane {

struct AllocationMap {
  enum class Kind {
    kNone,
    kFatTable,       // a FAT copy: entry 0 marks a free cluster
    kClusterBitmap,  // one bit per cluster, set for an allocated one
    kWholeVolume,    // every cluster counts as free (exFAT)
  };
  Kind kind = Kind::kNone;
  std::vector<u8> bytes;
  u32 fatBits = 16;        // FAT entry width: 12, 16 or 32 bits
  u32 clusterSectors = 0;  // sectors per cluster
  u64 dataStartLba = 0;    // LBA of the first cluster the map numbers
  u32 firstCluster = 0;    // its number (2 for FAT, 0 for NTFS)
  u64 clusterCount = 0;    // clusters of the volume, from firstCluster on
};

// Loads the allocation map of a volume (FAT copy, NTFS cluster bitmap,
// exFAT: all). False when the volume has none that can be loaded.
using AllocationMapLoader = std::function<bool(const PartInfo& volume, AllocationMap& out)>;

// The chunk LBAs (ascending, multiples of 16384) of [startLba, startLba +
// sectorCount) that hold at least one free cluster. A cluster the map does
// not cover (a table or bitmap cut short) counts as free: reading too much
// loses nothing, skipping would. An unusable map (no cluster size) gives
// nothing.
std::vector<u64> FreeClusterChunks(const AllocationMap& map, u64 startLba, u64 sectorCount);

}  // namespace solvane
