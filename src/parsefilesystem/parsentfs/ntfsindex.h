// NTFS index records (INDX): the copies of file names, sizes and times that
// directories keep. The deep scan hands every index record it meets to
// ParseIndxRecord; its live and left-over entries become candidate records in
// the run's walk state, which the listing of an NTFS volume adds as deleted
// files when the volume lacks them. The clusters that hold the index records
// of listed volumes are noted there so the scan can tell them from found ones.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/partinfo.h"

namespace solvane {

// The deep scan's test of one sector: does it begin an index record?
bool IsIndxRecordSector(ByteView sector);

// Puts the saved sector-end words back into a 4096-byte index record, for
// each sector whose end holds the update sequence number (the others are
// left as they are: a torn record still has readable entries). Returns the
// number of sectors fixed; 0 when the update-sequence array is unusable.
u32 ApplyIndxFixup(std::span<u8> record);

// The walk over an index record's entry list that the scan's test and the
// parser share: from the first entry (24 + the u32 at 24), each entry whose
// flags are 0 or 1 and whose length is not 0 and stays inside data (at most
// 4096 bytes), while at least a one-character entry's bytes remain; visit
// (offset, length) answers whether to go on. Answers the offset where the
// walk stopped.
template <class Visit>
std::size_t WalkIndxEntries(ByteView data, Visit&& visit);

// The parent directory (record number) an index record's entries name: the
// first entry with a name in one of the four name spaces, walked as
// WalkIndxEntries does over the record's bytes as far as data holds them.
// Nothing without such an entry.
std::optional<u32> IndxFirstParent(ByteView data);

// Which entries of an index record become candidates.
enum class IndxEntries : u8 {
  kAll,        // live entries and those left in the slack
  kSlackOnly,  // a record of a listed volume: its live entries are listed
};

// Takes the candidates of one 4096-byte index record (as found on disk; the
// fix-up is applied to a copy): the directory its live entries share, the
// live entries, then the entries left in the slack. Candidates of the file
// types that are taken from index entries go into walk's index-entry list.
// Folder entries note their names in walk. Returns the number of candidates
// made (kept or not).
u32 ParseIndxRecord(ByteView record, NtfsWalkState& walk, IndxEntries which = IndxEntries::kAll);
// Why a record gave no candidates (kNone: it was taken, though it may still
// have held none that fit).
enum class IndxFault : u8 {
  kNone,
  kTooShort,         // fewer than 4096 bytes
  kNoSignature,      // no "INDX" at 0
  kBadFirstEntry,    // the first entry lies past the record
  kBadRecordNumber,  // an entry naming record 0 (but the root's "$MFT"), or the same record as the one before
  kMixedParents,     // live entries of different directories (or of directory 0)
  kNoEntries,        // no named live entry
};
const char* IndxFaultText(IndxFault fault);
// The same, giving every candidate made instead of filtering it into the list.
u32 ParseIndxRecordInto(ByteView record, std::vector<FoundFileInfo>& candidates, IndxFault* why = nullptr,
                        IndxEntries which = IndxEntries::kAll);

// Whether a candidate is kept: its file type (by its name) has a minimum
// size for index entries and its size is above it.
bool KeepIndxCandidate(const FoundFileInfo& candidate);

// After an NTFS listing: adds the candidates of walk's list that the listing
// lacks as deleted files (within the volume's time range), and drops the spent
// ones from the list. Nothing while the walk's matching is off; a candidate
// not yet paired with a carved file (no data sector), or whose data lies
// outside the volume, waits. Returns the number of records added.
u32 AddIndxItems(PartInfo& volume, NtfsWalkState& walk);

// Notes in walk the clusters of an $INDEX_ALLOCATION run list of volume
// (extents of fewer than 16 clusters).
void NoteIndexClusters(const PartInfo& volume, ByteView runList, NtfsWalkState& walk);

template <class Visit>
std::size_t WalkIndxEntries(ByteView data, Visit&& visit) {
  const std::size_t size = data.size() < ntfs::kIndxBytes ? data.size() : ntfs::kIndxBytes;
  const u64 first = ntfs::kIndxEntriesBase + u64{data.U32(ntfs::kIndxEntriesBase)};
  if (first >= size) return size;
  std::size_t pos = static_cast<std::size_t>(first);
  while (pos + ntfs::kIeName + 1 <= size) {
    const u16 flags = data.U16(pos + ntfs::kIeFlags);
    const std::size_t length = data.U16(pos + ntfs::kIeLength);
    if ((flags != 0 && flags != 1) || length == 0 || length > size - pos) break;
    if (!visit(pos, length)) break;
    pos += length;
  }
  return pos;
}

}  // namespace solvane
