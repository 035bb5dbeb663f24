// The two file-system structures that signature recognition reports itself:
// the first sector of a FAT32 allocation table and the sectors of an exFAT
// directory. The sector tests themselves live in storage/fssectors.h; here is
// the walk that finds a FAT32 table's length.
#pragma once

#include "base/bytes.h"
#include "storage/fssectors.h"

namespace solvane {

// The length of a FAT32 table whose bytes from its first sector are given.
struct Fat32TableTrack {
  enum class Status { kValid, kNeedMore, kInvalid } status = Status::kInvalid;
  u64 tableBytes = 0;  // kValid: where the second copy begins
};
// Walks the entries from entry 2: an entry of 1 or above 0x0FFFFFFF is
// invalid; a cluster number that follows neither from its index nor from the
// previous entry must not repeat. At each sector boundary from 8192 bytes on,
// a sector passing the sanity test whose 8188 bytes from its start repeat
// the first 8188 bytes of the table starts the second copy. kNeedMore while fewer than 8192 bytes
// are given or the end of the bytes is reached first.
Fat32TableTrack TrackFat32Table(ByteView table);

}  // namespace solvane
