#include "filetypes/carving/structuretests.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace solvane {

namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr u32 kEntriesPerSector = 16;

constexpr u8 kLabelEntry = 0x83;
constexpr u8 kLabelEntryDeleted = 0x03;
constexpr u8 kFileEntry = 0x85;
constexpr u8 kFileEntryDeleted = 0x05;
constexpr u8 kStreamEntry = 0xC0;
constexpr u8 kStreamEntryDeleted = 0x40;
constexpr u8 kNameEntry = 0xC1;
constexpr u8 kNameEntryDeleted = 0x41;
constexpr u8 kBitmapEntry = 0x81;
constexpr u8 kUpcaseEntry = 0x82;

constexpr std::size_t kLabelCountOffset = 1;  // u8 characters
constexpr std::size_t kLabelTextOffset = 2;   // UTF-16
constexpr std::size_t kSecondaryCountOffset = 1;

bool IsFile(u8 t) { return t == kFileEntry || t == kFileEntryDeleted; }
bool IsStream(u8 t) { return t == kStreamEntry || t == kStreamEntryDeleted; }
bool IsName(u8 t) { return t == kNameEntry || t == kNameEntryDeleted; }
bool IsLabel(u8 t) { return t == kLabelEntry || t == kLabelEntryDeleted; }

constexpr u32 kFat32EntryMask = 0x0FFFFFFF;
constexpr u32 kFat32Media = 0x0FFFFFF8;
constexpr u32 kFat32LastCluster = 0x0FFFFFEF;
constexpr u32 kFat32EndFirst = 0x0FFFFFF0;
constexpr u32 kSanityEntries = 128;
constexpr std::size_t kTrackFirstBytes = 8192;
constexpr std::size_t kCopyCompareBytes = 8188;

// The cluster numbers a table walk has met, one bit per possible number
// (2..0x0FFFFFEF), in 4 KiB pages made when first touched: a table of
// millions of entries costs at most 32 MiB, never a node per entry.
class ClusterBitset {
 public:
  ClusterBitset() : pages_(kPages) {}
  // Marks value; false when it was marked already.
  bool Insert(u32 value) {
    std::unique_ptr<u64[]>& page = pages_[value >> kPageShift];
    if (!page) page = std::make_unique<u64[]>(kPageWords);  // zeroed
    const u32 bit = value & kPageMask;
    u64& word = page[bit >> 6];
    const u64 mask = u64{1} << (bit & 63);
    if ((word & mask) != 0) return false;
    word |= mask;
    return true;
  }

 private:
  static constexpr u32 kPageShift = 15;  // 32768 bits per page
  static constexpr u32 kPageMask = (1u << kPageShift) - 1;
  static constexpr std::size_t kPageWords = (std::size_t{1} << kPageShift) / 64;
  static constexpr std::size_t kPages = (std::size_t{kFat32EntryMask} + 1) >> kPageShift;
  std::vector<std::unique_ptr<u64[]>> pages_;
};

}  // namespace

// The FAT and exFAT parsers carry their own copies of these three sector
// tests under the same names. A program that links both libraries takes the
// parsers' copies (these are weak) instead of failing to link; programs
// without the parsers use these.
#define SOLVANE_SHARED_SECTOR_TEST __attribute__((weak))

SOLVANE_SHARED_SECTOR_TEST bool IsExfatLabelEntry(ByteView entry) {
  if (!entry.Has(0, kEntryBytes) || !IsLabel(entry.U8(0))) return false;
  const u32 count = entry.U8(kLabelCountOffset);
  if (count >= 16) return false;
  for (u32 i = 0; i < count; ++i) {
    if (entry.U16(kLabelTextOffset + 2 * i) == 0) return false;
  }
  for (std::size_t k = kLabelTextOffset + 2 * count; k < kEntryBytes; ++k) {
    if (entry.U8(k) != 0) return false;
  }
  return true;
}

