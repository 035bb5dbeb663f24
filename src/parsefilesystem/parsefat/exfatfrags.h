// The read list of a file found on an exFAT volume.
#pragma once

#include <vector>

#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// The clusters of file, in file order. With flag 0x200 the FAT chain is
// followed (a free or unusable entry continues with the next cluster);
// without it the file is ceil(size / cluster size) consecutive clusters from
// its first one. Never more clusters than the volume holds.
void GetExfatClusters(const PartInfo& volume, const FoundFileInfo& file, std::vector<u32>& out);

// The extents of file on an exFAT volume: its clusters placed on the volume,
// adjacent ones merged; a file whose valid data length is below its size has
// the list made when it was listed (its valid clusters, then zeros). out is emptied first; true when at least one
// extent was made. The builder fields of each segment are 0.
bool GetExfatFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

}  // namespace solvane
