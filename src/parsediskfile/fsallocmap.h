// The allocation maps of the file systems the free-space scans support.
#pragma once

#include "parsediskfile/allocmap.h"

namespace solvane {

// NTFS: the cluster bitmap ($Bitmap) with the volume's cluster geometry;
// FAT12, FAT16 and FAT32: the first table copy; exFAT: the whole volume. For a
// volume whose map cannot be read the answer is false and the scan sweeps
// the whole volume instead.
bool LoadFsAllocationMap(const PartInfo& volume, AllocationMap& out);

}  // namespace solvane
