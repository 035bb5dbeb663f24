// Listing an NTFS volume: the MFT's own extents, every FILE record into the
// volume's found-file table (deleted ones included), extension records joined
// to their base records, the volume label and free space, and the cluster
// bitmap.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "catalogue/records.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

using MftRunList = std::vector<MftRun>;
// Room for one record of any size a volume may have (1024 to 4096 bytes).
using MftRecordBuffer = std::array<u8, 4096>;

// The sector of MFT record n (records of recordSectors sectors), or nothing
// when n lies beyond the extents or in a sparse one.
std::optional<u64> MftRecordLba(const MftRunList& runs, u64 record, u32 recordSectors = 2);

// The MFT's extents, from the $DATA of record 0 at the MFT cluster, or at the
// mirror cluster when that fails. Each extent's firstRecord is the number of
// the first record it holds. Extents are cut at the 2,000,000th record.
bool LocateMft(DevHandle& dev, const PartInfo& volume, MftRunList& runs);

// Reads record n, of recordBytes bytes, into the start of out (fix-up
// applied). False when it cannot be located or read, or its fix-up does not
// match.
bool ReadMftRecord(DevHandle& dev, const MftRunList& runs, u64 record, MftRecordBuffer& out, u32 recordBytes = 1024);

// Every usable FILE record of the extents into the volume's table (unlinked),
// then extension records joined to their base records; the clusters of the
// records' index allocations are noted in walk. False when stopped.
bool ScanMftRecords(const ScanStateCell& state, DevHandle& dev, PartInfo& volume, const MftRunList& runs,
                    NtfsWalkState& walk);

// Joins the extension records of the table to their base records (resident
// attribute lists become FileFrag lists; non-resident ones keep their run
// list for the reader) and releases the extension records.
void ResolveAttributeLists(PartInfo& volume);

// Sets VolumeLabel from the $VOLUME_NAME of record 3.
bool ReadNtfsVolumeLabel(DevHandle& dev, PartInfo& volume);

// The record of an NTFS volume found through its boot sector: range, boot
// sector, kind, label (or the "LocalDisk" text), display name and free
// space. Always true.
bool MakeNtfsPartInfo(const PartInfo& base, DevHandle& dev, ByteView boot, u64 start, u64 limit, PartInfo& out);

// The volume's cluster bitmap ($Bitmap, record 6), at most one bit per
// cluster of the volume: bit c mod 8 of byte c / 8 is set for an allocated
// cluster. The first form reads the volume given, the second the source
// being scanned (CurrDevice). False, with an empty bitmap, on any failure.
bool ReadNtfsClusterBitmap(const PartInfo& volume, std::vector<u8>& bitmap);
bool ReadNtfsClusterBitmap(std::vector<u8>& bitmap);

// The whole listing of an NTFS volume into volume.FileTable (unless the
// configuration switch "ParseFileSys" is off). The MFT's extents and its
// index clusters go into walk, the state of the run the listing belongs to,
// and walk's index-entry candidates the volume lacks come in. False when
// nothing could be listed or the state cell asked to stop.
bool ParseNtfsVolume(const ScanStateCell& state, PartInfo& volume, NtfsWalkState& walk);
// The listing without the configuration switch; the second form is a run of
// its own.
bool ListNtfsVolume(const ScanStateCell& state, PartInfo& volume, NtfsWalkState& walk);
bool ListNtfsVolume(const ScanStateCell& state, PartInfo& volume);

}  // namespace solvane
