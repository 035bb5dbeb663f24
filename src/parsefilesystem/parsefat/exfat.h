// exFAT volumes: the geometry from the boot sector, the FAT and allocation
// bitmap copies, the directory walk into the found-file table (deleted entry
// sets included), the volume label and the volume record built from a boot
// sector.
#pragma once

#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/bootlayout.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

// A FAT longer than this many sectors is not loaded (directories are then
// read one cluster deep, fragmented files contiguously).
inline constexpr u64 kMaxExfatFatSectors = 0x100000;
// The largest allocation bitmap loaded, in bytes.
inline constexpr u64 kMaxExfatBitmapBytes = 0x20000000;
// The largest directory exFAT allows (and the most read of one).
inline constexpr u64 kMaxExfatDirBytes = 256ull << 20;
// Directories nested deeper than this are listed but not entered.
inline constexpr u32 kMaxExfatDirDepth = 1024;

struct ExfatLayout {
  u64 startLba = 0;
  u64 fatLba = 0;
  u32 fatLength = 0;     // sectors
  u64 heapLba = 0;       // LBA of cluster 2
  u32 clusterCount = 0;  // clusters 2 .. clusterCount + 1, all inside the volume
  u32 rootCluster = 0;
  u32 clusterShift = 0;  // sectors per cluster = 1 << clusterShift

  u32 Spc() const { return 1u << clusterShift; }
  u64 ClusterBytes() const { return static_cast<u64>(kSectorBytes) << clusterShift; }
  bool IsDataCluster(u64 c) const { return c >= 2 && c <= static_cast<u64>(clusterCount) + 1; }
  u64 ClusterLba(u32 c) const { return heapLba + (static_cast<u64>(c - 2) << clusterShift); }
};

// The layout of an exFAT volume from its boot sector; the cluster count is
// cut to the clusters that lie inside volumeSectors (0: no limit). False when
// the sector-size shift is not 9, the cluster shift above 16, or the cluster
// heap lies outside the volume.
bool ComputeExfatLayout(ByteView boot, u64 startLba, u64 volumeSectors, ExfatLayout& out);
bool ExfatLayoutOf(const PartInfo& volume, ExfatLayout& out);

// The exFAT FAT entry of cluster c (0 past the copy's end).
inline u32 ExfatFatEntry(const PartInfo& volume, u32 c) {
  if (!volume.FatTable) return 0;
  return ByteView(volume.FatTable->data(), volume.FatTable->size()).U32(static_cast<std::size_t>(c) * 4);
}

// A subfolder found by ParseExfatEntries, to be listed next.
struct ExfatSubdir {
  u32 id = 0;
  u32 firstCluster = 0;
  u64 length = 0;
  bool contiguous = false;  // stored without a FAT chain
  bool deleted = false;     // its entry set is deleted
};

// What later stages add: the merge of recycled folders after the tree is
// linked. Unset: nothing.
struct ExfatWalkHooks {
  std::function<void(PartInfo& volume)> afterLink;
};
void SetExfatWalkHooks(ExfatWalkHooks hooks);

// The clusters of a directory of length bytes from firstCluster: the FAT chain
// (or consecutive clusters when it is stored without one, or the first alone
// when there is no FAT copy), never a cluster twice, never past the volume or
// 256 MiB.
std::vector<u32> ExfatDirClusters(const PartInfo& volume, u32 firstCluster, u64 length, bool contiguous);

// Lists the directory at firstCluster under parentId and everything below it,
// depth first with an explicit stack; every live folder before any deleted
// one, so that the clusters of a moved folder go to its live entry. A
// directory cluster the walk's run has already listed is not listed again.
// False when the stop was requested or the directory itself gave nothing.
bool WalkExfatDir(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk, u32 firstCluster,
                  u64 length, bool contiguous, u32 parentId, bool link);

// Loads the FAT and the allocation bitmap into the volume record.
void LoadExfatTables(const ScanStateCell& state, DevHandle& dev, PartInfo& volume);

// The whole volume on an opened device. Needs no configuration switch. walk
// is the state of the run the listing belongs to; the second form is a run of
// its own.
bool ListExfatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk);
bool ListExfatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume);
// The whole volume when the "ParseFileSys" switch is on.
bool ParseExfatVolume(const ScanStateCell& state, PartInfo& volume, FatWalkState& walk);

bool ReadExfatVolumeLabel(DevHandle& dev, PartInfo& volume);
bool MakeExfatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);

}  // namespace solvane
