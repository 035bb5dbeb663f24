// The allocation maps of the file systems the free-space scans support.
#pragma once

#include "parsediskfile/allocmap.h"

namespace solvane {

// NTFS: the cluster bitmap ($Bitmap) with the volume's cluster geometry;
// exFAT: the whole volume. FAT16 and FAT32 volumes have no loader here yet
// (their table copy comes with the FAT table reader); for them, as for any
// volume whose map cannot be read, the answer is false and the scan sweeps
// the whole volume instead.
bool LoadFsAllocationMap(const PartInfo& volume, AllocationMap& out);

}  // namespace solvane
