// Sector tests for file-system structures that more than one reader needs:
// the exFAT directory-sector and label-entry tests (the exFAT parser, the
// signature recognition and the sector classifier) and the sanity test of
// the first sector of a FAT32 table (the FAT parser and the classifier).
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
// why (when given) says what refused the sector.
enum class ExfatDirFault : u8 {
  kNone,
  kTooShort,          // not a whole sector, or no entries left to test
  kBadLabel,          // a label entry with a bad length or characters
  kSetInterrupted,    // a label or file entry inside an open set
  kSetTooShort,       // a file entry with fewer than 2 secondary entries
  kStreamOutOfPlace,  // a stream extension not right after its file entry
  kNameBeforeStream,  // a name (or vendor) entry before the set's stream extension
  kOtherType,         // an entry of a type no directory of files holds
  kNoCompleteSet,     // no set completed, and none running on into the next sector
};
const char* ExfatDirFaultText(ExfatDirFault fault);
bool IsExfatDirSector(ByteView sector, u32 firstEntry, ExfatDirFault* why = nullptr);

// The first sector of a FAT32 table: entry 0 is 0x0FFFFFF8 (low 28 bits),
// entry 1 has the bits 0x0FFFFFF8 set, and each of entries 2..127 is free, an
// end mark (0x0FFFFFF0..0x0FFFFFFF) or a cluster number 2..0x0FFFFFEF that no
// earlier entry holds.
bool PassesFat32SanityTest(ByteView sector);

}  // namespace solvane
