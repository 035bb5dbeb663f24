// Listing a FAT16 or FAT32 volume: the directory chains, the walk of the tree
// into the volume's found-file table (deleted entries included), the volume
// label, and the volume record built from a boot sector.
#pragma once

#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

// A directory read in one go never holds more than 256 clusters or the 2 MiB
// of the largest directory FAT allows (65536 entries), whichever is more.
u64 DirChainBufferBytes(const FatLayout& layout);

// Reads the clusters of the directory that starts at firstCluster into buffer
// (sized with DirChainBufferBytes), appending each cluster's LBA to lbaList.
// Stops at the end of the chain, a cluster outside the volume, a cluster
// already read by this run (the walk's visited set), a full buffer or a stop
// request. A first cluster that does not hold directory entries gives 0,
// except a FAT32 root that keeps a disk checker's FOUND folder. A deleted
// folder has no chain left: while the cluster read last is full of entries,
// it goes on into the next free cluster after it that reads as more entries
// of the same folder (directory sectors throughout, no "." entry of a folder
// of its own, no live entry), passing over clusters in use, clusters read
// before and other data within a few clusters (the folder grew after other
// files and folders took the clusters next to it). Returns the clusters
// read; the directory's bytes are clusters * spc * 512 bytes of buffer.
u32 ReadDirChain(const ScanStateCell& state, DevHandle& dev, const PartInfo& volume, FatWalkState& walk,
                 std::vector<u8>& buffer, u32 firstCluster, std::vector<u64>& lbaList, bool deletedFolder = false);

// What later stages add to the walk: the repair of start clusters of deleted
// FAT32 entries. Unset hooks do nothing.
struct FatWalkHooks {
  // Before the walk, with the FAT loaded (builds what the repair needs).
  std::function<void(const ScanStateCell& state, DevHandle& dev, PartInfo& volume)> beforeWalk;
  // Over the records [firstId, endId): after each directory is listed
  // (foldersOnly) and once over the whole table after the walk.
  std::function<void(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, u32 firstId, u32 endId,
                     bool foldersOnly)>
      relocateStartClusters;
};
void SetFatWalkHooks(FatWalkHooks hooks);

// Directories nested deeper than this are listed but not entered.
inline constexpr u32 kMaxFatDirDepth = 1024;

// Lists the directory at firstCluster (0: the root) under parentId and every
// directory below it, live and deleted, depth first with an explicit stack.
// Every live folder is read before any deleted one: a folder that was moved
// leaves a deleted entry naming the same clusters as its live one, and the
// clusters go to the live folder.
// False when the stop was requested or the directory itself gave nothing.
bool WalkFatDir(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk, u32 firstCluster,
                u32 parentId, bool link, std::vector<u64>& lbaList);

// The whole volume on an opened device: FAT, root records, the walk, the
// volume summary and the linked tree. Needs no configuration switch. walk is
// the state of the run the listing belongs to; the second form is a run of
// its own.
bool ListFatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk);
bool ListFatVolume(const ScanStateCell& state, DevHandle& dev, PartInfo& volume);

// The whole volume (kinds 10, 11, 15), when the "ParseFileSys" switch is on:
// opens the volume's device and lists it. True when the tree was walked.
bool ParseFatVolume(const ScanStateCell& state, PartInfo& volume, FatWalkState& walk);

// Reads the label from the root directory's first entry into VolumeLabel.
bool ReadFatVolumeLabel(DevHandle& dev, PartInfo& volume);

// The record of a FAT volume found through its boot sector (always true).
bool MakeFatPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);

}  // namespace solvane
