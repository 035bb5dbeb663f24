// NTFS run lists: decoding the packed runs of a non-resident attribute and
// placing them on the device as ReadSegment extents.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// One decoded run: the signed cluster offset from the previous run's start
// and the cluster count. A sparse run (no offset field) carries kSparseRunOffset.
struct NtfsRun {
  std::int64_t offset = 0;
  u32 clusters = 0;

  bool sparse() const;
};
inline constexpr std::int64_t kSparseRunOffset = std::int64_t{1} << 48;
// More runs than this in one list is damage, not a file.
inline constexpr std::size_t kMaxRunsPerList = 1u << 20;

// Decodes runs until a zero header byte or the end of the bytes. Decoding
// ends early (keeping the runs before) at a run whose fields do not fit in
// the bytes, whose length field is empty or wider than 8 bytes, whose offset
// field is wider than 8 bytes, or whose cluster count is 0 or above 2^32 - 1.
std::vector<NtfsRun> DecodeRunList(ByteView bytes);

// 512-byte sectors per cluster of an NTFS volume, from its boot sector
// (sectors per cluster times bytes per sector / 512); 0 when the boot sector
// holds no usable value.
u32 NtfsClusterSectors(const PartInfo& volume);
// Bytes of one MFT record of an NTFS volume, from its boot sector (1024 when
// the boot sector gives no usable size).
u32 NtfsRecordBytes(const PartInfo& volume);
inline u32 NtfsRecordSectors(const PartInfo& volume) { return NtfsRecordBytes(volume) / kSectorBytes; }
// Clusters of the volume: its total sectors from the boot sector (or its
// SectorCount when that field is 0), divided by the cluster size.
u64 NtfsVolumeClusters(const PartInfo& volume);

// Decodes and places a run list: each run's LBA from the volume's StartLba
// and the running cluster position; a sparse run gets an LBA at or above
// 2^48 (it reads as zeros). Placing ends at a run that would start before the
// volume or end beyond it. False when no run results.
bool RunsToFrags(const PartInfo& volume, ByteView runList, std::vector<ReadSegment>& out);

}  // namespace solvane
