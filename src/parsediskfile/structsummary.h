// What the deep scan keeps of the NTFS file records and exFAT directory runs
// it finds in raw sectors, for the later rebuild of directories and volumes:
// a FileRecordSummary per FILE record and an ExfatDirRunSummary per run of
// exFAT directory sectors. Both have a fixed packed form (45 and 352 bytes)
// that saved scans hold byte for byte.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/packedtime.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"

namespace solvane {

// ---------------------------------------------------------------------------
// NTFS file records.

// Summary flag bits.
inline constexpr u8 kRecSumInUse = 0x01;         // the record's own flags & 1
inline constexpr u8 kRecSumDirectory = 0x02;     // the record's own flags & 2
inline constexpr u8 kRecSumResidentData = 0x04;  // $DATA is resident
inline constexpr u8 kRecSumIndexAlloc = 0x08;    // an $INDEX_ALLOCATION attribute exists

struct FileRecordSummary {
  u32 recordNumber = 0;       // the header's u32 at 0x2C
  u32 parent = 0;             // low 32 bits of the chosen $FILE_NAME's parent reference
  PackedTime createTime = 0;  // $STANDARD_INFORMATION creation, local time
  PackedTime modifyTime = 0;  // $STANDARD_INFORMATION modification, local time
  std::u16string name;        // the chosen $FILE_NAME (at most 255 characters)
  std::vector<u8> runList;    // the non-resident $DATA run list (1..1023 bytes), or empty
  u64 dataSize = 0;
  u64 allocatedSize = 0;  // non-resident $DATA only
  u8 flags = 0;           // kRecSum* bits

  bool operator==(const FileRecordSummary&) const = default;
};

// Packed layout (45 bytes). The two pointer slots carry no meaning in the
// packed form; a saved scan stores the name and run list beside it.
inline constexpr std::size_t kFileRecordSummaryBytes = 45;
namespace recsum {
inline constexpr std::size_t kRecordNumber = 0;    // u32
inline constexpr std::size_t kParent = 4;          // u32
inline constexpr std::size_t kCreateTime = 8;      // u32 PackedTime
inline constexpr std::size_t kModifyTime = 12;     // u32 PackedTime
inline constexpr std::size_t kNamePointer = 16;    // 4 bytes, written as 0
inline constexpr std::size_t kRunsPointer = 20;    // 4 bytes, written as 0
inline constexpr std::size_t kNameChars = 24;      // u16
inline constexpr std::size_t kRunListBytes = 26;   // u16
inline constexpr std::size_t kDataSize = 28;       // u64
inline constexpr std::size_t kAllocatedSize = 36;  // u64
inline constexpr std::size_t kFlags = 44;          // u8
}  // namespace recsum

void PackFileRecordSummary(const FileRecordSummary& summary, std::span<u8, kFileRecordSummaryBytes> out);
// The fixed fields of a packed summary; name and runList stay empty, and the
// lengths the packed form declares for them come back in nameChars and
// runListBytes. Nothing when fewer than 45 bytes are given.
std::optional<FileRecordSummary> UnpackFileRecordSummary(ByteView bytes, u16& nameChars, u16& runListBytes);

// Summarises one 1024-byte FILE record whose update-sequence fix-up has
// been applied. False (nothing kept) when the record is refused: no "FILE",
// no $STANDARD_INFORMATION reached through a sound attribute chain (an
// extension record has none), or no name. Every
// read is bounded by its attribute and the 1024 bytes of the record.
// why (when given) says what refused the record.
bool SummarizeFileRecord(ByteView record, FileRecordSummary& out, FileRecordFault* why = nullptr);

// ---------------------------------------------------------------------------
// exFAT directory runs.

inline constexpr u32 kExfatRunKindOther = 0;
inline constexpr u32 kExfatRunKindRoot = 1;      // label, bitmap (0x81), up-case table (0x82)
inline constexpr u32 kExfatRunKindEntrySet = 2;  // begins with a file entry set
inline constexpr std::size_t kExfatRunMaxItems = 24;

struct ExfatDirItem {
  u8 type = 0;  // 231 for a subdirectory, else a file type id
  u32 firstCluster = 0;
  u32 dataLength = 0;  // low half of the valid data length
  PackedTime created = 0;
  bool operator==(const ExfatDirItem&) const = default;
};

struct ExfatDirRunSummary {
  u32 kind = kExfatRunKindOther;
  u64 lba = 0;                  // first sector of the run
  u32 sectors = 0;              // entries walked, rounded up to whole sectors
  PackedTime earliestTime = 0;  // smallest non-zero creation time of the entry sets
  u32 smallestCluster = 0;      // smallest non-zero first cluster of the entry sets (0: none)
  u32 largestCluster = 0;
  u32 smallestSubdirLength = 0;  // bytes; 0 when no subdirectory was recorded
  u32 subdirsOfThatLength = 0;
  std::array<ExfatDirItem, kExfatRunMaxItems> items{};
  u32 itemCount = 0;  // at most 24

  bool operator==(const ExfatDirRunSummary&) const = default;
};

// Packed layout (352 bytes).
inline constexpr std::size_t kExfatDirRunSummaryBytes = 352;
namespace runsum {
inline constexpr std::size_t kKind = 0;              // u32
inline constexpr std::size_t kLba = 4;               // u64
inline constexpr std::size_t kSectors = 12;          // u32
inline constexpr std::size_t kEarliestTime = 16;     // u32
inline constexpr std::size_t kSmallestCluster = 20;  // u32
inline constexpr std::size_t kLargestCluster = 24;   // u32
inline constexpr std::size_t kSmallestSubdir = 28;   // u32
inline constexpr std::size_t kSubdirCount = 32;      // u32
inline constexpr std::size_t kItems = 36;            // 24 x 13 bytes
inline constexpr std::size_t kItemBytes = 13;
inline constexpr std::size_t kItemType = 0;     // u8
inline constexpr std::size_t kItemCluster = 1;  // u32
inline constexpr std::size_t kItemLength = 5;   // u32
inline constexpr std::size_t kItemTime = 9;     // u32
inline constexpr std::size_t kItemCount = 348;  // u32
}  // namespace runsum

void PackExfatDirRunSummary(const ExfatDirRunSummary& summary, std::span<u8, kExfatDirRunSummaryBytes> out);
// Nothing when fewer than 352 bytes are given; an item count above 24 is
// cut to 24.
std::optional<ExfatDirRunSummary> UnpackExfatDirRunSummary(ByteView bytes);

// Summarises the entries of a directory run (its bytes from its first
// sector, at lba) while they are label, bitmap, up-case, file, stream and
// name entries.
ExfatDirRunSummary SummarizeExfatRun(ByteView run, u64 lba);

}  // namespace solvane
