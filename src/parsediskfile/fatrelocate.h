// Deleted FAT32 entries whose start cluster lost its high 16 bits: the
// system that deleted them often clears the high word, so the entry points
// into the first 65,536 clusters. The repair looks at every free cluster with
// the same low word, recognises what each holds, and takes the one that fits
// the entry (a file of its type that ends where its size says, a folder whose
// ".." names its parent, a cluster near those of its neighbours). Runs inside
// the FAT walk through its hooks.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

class SectorTailMap;
struct FoundFileInfo;

// Flag of FAT32 records: a deleted entry whose start cluster was guessed
// (its high word was cleared when it was deleted). NTFS records use the bit
// for compression.
inline constexpr u16 kFlagRelocated = 0x2000;

// One type code per cluster of a FAT32 volume; 0 until the cluster is
// classified.
struct ClusterTypeMap {
  std::vector<u8> codes;
  bool Covers(u32 c) const { return c < codes.size(); }
};

// A map sized for the volume (cluster count + 2, at most 0x4000000 entries).
// Empty for other kinds.
ClusterTypeMap BuildClusterTypeMap(const PartInfo& volume);

// The type code of the sector at lba: 229 for a folder's first sector (the
// "." and ".." entries), else the signature recognition's type, 234 when
// nothing is recognised or the sector cannot be read.
u32 ClassifyCluster(DevHandle& dev, u64 lba);

// The sector-tail tests of a file of size bytes starting at lba. No map (or
// a sector it does not cover): TailExact is false, TailPlausible true.
bool TailExact(const SectorTailMap* map, u64 lba, u64 size);
bool TailPlausible(const SectorTailMap* map, u64 lba, u64 size);

// The repair over the records [firstId, endId) of a FAT32 volume: deleted
// folders, and deleted files too with includeFiles. A record moved to another
// cluster gets kFlagRelocated. False when nothing ran.
bool RelocateFat32Entries(ClusterTypeMap& map, const ScanStateCell& state, DevHandle& dev, PartInfo& volume,
                          u32 firstId, u32 endId, bool includeFiles, const SectorTailMap* tails = nullptr);

// Whether the listing's record of volume had its start cluster guessed.
bool IsStartGuessed(const PartInfo& volume, const FoundFileInfo& rec);

// Installs the repair into the FAT walk (with the deep scan's tail map when
// a scan ran before the listing).
void InstallFatRelocationHooks();

}  // namespace solvane
