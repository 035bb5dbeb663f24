// Listing a volume of any supported file system into its found-file table.
#pragma once

#include "base/scanstate.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/partinfo.h"

namespace solvane {

// Installs the file systems' volume builders and kind decision into the
// partition search, in place of the boot-sector-only defaults. Programs call
// it once at start.
void RegisterFileSystems();

// What the listings of one run remember between volumes: the sectors the FAT
// and exFAT walks have taken, and the NTFS extents, index clusters and
// index-entry candidates. Owned by the run (one deep scan, one command's
// listing of its volumes), so two runs never see each other's.
struct VolumeWalkState {
  FatWalkState fat;
  NtfsWalkState ntfs;
};

// Lists the file system of volume (by its FsKind) into volume.FileTable, deleted
// entries included, as part of the run that owns walk; the second form is a run
// of its own. False when the kind is not listable or nothing was walked.
bool ParseVolume(const ScanStateCell& state, PartInfo& volume, VolumeWalkState& walk);
bool ParseVolume(const ScanStateCell& state, PartInfo& volume);

}  // namespace solvane
