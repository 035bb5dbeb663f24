/*
 * Implements the shared sector tests: the exFAT label-entry check, the exFAT directory-sector walk
 * that tracks entry sets slot by slot, and the sanity test of a FAT32 table's first sector. Each
 * reads a ByteView and returns false on anything shorter than what it reads. The directory walk
 * can also report the first rule a sector broke.
 */
#include "storage/fssectors.h"

#include <algorithm>

#include "storage/exfatlayout.h"

namespace solvane {

using namespace exfatdir;

namespace {

bool IsFile(u8 t) { return t == kFile || t == kFileDeleted; }
bool IsStream(u8 t) { return t == kStream || t == kStreamDeleted; }
bool IsName(u8 t) { return t == kName || t == kNameDeleted; }
bool IsLabel(u8 t) { return t == kLabel || t == kLabelDeleted; }
// The secondary entries a vendor may add to a set after its names (live or
// deleted).
bool IsVendor(u8 t) {
  // Setting bit 7 folds deleted vendor entries onto their live types.
  const u8 base = t | kInUse;
  return base == kVendorExtension || base == kVendorAllocation;
}

// FAT32 entries use only their low 28 bits.
constexpr u32 kFat32EntryMask = 0x0FFFFFFF;
constexpr u32 kFat32Media = 0x0FFFFFF8;
constexpr u32 kFat32LastCluster = 0x0FFFFFEF;
constexpr u32 kFat32EndFirst = 0x0FFFFFF0;
// A 512-byte sector holds 128 four-byte FAT entries.
constexpr u32 kSanityEntries = 128;

}  // namespace

bool IsExfatLabelEntry(ByteView entry) {
  if (!entry.Has(0, kEntryBytes) || !IsLabel(entry.U8(0))) return false;
  const u32 count = entry.U8(kLabelLength);
  // A count of 16 or more is refused; 15 characters take bytes 2..31, which still fits the 32-byte
  // entry.
  if (count >= kLabelCharsLimit) return false;
  for (u32 i = 0; i < count; ++i) {
    // A zero character inside the counted length refuses the entry.
    if (entry.U16(kLabelText + 2 * i) == 0) return false;
  }
  // Every byte after the counted characters must be zero: count 3 uses bytes 2..7 and requires
  // bytes 8..31 to be zero.
  for (std::size_t k = kLabelText + 2 * count; k < kEntryBytes; ++k) {
    if (entry.U8(k) != 0) return false;
  }
  return true;
}

const char* ExfatDirFaultText(ExfatDirFault fault) {
  switch (fault) {
    case ExfatDirFault::kNone: return "none";
    case ExfatDirFault::kTooShort: return "not a whole sector";
    case ExfatDirFault::kBadLabel: return "bad label entry";
    case ExfatDirFault::kSetInterrupted: return "a set interrupted by a label or file entry";
    case ExfatDirFault::kSetTooShort: return "a set of fewer than 2 secondary entries";
    case ExfatDirFault::kStreamOutOfPlace: return "a stream extension out of place";
    case ExfatDirFault::kNameBeforeStream: return "a name before the stream extension";
    case ExfatDirFault::kOtherType: return "an entry of another type";
    case ExfatDirFault::kNoCompleteSet: return "no complete set";
  }
  return "?";
}

// A file entry opens a set with its count of secondaries. The stream must come next, and each
// stream, name or vendor entry counts down until the set completes. Stream, name and vendor
// entries met outside a set are passed over, which lets a sector begin inside the tail of a set
// from the previous sector.
bool IsExfatDirSector(ByteView sector, u32 firstEntry, ExfatDirFault* why) {
  auto refuse = [why](ExfatDirFault fault) {
    if (why != nullptr) *why = fault;
    return false;
  };
  if (why != nullptr) *why = ExfatDirFault::kNone;
  if (!sector.Has(0, kSectorBytes) || firstEntry >= kEntriesPerSector) return refuse(ExfatDirFault::kTooShort);
  u32 completed = 0;
  bool inSet = false;
  bool expectStream = false;
  u32 remaining = 0;
  u32 fileEntries = 0;
  u32 fileSlot = 0;
  u32 streamsAfterFile = 0;
  // end records the first end-of-directory slot; entries after it are never read.
  u32 end = kEntriesPerSector;
  for (u32 i = firstEntry; i < kEntriesPerSector; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kEntryBytes;
    const u8 t = sector.U8(at);
    if (t == kEnd) {
      end = i;
      break;
    }
    // Bitmap and up-case entries are accepted only at slots 1 and 2; at any other slot they fall
    // through to kOtherType.
    if ((i == 1 && t == kBitmap) || (i == 2 && t == kUpcase)) continue;
    if (IsLabel(t)) {
      // The label is checked before the open-set test, so a bad label inside a set reports
      // kBadLabel.
      if (!IsExfatLabelEntry(sector.Sub(at, kEntryBytes))) return refuse(ExfatDirFault::kBadLabel);
      if (inSet) return refuse(ExfatDirFault::kSetInterrupted);
    } else if (IsFile(t)) {
      if (inSet) return refuse(ExfatDirFault::kSetInterrupted);
      remaining = sector.U8(at + kSecondaryCount);
      // A set holds at least its stream extension and one name entry.
      if (remaining < 2) return refuse(ExfatDirFault::kSetTooShort);
      inSet = true;
      expectStream = true;
      ++fileEntries;
      fileSlot = i;
    } else if (IsStream(t)) {
      if (inSet) {
        if (!expectStream) return refuse(ExfatDirFault::kStreamOutOfPlace);
        expectStream = false;
        // Counts streams that follow a file entry directly, for the run-on test below.
        if (i > 0 && IsFile(sector.U8(at - kEntryBytes))) ++streamsAfterFile;
        // remaining includes the stream, so a set declaring 2 secondaries completes after one
        // stream and one name.
        if (--remaining == 0) {
          inSet = false;
          ++completed;
        }
      }
    } else if (IsName(t) || IsVendor(t)) {
      if (inSet) {
        if (expectStream) return refuse(ExfatDirFault::kNameBeforeStream);
        if (--remaining == 0) {
          inSet = false;
          ++completed;
        }
      }
    } else {
      return refuse(ExfatDirFault::kOtherType);
    }
  }
  if (completed > 0) return true;
  // One set that runs on into the next sector: its file entry, its stream
  // extension, and name entries in every other slot (a stream extension in
  // slot 0 closes a set of the previous sector).
  if (fileEntries != 1 || streamsAfterFile != 1 || end != kEntriesPerSector) {
    return refuse(ExfatDirFault::kNoCompleteSet);
  }
  for (u32 i = firstEntry; i < kEntriesPerSector; ++i) {
    const u8 t = sector.U8(static_cast<std::size_t>(i) * kEntryBytes);
    if (i == fileSlot) continue;
    if (i == fileSlot + 1) {
      if (!IsStream(t)) return refuse(ExfatDirFault::kNoCompleteSet);
      continue;
    }
    // Slots before the file entry may hold the tail of a previous set: names, vendor entries, or a
    // stream at slot 0 only.
    if (i == 0 && IsStream(t)) continue;
    if (!IsName(t) && !IsVendor(t)) return refuse(ExfatDirFault::kNoCompleteSet);
  }
  return true;
}

bool PassesFat32SanityTest(ByteView sector) {
  if (!sector.Has(0, kSectorBytes)) return false;
  // Entry 0 must hold the media mark in its low 28 bits; entry 1 needs those bits set, and its top
  // four bits are ignored.
  if ((sector.U32(0) & kFat32EntryMask) != kFat32Media) return false;
  if ((sector.U32(4) & kFat32Media) != kFat32Media) return false;
  u32 seen[kSanityEntries];
  u32 seenCount = 0;
  // A stack array is enough, because at most 126 entries (2..127) are recorded.
  for (u32 i = 2; i < kSanityEntries; ++i) {
    const u32 v = sector.U32(static_cast<std::size_t>(i) * 4);
    // Free entries and end marks are skipped without being recorded, so repeated end marks pass.
    if (v == 0 || (v >= kFat32EndFirst && v <= kFat32EntryMask)) continue;
    // The value 1 and any value with a top bit set refuse the sector.
    if (v < 2 || v > kFat32LastCluster) return false;
    // Two entries holding the same cluster number refuse the sector.
    if (std::find(seen, seen + seenCount, v) != seen + seenCount) return false;
    seen[seenCount++] = v;
  }
  return true;
}

}  // namespace solvane
