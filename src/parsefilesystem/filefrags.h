// The read list of a found file, for every volume kind.
#pragma once

#include <vector>

#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// Builds the ReadSegment list of file on volume. False when no extent could be
// made (resident data is read through the record instead).
bool GetFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

}  // namespace solvane
