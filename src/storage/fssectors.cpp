#include "storage/fssectors.h"

#include <algorithm>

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
constexpr u8 kVendorExtension = 0xE0;
constexpr u8 kVendorAllocation = 0xE1;
constexpr u8 kBitmapEntry = 0x81;
constexpr u8 kUpcaseEntry = 0x82;

constexpr std::size_t kLabelCountOffset = 1;  // u8 characters
constexpr std::size_t kLabelTextOffset = 2;   // UTF-16
constexpr std::size_t kSecondaryCountOffset = 1;

bool IsFile(u8 t) { return t == kFileEntry || t == kFileEntryDeleted; }
bool IsStream(u8 t) { return t == kStreamEntry || t == kStreamEntryDeleted; }
bool IsName(u8 t) { return t == kNameEntry || t == kNameEntryDeleted; }
bool IsLabel(u8 t) { return t == kLabelEntry || t == kLabelEntryDeleted; }
// The secondary entries a vendor may add to a set after its names (live or
// deleted).
bool IsVendor(u8 t) {
  const u8 base = t | 0x80;
  return base == kVendorExtension || base == kVendorAllocation;
}

constexpr u32 kFat32EntryMask = 0x0FFFFFFF;
constexpr u32 kFat32Media = 0x0FFFFFF8;
constexpr u32 kFat32LastCluster = 0x0FFFFFEF;
constexpr u32 kFat32EndFirst = 0x0FFFFFF0;
constexpr u32 kSanityEntries = 128;

}  // namespace

bool IsExfatLabelEntry(ByteView entry) {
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

bool IsExfatDirSector(ByteView sector, u32 firstEntry) {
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
    } else if (IsName(t) || IsVendor(t)) {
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
    if (!IsName(t) && !IsVendor(t)) return false;
  }
  return true;
}

bool PassesFat32SanityTest(ByteView sector) {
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

}  // namespace solvane
