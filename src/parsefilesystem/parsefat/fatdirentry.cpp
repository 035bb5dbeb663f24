/*
 * Reads raw FAT directory entries and judges whether they are plausible. Small helpers test name
 * bytes, dates, times and long-name parts. IsPlausibleEntry combines them into the single-entry
 * tests. IsDirSector, IsDirCluster, SummarizeDirSector and the two root repairs apply those tests
 * over runs of entries to tell directory data from other data. ParseDirEntries walks a directory's
 * bytes in 32-byte steps, joins each long-name run to the short entry after it (live runs through
 * CheckLongNameRun, deleted runs by their own pass) and passes one record per kept entry to
 * AddFileRecord. Apart from the code page used by name decoding, the functions share no state.
 */
#include "parsefilesystem/parsefat/fatdirentry.h"

#include <algorithm>
#include <array>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/fatcodepage.h"
#include "parsefilesystem/parsefat/fatlayout.h"

namespace solvane {

using namespace fatdir;

namespace {

// Characters that no short name holds: control codes, " * / : < > ? \ |.
bool IsBadNameByte(u8 b) {
  // Every byte up to 0x19 is refused. Above that, only the nine listed punctuation bytes are
  // refused, so a byte of 0x80 or more always passes here.
  if (b <= 0x19) return true;
  switch (b) {
    case 0x22:
    case 0x2A:
    case 0x2F:
    case 0x3A:
    case 0x3C:
    case 0x3E:
    case 0x3F:
    case 0x5C:
    case 0x7C: return true;
    default: return false;
  }
}

// Bits 0-4 hold the day, bits 5-8 the month and bits 9-15 the years since 1980. A zero date means
// no date and passes. A month of 0 or 13 to 15, or a day of 0, fails.
bool ValidDate(u16 date) {
  if (date == 0) return true;
  const u32 month = (date >> 5) & 0x0F;
  const u32 day = date & 0x1F;
  return month >= 1 && month <= 12 && day != 0;
}

// Bits 11-15 hold the hour, bits 5-10 the minute and bits 0-4 half the seconds, each checked
// against its range. A seconds field of 30 (60 seconds) therefore fails, while zero (midnight)
// passes.
bool ValidTime(u16 time) {
  if (time == 0) return true;
  return (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30;
}

// The 11 name bytes pass the character rule; a byte of 0x80 or above starts a
// double-byte character whose second byte is not tested. skipFirst: byte 0
// (the deleted mark, or the escape of a real 0xE5) is not tested.
bool NameBytesPass(ByteView entry, std::size_t first, std::size_t count, bool skipFirst) {
  for (std::size_t i = first; i < first + count; ++i) {
    const u8 b = entry.U8(i);
    // This check comes before the lead-byte test, so a skipped first byte never also makes the
    // loop pass over the byte after it, whatever its value.
    if (i == first && skipFirst) continue;
    if (b >= 0x80) {
      ++i;
      continue;
    }
    if (IsBadNameByte(b)) return false;
  }
  return true;
}

// Only an exact match of the long-name attribute counts; any other combination of bits is read as
// a short or label entry.
bool IsLongNameEntry(ByteView entry) { return entry.U8(kAttributes) == kAttrLongName; }
bool IsLabelAttr(u8 attr) { return attr == kAttrLabel || attr == kAttrArchiveLabel; }

// Appends the 13 characters of a long-name entry at position index * 13.
void CopyLongPart(ByteView entry, std::u16string& name, u32 index) {
  // The 13 UTF-16 units of a part sit at these byte offsets: five from byte 1, six from byte 14
  // and two from byte 28. The bytes between them hold the part's other fields.
  static constexpr std::size_t kCharOffsets[fatdir::kLongPartChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const std::size_t at = static_cast<std::size_t>(index) * kLongPartChars;
  // Growing the string with zeros lets the parts arrive in any order. For example, the part with
  // index 2 makes the string 39 units long at once, and the parts with index 1 and 0 later fill
  // units 13..25 and 0..12.
  if (name.size() < at + kLongPartChars) name.resize(at + kLongPartChars, u'\0');
  for (u32 k = 0; k < kLongPartChars; ++k) name[at + k] = static_cast<char16_t>(entry.U16(kCharOffsets[k]));
}

// Cuts a long name at its first zero unit; false when it is empty or not
// valid UTF-16 (an unpaired surrogate).
bool FinishLongName(std::u16string& name) {
  // A name shorter than its parts ends in a zero unit, and everything from that unit on is cut. A
  // name that fills its parts exactly has no zero and keeps its full length.
  const std::size_t end = name.find(u'\0');
  if (end != std::u16string::npos) name.resize(end);
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // A high surrogate must be followed by a low one, and the pair is passed over together. A low
    // surrogate with no high one before it fails.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Matches a first byte of '.', an optional second '.', and then spaces through byte 10, including
// the extension.
bool IsDotEntry(ByteView entry) {
  if (entry.U8(0) != '.') return false;
  const u8 second = entry.U8(1);
  const std::size_t restFrom = second == '.' ? 2 : 1;
  for (std::size_t i = restFrom; i < 11; ++i) {
    if (entry.U8(i) != ' ') return false;
  }
  return true;
}

}  // namespace

u8 ShortNameChecksum(ByteView name11) {
  u8 sum = 0;
  // Each step rotates the 8-bit sum right by one and adds the next byte modulo 256. For example, a
  // sum of 0x03 rotates to 0x81, and adding 'A' (0x41) gives 0xC2.
  for (std::size_t i = 0; i < 11; ++i) sum = static_cast<u8>(((sum >> 1) | (sum << 7)) + name11.U8(i));
  return sum;
}

PackedTime FatDateTime(u16 date, u16 time) {
  // ValidDate accepts zero as "no date", so zero is tested here on its own to give unknown rather
  // than a time in 1980.
  if (date == 0 || !ValidDate(date)) return 0;
  // A bad time keeps the date, which then reads as midnight.
  if (!ValidTime(time)) time = 0;
  // The seconds field is doubled. For example, time 0x6C2F has hour 13, minute 33 and seconds
  // field 15, which reads as 13:33:30.
  return MakePackedTime(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                        2 * (time & 0x1F));
}

u32 EntryFirstCluster(ByteView entry, bool fat32) {
  // On FAT32 both words count, masked by kFat32EntryMask. On FAT12 and FAT16 only the low word
  // counts, so whatever the high word holds is ignored.
  const u32 c = (static_cast<u32>(entry.U16(kClusterHigh)) << 16) | entry.U16(kClusterLow);
  return fat32 ? (c & kFat32EntryMask) : (c & 0xFFFF);
}

namespace {
bool IsPlausibleEntry(ByteView entry, bool checkDates);
}  // namespace

// This is the strict form, used by the sector tests and for entries found past an end mark.
bool IsValidDirEntry(ByteView entry) { return IsPlausibleEntry(entry, true); }

// This form skips the date and time checks; FatDateTime then turns a bad date into an unknown
// time.
bool IsListableDirEntry(ByteView entry) { return IsPlausibleEntry(entry, false); }

namespace {

bool IsPlausibleEntry(ByteView entry, bool checkDates) {
  if (!entry.Has(0, kEntryBytes)) return false;
  const u8 attr = entry.U8(kAttributes);
  // The long-name attribute and the reserved bits belong to no short entry.
  if (attr == kAttrLongName || (attr & kAttrReserved) != 0) return false;
  const u8 first = entry.U8(0);
  // The size and cluster rule applies only to entries that are not marked deleted.
  if (first != kDeleted) {
    // Only the low 12 bits of the high word are used, which gives a 28-bit cluster number.
    const u32 cluster = (static_cast<u32>(entry.U16(kClusterHigh) & 0x0FFF) << 16) | entry.U16(kClusterLow);
    const u32 size = entry.U32(kFileSize);
    // A file with data needs a first cluster, and a folder must record size 0.
    if ((attr & kAttrDirectory) == 0 && size != 0 && cluster == 0) return false;
    if ((attr & kAttrDirectory) != 0 && size != 0) return false;
  }
  // The extension is tested byte by byte with no lead-byte skip, and 0xFF is refused there as
  // well.
  for (std::size_t i = kExtension; i < kExtension + 3; ++i) {
    const u8 b = entry.U8(i);
    if (IsBadNameByte(b) || b == 0xFF) return false;
  }
  if (first == ' ') return false;
  if (!NameBytesPass(entry, kName, 8, first == kDeleted || first == kEscapedE5)) return false;
  if (checkDates) {
    if (!ValidDate(entry.U16(kCreateDate)) || !ValidDate(entry.U16(kAccessDate)) ||
        !ValidDate(entry.U16(kModifyDate))) {
      return false;
    }
    if (!ValidTime(entry.U16(kCreateTime)) || !ValidTime(entry.U16(kModifyTime))) return false;
  }
  // A fill pattern: bytes 0..15 all alike.
  bool fill = true;
  // For example, 32 bytes of one repeated value fail here. The loop stops at the first of bytes
  // 1..15 that differs from byte 0.
  for (std::size_t i = 1; i <= 15 && fill; ++i) fill = entry.U8(i) == first;
  return !fill;
}

}  // namespace

bool IsValidLabelEntry(ByteView entry) {
  if (!entry.Has(0, kEntryBytes) || !IsLabelAttr(entry.U8(kAttributes))) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    // A label may hold no zero byte among its 11 name bytes.
    if (entry.U8(i) == 0) return false;
  }
  return NameBytesPass(entry, 0, 11, false);
}

bool IsDirSector(ByteView bytes) {
  // A trailing part shorter than one entry is ignored.
  const std::size_t count = bytes.size() / kEntryBytes;
  std::size_t i = 0;
  while (i < count) {
    const ByteView e = bytes.Sub(i * kEntryBytes, kEntryBytes);
    // At an end mark, every byte from there to the last whole entry must be zero, so leftovers
    // after an end mark fail the whole sector.
    if (e.U8(0) == 0) {
      for (std::size_t k = i * kEntryBytes; k < count * kEntryBytes; ++k) {
        if (bytes.U8(k) != 0) return false;
      }
      return true;
    }
    const u8 attr = e.U8(kAttributes);
    if (IsLabelAttr(attr)) {
      if (!IsValidLabelEntry(e)) return false;
      ++i;
      continue;
    }
    if (attr == kAttrLongName) {
      const u8 checksum = e.U8(kLongChecksum);
      bool deleted = false;
      // Ordinals run 1..20 (the 0x40 bit marks the last part); a name of more
      // than 195 characters has ordinals above 15.
      u32 previous = (e.U8(0) & 0x3Fu) + 1u;
      // previous starts one above the first ordinal so that the first part passes the countdown
      // test itself. For example, a run opening with 0x43 sets previous to 4 and then expects 3, 2
      // and 1.
      bool toShort = false;
      while (i < count && !toShort) {
        const ByteView part = bytes.Sub(i * kEntryBytes, kEntryBytes);
        if (!IsLongNameEntry(part)) {
          if (!deleted) return false;  // a live run must count down to 1 first
          break;                       // the deleted short entry
        }
        if (part.U8(kLongChecksum) != checksum) return false;
        const u8 b = part.U8(0);
        // Once one part is deleted, every later part in the run must be deleted too.
        if (deleted || b == kDeleted) {
          if (b != kDeleted) return false;
          deleted = true;
        } else if ((b & 0x80) == 0 && (b & 0x3Fu) <= kMaxLongParts) {
          const u32 d = b & 0x3Fu;
          if (d + 1 != previous) return false;
          previous = d;
          if (d <= 1) toShort = true;
        } else {
          return false;
        }
        ++i;
      }
      if (i >= count) return true;  // the run goes on past this sector
      const ByteView shortEntry = bytes.Sub(i * kEntryBytes, kEntryBytes);
      // A deleted run must end at a deleted short entry, which must also pass the full test below.
      if (deleted && shortEntry.U8(0) != kDeleted) return false;
      if (IsLongNameEntry(shortEntry) || !IsValidDirEntry(shortEntry)) return false;
      ++i;
      continue;
    }
    if (!IsValidDirEntry(e)) return false;
    ++i;
  }
  return true;
}

bool IsDirCluster(ByteView cluster) {
  // A first sector that passes decides at once. Otherwise the entries up to the end mark are
  // counted.
  if (IsDirSector(cluster.Sub(0, kSectorBytes))) return true;
  u32 good = 0;
  u32 bad = 0;
  for (std::size_t at = 0; cluster.Has(at, kEntryBytes); at += kEntryBytes) {
    const ByteView e = cluster.Sub(at, kEntryBytes);
    const u8 first = e.U8(0);
    if (first == 0) break;
    const u8 attr = e.U8(kAttributes);
    bool ok;
    if (IsLabelAttr(attr)) {
      ok = IsValidLabelEntry(e);
    } else if (attr == kAttrLongName) {
      const u32 ordinal = first & static_cast<u8>(~kLastLongPart);
      // A long-name part needs only the deleted mark or an ordinal within range.
      ok = first == kDeleted || (ordinal >= 1 && ordinal <= kMaxLongParts);
    } else {
      ok = IsValidDirEntry(e);
    }
    ++(ok ? good : bad);
  }
  // For example, 8 good and 2 bad entries pass (6 < 8), while 3 good and 1 bad fail (3 is not
  // below 3). A cluster with a single good entry always fails.
  return good >= 2 && bad * 3 < good;
}

bool CheckLongNameRun(ByteView bytes, std::size_t pos, std::u16string& name, u32& count) {
  name.clear();
  count = 1;
  const ByteView first = bytes.Sub(pos, kEntryBytes);
  if (!first.Has(0, kEntryBytes) || !IsLongNameEntry(first)) return false;
  const u8 head = first.U8(0);
  // A live run must open with its last part, which carries the kLastLongPart bit.
  if ((head & kLastLongPart) == 0) return false;
  u32 ordinal = head & static_cast<u8>(~kLastLongPart);
  if (ordinal < 1 || ordinal > kMaxLongParts) return false;
  const u8 checksum = first.U8(kLongChecksum);
  CopyLongPart(first, name, ordinal - 1);
  while (ordinal > 1) {
    const ByteView part = bytes.Sub(pos + static_cast<std::size_t>(count) * kEntryBytes, kEntryBytes);
    // Each following part must hold exactly ordinal - 1 in byte 0, so a gap, a deleted mark or a
    // second last-part bit fails. Its checksum must also equal the first part's.
    if (!part.Has(0, kEntryBytes) || !IsLongNameEntry(part) || part.U8(0) != ordinal - 1 ||
        part.U8(kLongChecksum) != checksum) {
      return false;
    }
    --ordinal;
    CopyLongPart(part, name, ordinal - 1);
    ++count;
  }
  const ByteView shortEntry = bytes.Sub(pos + static_cast<std::size_t>(count) * kEntryBytes, kEntryBytes);
  if (!shortEntry.Has(0, kEntryBytes) || IsLongNameEntry(shortEntry)) return false;
  const u8 b = shortEntry.U8(0);
  // The short entry must be live, must not be an end mark and must have no label bit.
  if (b == 0x00 || b == kDeleted || (shortEntry.U8(kAttributes) & kAttrLabel) != 0) return false;
  // The checksum over the 11 name bytes is what ties the run to this short entry.
  if (ShortNameChecksum(shortEntry.Sub(0, 11)) != checksum) return false;
  return FinishLongName(name);
}

std::u16string ShortEntryName(ByteView entry) {
  std::array<u8, 12> raw{};
  std::size_t baseLen = 0;
  // The base ends at its first space, and any bytes after that space are ignored.
  while (baseLen < 8 && entry.U8(baseLen) != ' ') {
    raw[baseLen] = entry.U8(baseLen);
    ++baseLen;
  }
  if (baseLen == 0) return {};
  // deleted is tested before the escape is undone, so restoring the escaped byte to the
  // deleted-mark value never makes a live name read as deleted.
  const bool deleted = raw[0] == kDeleted;
  if (raw[0] == kEscapedE5) raw[0] = kDeleted;
  if (deleted) raw[0] = '!';
  std::size_t extLen = 0;
  std::array<u8, 3> ext{};
  while (extLen < 3 && entry.U8(kExtension + extLen) != ' ') {
    ext[extLen] = entry.U8(kExtension + extLen);
    ++extLen;
  }
  // The case flags lower the letters through the code page, so that "CAFÉ"
  // with the base flag reads "café".
  const u8 caseFlags = entry.U8(kCaseFlags);
  std::u16string name = DecodeOemText(ByteView(raw.data(), baseLen));
  // Flag 0x08 lowers the base and flag 0x10 the extension. Both are decoded first, so lowering
  // works on characters rather than bytes.
  if (caseFlags & 0x08) name = LowerOemText(std::move(name));
  if (extLen != 0) {
    std::u16string extension = DecodeOemText(ByteView(ext.data(), extLen));
    if (caseFlags & 0x10) extension = LowerOemText(std::move(extension));
    name += u'.';
    name += extension;
  }
  return name;
}

const char* FatDirFaultText(FatDirFault fault) {
  switch (fault) {
    case FatDirFault::kNone: return "none";
    case FatDirFault::kRepeatedCluster: return "two entries name the same cluster";
    case FatDirFault::kMisplacedLabel: return "misplaced volume label";
    case FatDirFault::kBadCluster: return "cluster out of range";
    case FatDirFault::kNoShortEntry: return "no short entry";
  }
  // This text is for a value outside the listed faults.
  return "?";
}

bool SummarizeDirSector(ByteView sector, FatDirSummary& out, FatDirFault* why) {
  auto refuse = [why](FatDirFault fault) {
    if (why != nullptr) *why = fault;
    return false;
  };
  out = FatDirSummary{};
  // There is one slot per low byte of the cluster number, holding the last cluster seen with that
  // low byte. A repeat is caught only when no other cluster with the same low byte came between.
  // For example, 0x105, 0x205, 0x105 passes, because 0x205 replaced 0x105 in slot 5.
  std::array<u32, 256> lastBySlot{};
  auto noteCluster = [&](u32 c) {
    // Clusters 0 and 1 are never recorded, so several entries may name them, such as ".." holding
    // 0.
    if (c < 2) return true;
    u32& slot = lastBySlot[c & 0xFF];
    if (slot == c) return false;
    slot = c;
    return true;
  };
  bool hasLabel = false;
  std::size_t start = 0;
  const ByteView e0 = sector.Sub(0, kEntryBytes);
  const ByteView e1 = sector.Sub(kEntryBytes, kEntryBytes);
  // Only the first four bytes are compared: a dot and three spaces, then two dots and two spaces.
  if (e0.Equals(0, std::string_view("\x2E\x20\x20\x20", 4)) && e1.Equals(0, std::string_view("\x2E\x2E\x20\x20", 4))) {
    out.kind = FatDirSectorKind::kFirstOfSubdir;
    // Both clusters are read with the FAT32 high word whatever the table's width.
    out.ownCluster = EntryFirstCluster(e0, true);
    out.parentCluster = EntryFirstCluster(e1, true);
    if (!noteCluster(out.ownCluster) || !noteCluster(out.parentCluster)) return refuse(FatDirFault::kRepeatedCluster);
    out.shortCount = 2;
    out.dirCount = 2;
    // This is only the starting value; each later short entry overwrites out.time.
    out.time = FatDateTime(e1.U16(kCreateDate), e1.U16(kCreateTime));
    start = 2;
  }
  // 16 entries of 32 bytes make one 512-byte sector. The loop stops early at an end mark or when
  // the sector is shorter.
  for (std::size_t i = start; i < 16; ++i) {
    const ByteView e = sector.Sub(i * kEntryBytes, kEntryBytes);
    if (!e.Has(0, kEntryBytes) || e.U8(0) == 0) break;
    const u8 attr = e.U8(kAttributes);
    if (IsLabelAttr(attr)) {
      // A label in slot 0 marks a root. A later label is refused after a root label or in a
      // subfolder's first sector; otherwise it is skipped without being counted.
      if (i == 0) {
        out.kind = FatDirSectorKind::kRoot;
        hasLabel = true;
      } else if (hasLabel || out.kind == FatDirSectorKind::kFirstOfSubdir) {
        return refuse(FatDirFault::kMisplacedLabel);
      }
      continue;
    }
    if (attr == kAttrLongName) {
      ++out.longCount;
      continue;
    }
    ++out.shortCount;
    const bool isDir = (attr & kAttrDirectory) != 0;
    if (isDir) ++out.dirCount;
    out.time = FatDateTime(e.U16(kCreateDate), e.U16(kCreateTime));
    // Only live entries that own data have their cluster checked. Deleted entries and empty files
    // are counted but not checked.
    if (e.U8(0) != kDeleted && (isDir || e.U32(kFileSize) != 0)) {
      const u32 c = (static_cast<u32>(e.U16(kClusterHigh)) << 16) | e.U16(kClusterLow);
      if (c < 2 || c > 0x0FFFFFFF) return refuse(FatDirFault::kBadCluster);
      // Values above 0x0FFFFFEF pass but leave highestCluster unchanged.
      if (c <= 0x0FFFFFEF) out.highestCluster = std::max(out.highestCluster, c);
      if (!noteCluster(c)) return refuse(FatDirFault::kRepeatedCluster);
    }
  }
  if (out.shortCount == 0) return refuse(FatDirFault::kNoShortEntry);
  if (why != nullptr) *why = FatDirFault::kNone;
  return true;
}

bool RepairFoundFolderRoot(std::span<u8> cluster) {
  const ByteView bytes(cluster.data(), cluster.size());
  const std::size_t count = cluster.size() / kEntryBytes;
  std::size_t found = count;
  // The folder may be entry 0 or 1. Equals compares prefixes, so the base must begin with "FOUND"
  // and the extension with "00".
  for (std::size_t i = 0; i < 2 && i < count; ++i) {
    const ByteView e = bytes.Sub(i * kEntryBytes, kEntryBytes);
    if (!IsLongNameEntry(e) && e.Equals(0, "FOUND") && e.Equals(kExtension, "00") && IsValidDirEntry(e)) {
      found = i;
      break;
    }
  }
  // With no such folder, the cluster is left untouched.
  if (found == count) return false;
  for (std::size_t i = found + 1; i < count; ++i) {
    const ByteView e = bytes.Sub(i * kEntryBytes, kEntryBytes);
    const u8 first = e.U8(0);
    const u8 attr = e.U8(kAttributes);
    bool ok;
    if (first == 0) {
      // An end mark is accepted only when all 32 bytes are zero.
      ok = std::all_of(e.data(), e.data() + kEntryBytes, [](u8 b) { return b == 0; });
    } else if (IsLabelAttr(attr)) {
      ok = IsValidLabelEntry(e) && IsValidDirEntry(e);
    } else if (attr == kAttrLongName && (first == kDeleted || first < 0x10)) {
      ok = true;
    } else {
      ok = IsValidDirEntry(e);
    }
    if (!ok) {
      // Everything from the first failing entry to the end of the cluster is zeroed. The function
      // returns true even when nothing was zeroed.
      std::fill(cluster.begin() + static_cast<std::ptrdiff_t>(i * kEntryBytes), cluster.end(), u8{0});
      break;
    }
  }
  return true;
}

bool TrimDamagedRoot(std::span<u8> cluster) {
  const ByteView bytes(cluster.data(), cluster.size());
  const std::size_t count = cluster.size() / kEntryBytes;
  std::size_t kept = 0;
  for (; kept < count; ++kept) {
    const ByteView e = bytes.Sub(kept * kEntryBytes, kEntryBytes);
    const u8 first = e.U8(0);
    const u8 attr = e.U8(kAttributes);
    // An end mark stops the count, keeping the entries before it.
    if (first == 0) break;
    bool ok;
    if (IsLabelAttr(attr)) {
      ok = IsValidLabelEntry(e);
    } else if (attr == kAttrLongName) {
      const u32 ordinal = first & static_cast<u8>(~kLastLongPart);
      ok = first == kDeleted || (ordinal >= 1 && ordinal <= kMaxLongParts);
    } else {
      ok = IsValidDirEntry(e);
    }
    if (!ok) break;
  }
  // When the first entry fails or is an end mark, the cluster is left untouched.
  if (kept == 0) return false;
  // Zeroing starts at the first entry not kept, which covers an end mark and everything after it.
  std::fill(cluster.begin() + static_cast<std::ptrdiff_t>(kept * kEntryBytes), cluster.end(), u8{0});
  return true;
}

u32 ParseDirEntries(PartInfo& volume, ByteView bytes, u32 parentId, bool link) {
  FatLayout layout;
  const bool haveLayout = FatLayoutOf(volume, layout);
  // On volumes without a fixed root, first clusters are read with the high word.
  const bool fat32 = !HasFixedRoot(volume.FsKind);
  u32 added = 0;
  std::size_t p = 0;
  std::u16string longName;
  // Past an end mark (first byte 0) a folder may still hold entries that
  // were written before the slots in front of them were cleared: they are
  // taken only when they pass the full entry test.
  bool pastEnd = false;
  while (bytes.Has(p, kEntryBytes)) {
    ByteView e = bytes.Sub(p, kEntryBytes);
    const u8 first = e.U8(0);
    // Each zero entry is skipped and sets pastEnd, so every later entry must pass the strict test.
    if (first == 0) {
      pastEnd = true;
      p += kEntryBytes;
      continue;
    }
    u8 attr = e.U8(kAttributes);
    longName.clear();
    if (attr == kAttrLongName && first == kDeleted) {
      // A deleted run: its parts in stored order, the first stored being the
      // last part. Only the 20 parts next to the short entry can belong to it.
      u32 n = 0;
      // Counts the consecutive deleted long-name parts that start at p.
      while (bytes.Has(p + static_cast<std::size_t>(n) * kEntryBytes, kEntryBytes)) {
        const ByteView part = bytes.Sub(p + static_cast<std::size_t>(n) * kEntryBytes, kEntryBytes);
        if (part.U8(0) != kDeleted || !IsLongNameEntry(part)) break;
        ++n;
      }
      const std::size_t shortAt = p + static_cast<std::size_t>(n) * kEntryBytes;
      const ByteView shortEntry = bytes.Sub(shortAt, kEntryBytes);
      if (!shortEntry.Has(0, kEntryBytes) || shortEntry.U8(0) != kDeleted) {
        // Left over from a file whose short entry was reused: skip the run.
        p = shortAt;
        continue;
      }
      for (u32 k = 0; k < n; ++k) {
        // Indexes count from the short entry. With n = 3, the stored parts get indexes 2, 1 and 0.
        // Parts with index kMaxLongParts or above are dropped.
        const u32 index = n - 1 - k;
        if (index >= kMaxLongParts) continue;
        CopyLongPart(bytes.Sub(p + static_cast<std::size_t>(k) * kEntryBytes, kEntryBytes), longName, index);
      }
      // A deleted run is not checked against the short entry's checksum. Only the zero cut and the
      // surrogate test apply, and on failure the name falls back to 8.3.
      if (!FinishLongName(longName)) longName.clear();
      p = shortAt;
      e = shortEntry;
      attr = e.U8(kAttributes);
    } else if (attr == kAttrLongName) {
      u32 count = 0;
      if (!CheckLongNameRun(bytes, p, longName, count)) {
        // The run is dropped; whatever follows it is read on its own (a short
        // entry then keeps its 8.3 name).
        longName.clear();
        // At least one entry is skipped, so the loop always advances.
        p += static_cast<std::size_t>(std::max<u32>(count, 1)) * kEntryBytes;
        continue;
      }
      p += static_cast<std::size_t>(count) * kEntryBytes;
      e = bytes.Sub(p, kEntryBytes);
      attr = e.U8(kAttributes);
    }
    // Any non-long-name entry with the label bit is skipped, including one found after a long-name
    // run.
    if ((attr & kAttrLabel) != 0 && attr != kAttrLongName) {
      p += kEntryBytes;  // a volume label, not a file
      continue;
    }
    if (IsDotEntry(e) || !IsListableDirEntry(e) || (pastEnd && !IsValidDirEntry(e))) {
      // "." and "..", and an entry no system writes (a forbidden character
      // in its name): the entries around it are still read. An impossible
      // date only makes the date unknown.
      p += kEntryBytes;
      continue;
    }
    // The long name wins; otherwise the 8.3 name is decoded, and an empty result skips the entry.
    std::u16string name = longName.empty() ? ShortEntryName(e) : longName;
    if (name.empty()) {
      p += kEntryBytes;
      continue;
    }
    FoundFileInfo rec;
    rec.parentId = parentId;
    rec.dataInfo = EntryFirstCluster(e, fat32);
    // dataLba is 0 when the layout is unknown or the cluster lies outside the data area.
    rec.dataLba = haveLayout && layout.IsDataCluster(rec.dataInfo) ? layout.ClusterLba(rec.dataInfo) : 0;
    rec.size = e.U32(kFileSize);
    rec.createTime = FatDateTime(e.U16(kCreateDate), e.U16(kCreateTime));
    rec.modifyTime = FatDateTime(e.U16(kModifyDate), e.U16(kModifyTime));
    rec.name = RecordName(name);
    const bool isDir = (attr & kAttrDirectory) != 0;
    if (isDir) rec.typeId = kFatDirTypeId;
    // A deleted entry gets no in-use flag, and the folder flag comes from the attribute.
    rec.flags = static_cast<u16>((e.U8(0) != kDeleted ? kFlagInUse : 0) | (isDir ? kFlagFolder : 0));
    // AddFileRecord returning 0 means no record was added, so it is not counted.
    if (AddFileRecord(volume, std::move(rec), link) != 0) ++added;
    p += kEntryBytes;
  }
  return added;
}

}  // namespace solvane
