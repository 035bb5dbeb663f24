// Listing a volume of any supported file system into its found-file table.
#pragma once

#include <string>
#include <vector>

#include "base/scanstate.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/partinfo.h"

namespace solvane {

// FAT12, FAT16, FAT32, exFAT and NTFS: the kinds whose files can be listed.
bool IsListableKind(FileSystemKind kind);

// A source (disk, partition or image) and its volumes as the partition
// search finds them over the whole source; the command line numbers them
// from 1 in this order.
struct SourceVolumes {
  PartInfo disk;  // the source itself
  PartInfoList volumes;
};
// Why a source's volumes could not be looked for.
enum class SourceFault : u8 {
  kNone,
  kCannotOpen,  // no such source, or not one the program can open
  kCannotRead,  // opened, but its device refused the reading handle
};
// Opens source and finds its volumes (the file systems' builders installed
// first). On failure error holds the system's error number of the step that
// failed.
SourceFault FindVolumesOfSource(const std::string& source, SourceVolumes& out, int& error);
// The numbers (from 1) of the volumes whose files can be listed.
std::vector<u32> ListableVolumeNumbers(const PartInfoList& volumes);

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
