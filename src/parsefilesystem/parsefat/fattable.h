// Loading a FAT volume's allocation table into memory, with the repair of the
// damage a stray USB command block leaves in it.
#pragma once

#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "storage/devhandle.h"
#include "storage/fssectors.h"
#include "storage/partinfo.h"

namespace solvane {

// Never more of a FAT than this many sectors (128 MiB) is held in memory.
inline constexpr u64 kMaxFatSectors = 0x40000;

// Sectors of the first FAT worth loading: the table size, but no more than
// the entries of the volume's clusters need, the device holds, and 128 MiB.
u64 FatSectorsToLoad(const FatLayout& layout, const DevHandle& dev);

// Mends a FAT whose first sector was overwritten by a USB command block
// ("USBC"): either the first sector is rebuilt (the table is otherwise in
// place) or the table is moved down one sector (it was read one sector late).
// Any other buffer, and one shorter than two sectors, is left alone. Returns
// whether the buffer was changed.
bool RepairUsbcFat(std::span<u8> table);

// Loads the volume's FAT into volume.FatTable: the first copy, the second
// when the first is unreadable or (FAT32) fails the sanity test, and sector by
// sector from either when both whole reads fail. The tables' LBAs go into
// the walk's visited set unless a FAT32 table stays insane. Nothing is loaded
// when the layout is unusable. Returns whether a copy is now held.
bool LoadFat(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, FatWalkState& walk);

// The volume's first FAT in one read through its own device handle, repaired
// as above; false (out empty) when the read fails or the layout is unusable.
bool ReadFatCopy(const PartInfo& volume, std::vector<u8>& out);

// Clusters 2 .. last whose entry in table is not 0.
u64 CountUsedClusters(ByteView table, const FatLayout& layout);

}  // namespace solvane
