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
  kReadError,    // a read failed (what the read-error policy gave for it is in the output)
  kStopped,
  kSinkFailed,
  kOkWithZeros,  // every byte given, zeros for the sectors that could not be read (ReadErrorPolicy::kSalvage)
  kDeviceLost,   // the device went away and the reconnect prompt was cancelled
};
const char* FileReadStatusText(FileReadStatus status);

// Whether the file's clusters are not its bytes (NTFS compressed or
// encrypted data).
bool IsTransformedData(const PartInfo& volume, const FoundFileInfo& file);

// What a read does about sectors it cannot read: bad ones, and ones past the
// end of a source that was cut off.
enum class ReadErrorPolicy {
  // Zeros stand in for a chunk that failed and the read goes on (kReadError
  // at the end).
  kZerosAndGoOn,
  // The read ends at the chunk that failed, after the sectors of it that lie
  // before the source's end (kReadError).
  kStop,
  // A chunk that failed is read again in pieces, a failing piece sector by
  // sector: only the unreadable sectors are zeros (kOkWithZeros).
  kSalvage,
};

struct FileReadOptions {
  const ScanStateCell* state = nullptr;  // a stop request ends the read (kStopped)
  // Give the clusters of a compressed or encrypted NTFS file as they lie on
  // the disk instead of refusing it (kTransformed).
  bool rawTransformed = false;
  ReadErrorPolicy onReadError = ReadErrorPolicy::kZerosAndGoOn;
  // Read through this opened device instead of opening the volume's own.
  DevHandle* device = nullptr;
  // At most this many bytes of the file (a size claimed past the end of its
  // volume is cut to the volume's).
  u64 byteLimit = UINT64_MAX;
  // The most bytes handed to the sink per call (a multiple of 512; with
  // kStop, the part of the file kept before a failed chunk is whole chunks).
  u32 chunkBytes = kReadChunkBytes;
};

// What a read did besides its status.
struct FileReadReport {
  u64 delivered = 0;     // bytes handed to the sink
  bool pastEnd = false;  // some of the data lies past the end of the source
};

// Streams the file's data (its size, at most byteLimit bytes) to sink in
// chunks, never holding the whole file. Resident NTFS data comes out of its
// record; under kStop and kSalvage a record that holds less than the size is
// a read error and gives nothing. A compressed or encrypted NTFS file is
// refused unless rawTransformed is set.
//
// The read-error policies other than kZerosAndGoOn read only the sectors the
// size needs; a device found gone offers the reconnect prompt (a Cancel ends
// the read with kDeviceLost), and sectors past the end of the source count as
// failed reads (GetReadState().OtherReads and OtherFails).
FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const FileReadOptions& options, FileReadReport* report = nullptr);
FileReadStatus ReadFileData(const PartInfo& volume, const FoundFileInfo& file, const DataSink& sink,
                            const ScanStateCell* state = nullptr, bool rawTransformed = false);

// The same for the record with id in the volume's table, completed first as
// GetFileFragsById does (an NTFS attribute list resolved into the record).
FileReadStatus ReadFileDataById(PartInfo& volume, u32 id, const DataSink& sink, const FileReadOptions& options,
                                FileReadReport* report = nullptr);

}  // namespace solvane
