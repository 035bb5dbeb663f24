// The read list of a file found on a FAT16 or FAT32 volume.
#pragma once

#include <vector>

#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// Builds the extents of file (a record of a FAT16, FAT32 or rebuilt FAT32
// volume) from its first cluster and the volume's FAT copy. A live file follows
// its cluster chain; where the chain is free (a deleted file), ends early or
// leaves the volume, the next consecutive cluster is taken until the size is
// covered. A deleted folder is one extent of its size at its first cluster.
// Adjacent clusters are merged. out is emptied first; true when at least one
// extent was made. The builder fields of each segment are 0.
bool GetFatFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

}  // namespace solvane
