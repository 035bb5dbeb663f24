// The read list of a file found on a FAT16 or FAT32 volume.
#pragma once

#include <vector>

#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// Builds the extents of file (a record of a FAT12, FAT16, FAT32 or rebuilt
// FAT32 volume) from its first cluster and the volume's FAT copy, never more
// than its size needs.
// - A live file follows its cluster chain and stops where the chain stops: at
//   an end mark, a free or bad cluster, a link out of the volume or back into
//   itself. The extents then cover less than the size, and the file is
//   incomplete; the clusters after its chain belong to other files.
// - A deleted file (its FAT entries are free) takes consecutive clusters from
//   its first one, passing over every cluster the FAT marks as used by another
//   chain; when its first cluster is in use again, its data is gone (false).
// - A deleted folder is one extent of its size at its first cluster.
// Adjacent clusters are merged. out is emptied first; true when at least one
// extent was made. The builder fields of each segment are 0.
bool GetFatFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

}  // namespace solvane
