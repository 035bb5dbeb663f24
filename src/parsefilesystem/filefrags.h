// The read list of a found file, for every volume kind, and reading a file's
// data through it.
#pragma once

#include <vector>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "parsefilesystem/parsentfs/ntfsread.h"
#include "storage/partinfo.h"

namespace solvane {

// Builds the ReadSegment list of file on volume: a FileFrag list when the
// record holds one; NTFS run lists, resident data (one extent of two sectors
// at the file's MFT record) and non-resident attribute lists; FAT and exFAT
// cluster chains; one extent at dataLba for carved and rebuilt files. False
// when no extent could be made, and for hidden or unnamed records.
bool GetFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

// The same for the record with id in the volume's table (valid id, visible
// record). An NTFS file whose attribute list is non-resident keeps the
// resolved extents as its FileFrag list, so the list is read only once.
bool GetFileFragsById(PartInfo& volume, u32 id, std::vector<ReadSegment>& out);

enum class FileReadStatus {
  kOk,
  kNotAFile,     // a folder
  kTransformed,  // NTFS compressed or encrypted: the clusters are not the file's bytes
  kNoExtents,    // no read list could be made
  kCannotOpen,   // the volume's device could not be opened
  kShort,        // the extents end before the file's size
  kReadError,    // a read failed; zeros stand in the output for what was lost
  kStopped,
  kSinkFailed,
};
const char* FileReadStatusText(FileReadStatus status);

// Streams the file's data (size bytes) to sink in chunks of at most
// kReadChunkBytes, never holding the whole file. Resident NTFS data comes
// out of its record. A compressed or encrypted NTFS file is refused with
// kTransformed unless rawTransformed is set (then its clusters are given as
// they lie on the disk).
FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const ScanStateCell* state = nullptr, bool rawTransformed = false);

}  // namespace solvane
