// Listing a volume of any supported file system into its found-file table.
#pragma once

#include "base/scanstate.h"
#include "storage/partinfo.h"

namespace solvane {

// Installs the file systems' volume builders and kind decision into the
// partition search, in place of the boot-sector-only defaults. Programs call
// it once at start.
void RegisterFileSystems();

// Lists the file system of volume (by its FsKind) into volume.FileTable, deleted
// entries included. False when the kind is not listable or nothing was walked.
bool ParseVolume(const ScanStateCell& state, PartInfo& volume);

}  // namespace solvane
