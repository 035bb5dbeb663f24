// Reading the data of NTFS files: resident data out of the MFT record, the
// extents of files whose attribute list is non-resident, and the first bytes
// of a file. Also the bounded, streaming read of a ReadSegment list that the
// readers of every file system share.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/scanstate.h"
#include "catalogue/records.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

// Bytes handed to a sink per call at most.
inline constexpr u32 kReadChunkBytes = 1u << 20;

// Receives the data of a file in order; false stops the read.
using DataSink = std::function<bool(std::span<const u8> bytes)>;

enum class DataReadStatus {
  kOk,          // every byte up to the limit was delivered
  kShort,       // the extents end before the limit
  kReadError,   // a read failed (its bytes were delivered as zeros)
  kStopped,     // the state cell said stop
  kSinkFailed,  // the sink refused
};

// Streams up to byteLimit bytes of the extents to sink in chunks of at most
// kReadChunkBytes; an extent at or above 2^48 reads as zeros without touching
// the device. A failed read goes on with zeros and reports kReadError at the
// end.
DataReadStatus ReadSegmentData(DevHandle& dev, const std::vector<ReadSegment>& segs, u64 byteLimit,
                               const ScanStateCell* state, const DataSink& sink);

// The resident $DATA value of the record at lba (two sectors, fix-up
// applied): at most limit bytes into out. Returns the bytes copied (0 when
// the record or its value is unusable).
u32 ReadResidentData(DevHandle& dev, u64 lba, u32 limit, std::vector<u8>& out);

// The read list of an NTFS file (flag 0x40 lists aside): resident data is one
// extent of two sectors at its record; a non-resident attribute list is
// resolved through the volume's MFT; otherwise the record's run list is
// placed. False when no extent results.
bool NtfsFileSegments(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out);

// Resolves a non-resident attribute list (flag 0x1000): reads the list, then
// each extension record its $DATA entries name, and gathers their extents in
// order. The first $DATA extent gives dataLba, and size when the record has
// none. False when the list is outside 33..0x3FFFFFF bytes, unreadable, or
// names no usable record.
bool ResolveNonResidentList(const PartInfo& volume, DevHandle& dev, const FoundFileInfo& file,
                            std::vector<FileFrag>& frags, u64& dataLba, u64& size);

// The first byteCount bytes of an NTFS file (never past its size) into out.
bool ReadNtfsFileHead(const ScanStateCell* state, const PartInfo& volume, const FoundFileInfo& file, u64 byteCount,
                      std::vector<u8>& out);

}  // namespace solvane
