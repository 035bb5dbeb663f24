// Sector tests for the two file-system structures that signature recognition
// reports itself: the first sector of a FAT32 allocation table and the
// sectors of an exFAT directory. The sector classifier uses the same tests.
#pragma once

#include "base/bytes.h"

namespace solvane {

// An exFAT volume-label entry (32 bytes): type 0x83 or 0x03, a character
// count below 16, that many non-zero UTF-16 characters from byte 2, and
// zeros up to byte 31.
bool IsExfatLabelEntry(ByteView entry);

// Whether the 32-byte entries firstEntry..15 of a 512-byte sector look like
// an exFAT directory: only label, file, stream-extension and file-name
// entries in the order of complete entry sets (the tail of a set begun in the
// previous sector is passed over), at least one set completed, or one set
// that runs on into the next sector and fills the rest of this one.
bool IsExfatDirSector(ByteView sector, u32 firstEntry);

// The first sector of a FAT32 table: entry 0 is 0x0FFFFFF8 (low 28 bits),
// entry 1 has the bits 0x0FFFFFF8 set, and each of entries 2..127 is free, an
// end mark (0x0FFFFFF0..0x0FFFFFFF) or a cluster number 2..0x0FFFFFEF that no
// earlier entry holds.
bool PassesFat32SanityTest(ByteView sector);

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
