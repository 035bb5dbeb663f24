// Turning a signature hit into a found file of the carved-files volume, and
// the generated name it gets.
#pragma once

#include <string>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "storage/partinfo.h"

namespace solvane {

// Ids below this are left to the class and type folders of the carved-files
// volume.
inline constexpr u32 kCarvedFirstFileId = 233;

// The name of a carved file: the start sector in lower-case hexadecimal, a
// dot and the type's extension; for documents (36, 37, 38, 87, 89, 90) and
// MP3 files (54) with details, prefixed by each non-empty slot A, B, D, C
// followed by "__", with characters a file name cannot hold (and those
// outside printable ASCII and the common CJK block) replaced by "_".
std::u16string BuildCarvedName(u32 type, const DocDetails* details, u64 lba);

// The folder a carved file is filed under: Word, Excel and PowerPoint
// documents go to their group types 172, 173 and 174.
u32 CarvedFilingType(u32 type);

// What the hit-to-found-file step remembers for one scan.
struct CarvedFileMemory {
  bool haveMov = false;
  u64 lastMovLba = 0;  // start sector of the last mov (67) file made
};

// Adds the found file of a hit (type 36..176, result neither need-more nor
// invalid) to the carved-files volume, creating its type and class folders
// when missing: parent = the filing type, typeId = the hit's type, dataLba =
// its sector, size = its size, flags "in use". Answers the new id, or 0 when
// the hit makes no file (an exe, a second mov at the same sector, a result
// or type that does not qualify, or a full table).
u32 AddCarvedFile(PartInfo& carvedVolume, const SignatureHit& hit, const DocDetails* details, CarvedFileMemory& memory);

}  // namespace solvane