SOLVANE_SHARED_SECTOR_TEST bool IsExfatDirSector(ByteView sector, u32 firstEntry) {
  if (!sector.Has(0, kSectorBytes) || firstEntry >= kEntriesPerSector) return false;
  u32 completed = 0;
  bool inSet = false;
  bool expectStream = false;
  u32 remaining = 0;
  u32 fileEntries = 0;
  u32 fileSlot = 0;
  u32 streamsAfterFile = 0;
  u32 end = kEntriesPerSector;
  for (u32 i = firstEntry; i < kEntriesPerSector; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kEntryBytes;
    const u8 t = sector.U8(at);
    if (t == 0) {
      end = i;
      break;
    }
    if ((i == 1 && t == kBitmapEntry) || (i == 2 && t == kUpcaseEntry)) continue;
    if (IsLabel(t)) {
      if (!IsExfatLabelEntry(sector.Sub(at, kEntryBytes)) || inSet) return false;
    } else if (IsFile(t)) {
      if (inSet) return false;
      remaining = sector.U8(at + kSecondaryCountOffset);
      // A set holds at least its stream extension and one name entry.
      if (remaining < 2) return false;
      inSet = true;
      expectStream = true;
      ++fileEntries;
      fileSlot = i;
    } else if (IsStream(t)) {
      if (inSet) {
        if (!expectStream) return false;
        expectStream = false;
        if (i > 0 && IsFile(sector.U8(at - kEntryBytes))) ++streamsAfterFile;
        if (--remaining == 0) {
          inSet = false;
          ++completed;
        }
      }
    } else if (IsName(t)) {
      if (inSet) {
        if (expectStream) return false;
        if (--remaining == 0) {
          inSet = false;
          ++completed;
        }
      }
    } else {
      return false;
    }
  }
  if (completed > 0) return true;
  // One set that runs on into the next sector: its file entry, its stream
  // extension, and name entries in every other slot (a stream extension in
  // slot 0 closes a set of the previous sector).
  if (fileEntries != 1 || streamsAfterFile != 1 || end != kEntriesPerSector) return false;
  for (u32 i = firstEntry; i < kEntriesPerSector; ++i) {
    const u8 t = sector.U8(static_cast<std::size_t>(i) * kEntryBytes);
    if (i == fileSlot) continue;
    if (i == fileSlot + 1) {
      if (!IsStream(t)) return false;
      continue;
    }
    if (i == 0 && IsStream(t)) continue;
    if (!IsName(t)) return false;
  }
  return true;
}

SOLVANE_SHARED_SECTOR_TEST bool PassesFat32SanityTest(ByteView sector) {
  if (!sector.Has(0, kSectorBytes)) return false;
  if ((sector.U32(0) & kFat32EntryMask) != kFat32Media) return false;
  if ((sector.U32(4) & kFat32Media) != kFat32Media) return false;
  u32 seen[kSanityEntries];
  u32 seenCount = 0;
  for (u32 i = 2; i < kSanityEntries; ++i) {
    const u32 v = sector.U32(static_cast<std::size_t>(i) * 4);
    if (v == 0 || (v >= kFat32EndFirst && v <= kFat32EntryMask)) continue;
    if (v < 2 || v > kFat32LastCluster) return false;
    if (std::find(seen, seen + seenCount, v) != seen + seenCount) return false;
    seen[seenCount++] = v;
  }
  return true;
}

Fat32TableTrack TrackFat32Table(ByteView table) {
  using Status = Fat32TableTrack::Status;
  if (!PassesFat32SanityTest(table)) return {Status::kInvalid, 0};
  if (table.size() < kTrackFirstBytes) return {Status::kNeedMore, 0};
  ClusterBitset jumps;
  u32 previous = table.U32(4);
  const std::size_t entries = table.size() / 4;
  for (std::size_t i = 2; i < entries; ++i) {
    const std::size_t at = i * 4;
    if (at >= kTrackFirstBytes && at % kSectorBytes == 0) {
      if (!table.Has(at, kTrackFirstBytes)) return {Status::kNeedMore, 0};
      if (PassesFat32SanityTest(table.Sub(at, kSectorBytes)) &&
          std::memcmp(table.data() + at, table.data(), kCopyCompareBytes) == 0) {
        return {Status::kValid, at};
      }
    }
    const u32 v = table.U32(at);
    if (v == 1 || v > kFat32EntryMask) return {Status::kInvalid, 0};
    if (v >= 2 && v <= kFat32LastCluster && v != i + 1 && v != previous + 1) {
      if (!jumps.Insert(v)) return {Status::kInvalid, 0};
    }
    previous = v;
  }
  return {Status::kNeedMore, 0};
}

}  // namespace solvane
