/*
 * Turns NTFS INDX index records into found-file candidates for the walk state. ParseIndxRecordInto
 * fixes up a copy of one 4096-byte record and requires every named entry to name one parent
 * directory. It then takes the live entries and scans the slack behind them at 8-byte steps.
 * ParseIndxRecord notes folders and keeps files of listed types above a size minimum. AddIndxItems
 * later adds kept files that carry a data LBA to the volume's table as deleted records and drops
 * them from the walk.
 */
#include "parsefilesystem/parsentfs/ntfsindex.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/packedtime.h"
#include "filetypes/filetypes.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"

namespace solvane {

using namespace ntfs;

namespace {

constexpr std::size_t kEntryMinBytes = kIeName + 1;  // an entry with a one-character name
constexpr u32 kIndexClusterLimit = 16;               // extents of fewer clusters are noted

// Slack entries pass with no flags or the sub-node flag alone; the last-entry mark or any other
// bit refuses them.
bool OrdinaryFlags(u16 flags) { return flags == 0 || flags == 1; }

constexpr u32 kRootRecord = 5;

// The root folder's entry of the MFT: record 0 named "$MFT".
bool IsMftEntry(ByteView record, std::size_t pos) {
  static constexpr char16_t kName[] = u"$MFT";
  // The name must be exactly four units long and match case for case.
  if (record.U8(pos + kIeNameLength) != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (record.U16(pos + kIeName + 2 * i) != kName[i]) return false;
  }
  return true;
}

// Minimum size of the types taken from index entries; 0 for the others.
u64 MinimumSizeOfType(u32 typeId) {
  const FileTypeInfo* type = FileTypeById(typeId);
  if (type == nullptr) return 0;
  // Lowercased before matching; a type on neither list gives 0, which KeepIndxCandidate never
  // keeps.
  std::string ext = ToUtf8(type->extension);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kLarge[] = {"doc", "xls", "ppt"};
  static const char* const kSmall[] = {"docx", "xlsx", "pptx", "chm", "hlp",  "jpg", "bmp", "cr2",
                                       "raw",  "dng",  "nef",  "pef", "sr2",  "mef", "orf", "cdr",
                                       "eps",  "zip",  "rar",  "flv", "rmvb", "mkv", "wmv"};
  for (const char* e : kLarge) {
    // doc, xls and ppt need more than 0x80000 (524288) bytes and the other listed types more than
    // 4096: a 4096-byte jpg is dropped, a 4097-byte one kept.
    if (ext == e) return 0x80000;
  }
  for (const char* e : kSmall) {
    if (ext == e) return 4096;
  }
  return 0;
}

// Offsets are entry-relative, as the caller passes a view starting at the entry; every candidate
// is marked in use, and only files get a type from the name.
FoundFileInfo MakeCandidate(ByteView entry) {
  FoundFileInfo c;
  c.id = entry.U32(kIeRecord);
  c.parentId = entry.U32(kIeParent);
  c.createTime = PackedTimeFromFileTime(entry.U64(kIeCreateTime));
  c.modifyTime = PackedTimeFromFileTime(entry.U64(kIeModifyTime));
  c.size = entry.U64(kIeRealSize);
  // The name is bounded by the entry (the caller checked it fits).
  const std::size_t chars = entry.U8(kIeNameLength);
  std::u16string name(chars, u'\0');
  for (std::size_t i = 0; i < chars; ++i) {
    const char16_t unit = static_cast<char16_t>(entry.U16(kIeName + 2 * i));
    name[i] = unit == 0 ? u'_' : unit;
  }
  c.name = RecordName(name);
  const bool folder = (entry.U32(kIeFileAttributes) & kIeDirectoryAttr) != 0;
  c.flags = folder ? (kFlagInUse | kFlagFolder) : kFlagInUse;
  if (!folder) c.typeId = static_cast<u8>(FileTypeOfName(std::u16string_view(name)));
  return c;
}

// An entry at pos whose name lies inside both the entry and the record.
bool NameFits(ByteView record, std::size_t pos, std::size_t entryLength) {
  // A 10-character name needs 82 + 20 = 102 bytes, which must fit both the entry's declared length
  // and what the record holds from pos.
  const std::size_t need = kIeName + 2 * std::size_t{record.U8(pos + kIeNameLength)};
  return need <= entryLength && record.Has(pos, need);
}

}  // namespace

// Needs the INDX signature and a first-entry offset of at least 16 whose header up to the name
// fits in 4096 bytes: offset 40 gives 24 + 40 + 82 = 146.
bool IsIndxRecordSector(ByteView sector) {
  const u32 first = sector.U32(kIndxEntriesBase);
  return sector.Equals(0, "INDX") && first >= 16 && kIndxEntriesBase + first + kIeName < kIndxBytes;
}

// Returns the number of sectors whose last word was restored from the array; 0 when the record is
// short or its array header is refused.
u32 ApplyIndxFixup(std::span<u8> record) {
  if (record.size() < kIndxBytes) return 0;
  const ByteView view(record.data(), kIndxBytes);
  const std::size_t usa = view.U16(kIndxUsaOffset);
  const std::size_t count = view.U16(kIndxUsaCount);
  const std::size_t sectors = kIndxBytes / kSectorBytes;
  // The array must lie before the end of the first sector it repairs.
  if (count != sectors + 1 || usa < 8 || usa % 2 != 0 || usa + 2 * count > kSectorBytes - 2) return 0;
  const u16 usn = view.U16(usa);
  u32 fixed = 0;
  for (std::size_t i = 0; i < sectors; ++i) {
    const std::size_t end = (i + 1) * kSectorBytes - 2;
    // A sector whose last word differs from the sequence number is left as read and not counted.
    if (view.U16(end) != usn) continue;
    record[end] = record[usa + 2 * (i + 1)];
    record[end + 1] = record[usa + 2 * (i + 1) + 1];
    ++fixed;
  }
  return fixed;
}

const char* IndxFaultText(IndxFault fault) {
  switch (fault) {
    case IndxFault::kNone: return "none";
    case IndxFault::kTooShort: return "shorter than a record";
    case IndxFault::kNoSignature: return "no INDX signature";
    case IndxFault::kBadFirstEntry: return "first entry past the record";
    case IndxFault::kBadRecordNumber: return "entry of record 0 or a repeated record";
    case IndxFault::kMixedParents: return "entries of different directories";
    case IndxFault::kNoEntries: return "no named entry";
  }
  return "?";
}

std::optional<u32> IndxFirstParent(ByteView data) {
  std::optional<u32> parent;
  WalkIndxEntries(data, [&](std::size_t pos, std::size_t /*length*/) {
    if (data.U8(pos + kIeNameLength) != 0 && data.U8(pos + kIeNameSpace) <= kNameSpaceWin32Dos) {
      parent = data.U32(pos + kIeParent);
      return false;
    }
    return true;
  });
  return parent;
}

u32 ParseIndxRecordInto(ByteView input, std::vector<FoundFileInfo>& candidates, IndxFault* why, IndxEntries which) {
  auto refuse = [why](IndxFault fault) {
    if (why != nullptr) *why = fault;
    return 0u;
  };
  if (input.size() < kIndxBytes) return refuse(IndxFault::kTooShort);
  if (!input.Equals(0, "INDX")) return refuse(IndxFault::kNoSignature);
  // The fixup works on a copy, so the caller's bytes stay untouched; its count is not checked, and
  // sectors it could not repair are parsed as read.
  std::vector<u8> copy(input.data(), input.data() + kIndxBytes);
  ApplyIndxFixup(copy);
  const ByteView record(copy.data(), copy.size());

  const u64 start = kIndxEntriesBase + u64{record.U32(kIndxEntriesBase)};
  if (start + kIeName >= kIndxBytes) return refuse(IndxFault::kBadFirstEntry);

  // First pass: the directory every live entry names as its parent.
  u32 directory = 0;
  u32 previous = 0;
  bool counted = false;
  IndxFault fault = IndxFault::kNone;
  WalkIndxEntries(record, [&](std::size_t pos, std::size_t /*length*/) {
    // Entries with no name or an unknown name space are passed over and take no part in the
    // checks.
    if (record.U8(pos + kIeNameSpace) > kNameSpaceWin32Dos || record.U8(pos + kIeNameLength) == 0) return true;
    const u32 number = record.U32(pos + kIeRecord);
    const u32 parent = record.U32(pos + kIeParent);
    // Record 0 is the MFT itself, which the root folder lists: its entry is
    // the one entry of record 0 that belongs.
    if (number == 0 && parent == kRootRecord && IsMftEntry(record, pos)) return true;
    if (number == 0 || (counted && number == previous)) {
      fault = IndxFault::kBadRecordNumber;
      return false;
    }
    if (parent == 0 || (counted && parent != directory)) {
      fault = IndxFault::kMixedParents;
      return false;
    }
    directory = parent;
    previous = number;
    counted = true;
    return true;
  });
  if (fault != IndxFault::kNone) return refuse(fault);
  if (!counted) return refuse(IndxFault::kNoEntries);
  refuse(IndxFault::kNone);

  u32 made = 0;
  // Second pass: the live entries (taken unless only the slack is wanted).
  const std::size_t pos = WalkIndxEntries(record, [&](std::size_t at, std::size_t length) {
    if (record.U32(at + kIeParent) != directory || record.U8(at + kIeNameLength) == 0) return false;
    const u8 space = record.U8(at + kIeNameSpace);
    if (which == IndxEntries::kAll &&
        (space == kNameSpacePosix || space == kNameSpaceWin32 || space == kNameSpaceWin32Dos) &&
        NameFits(record, at, length)) {
      candidates.push_back(MakeCandidate(record.Sub(at, length)));
      ++made;
    }
    return true;
  });

  // Slack: entries left behind the live ones, at 8-byte steps.
  std::size_t at = (pos + 7) & ~std::size_t{7};
  while (at + kIeName < kIndxBytes) {
    const std::size_t remaining = kIndxBytes - at;
    const std::size_t chars = record.U8(at + kIeNameLength);
    const std::size_t length = record.U16(at + kIeLength);
    const u64 real = record.U64(at + kIeRealSize);
    const u64 alloc = record.U64(at + kIeAllocSize);
    const u8 space = record.U8(at + kIeNameSpace);
    // Sizes must both be zero, or the allocated size must run from the real size to 8 more: real
    // 1000 passes with allocated 1000 to 1008, not with 4096.
    const bool sizesFit = (real != 0 && real <= alloc && alloc - real <= 8) || (real == 0 && alloc == 0);
    if (record.U32(at + kIeRecord) != 0 && record.U32(at + kIeParent) == directory && chars != 0 &&
        chars * 2 + kIeName <= remaining && length % 8 == 0 && length >= chars * 2 + kIeName && length <= remaining &&
        OrdinaryFlags(record.U16(at + kIeFlags)) &&
        (space == kNameSpacePosix || space == kNameSpaceWin32 || space == kNameSpaceWin32Dos) && sizesFit) {
      FoundFileInfo c = MakeCandidate(record.Sub(at, length));
      LogF("Indx find other: %u %u   FileSize: %llu   %s\t\t ", c.parentId, c.id,
           static_cast<unsigned long long>(c.size), ToUtf8(c.name.view()).c_str());
      candidates.push_back(std::move(c));
      ++made;
      // A taken entry is skipped whole; any other position moves on by 8 bytes.
      at += length;
    } else {
      at += 8;
    }
  }
  return made;
}

bool KeepIndxCandidate(const FoundFileInfo& candidate) {
  // Folders are never kept, and a file is kept only when its type has a minimum and its size
  // exceeds it.
  if (candidate.IsFolder()) return false;
  const u64 minimum = MinimumSizeOfType(candidate.typeId);
  return minimum != 0 && candidate.size > minimum;
}

// Folders are noted by number and name, and kept files join the walk's list; the result counts
// every candidate parsed, not only the kept ones.
u32 ParseIndxRecord(ByteView record, NtfsWalkState& walk, IndxEntries which) {
  std::vector<FoundFileInfo> candidates;
  const u32 made = ParseIndxRecordInto(record, candidates, nullptr, which);
  for (FoundFileInfo& c : candidates) {
    if (c.IsFolder()) {
      walk.NoteIndxFolder(c.id, c.name.view());
    } else if (KeepIndxCandidate(c)) {
      walk.AddIndxItem(std::move(c));
    }
  }
  return made;
}

u32 AddIndxItems(PartInfo& volume, NtfsWalkState& walk) {
  if (!walk.IndxMatchingActive()) return 0;
  std::vector<FoundFileInfo> items = walk.CopyIndxItems();
  if (items.empty()) return 0;
  FoundFileTable& table = EnsureFileTable(volume);
  std::vector<bool> spent(items.size(), false);
  u32 added = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FoundFileInfo& c = items[i];
    const FoundFileInfo* listed = GetFileRecordRaw(table, c.id, false);
    // An item already listed with the same number, parent, size and type is spent without adding
    // anything.
    if (listed && listed->parentId == c.parentId && listed->size == c.size && listed->typeId == c.typeId) {
      spent[i] = true;
      continue;
    }
    // Not yet paired with a carved file: where its data lies is unknown. A
    // file whose data lies outside the volume is another volume's.
    if (c.dataLba == 0) continue;
    // Comes after the start test, so the subtraction cannot wrap; items skipped here are not spent
    // and stay in the walk.
    if (c.dataLba < volume.StartLba || c.dataLba - volume.StartLba >= volume.SectorCount) continue;
    if (c.createTime < volume.EarliestCreateTime || c.createTime > volume.LatestLiveTime) continue;
    FoundFileInfo rec;
    CopyFileRecord(rec, c);
    rec.id = 0;
    rec.flags = static_cast<u16>((rec.flags & ~(kFlagInUse | kFlagFolder)) | kFlagFragList);
    // One fragment rounded up to whole sectors: with 512-byte sectors, a 1000-byte file covers 2
    // sectors from dataLba.
    const FileFrag frag{c.dataLba, (c.size + kSectorBytes - 1) / kSectorBytes};
    rec.extents = ExtentBlock::FromFrags(std::span<const FileFrag>(&frag, 1));
    rec.dataInfo = rec.extents.size();
    if (AddFileRecord(volume, std::move(rec), false) != 0) ++added;
    // Spent even when AddFileRecord adds nothing, so it is not offered again.
    spent[i] = true;
  }
  LogF("Add indx file now: %u ", added);
  const auto spentCount = static_cast<u32>(std::count(spent.begin(), spent.end(), true));
  if (spentCount != 0) {
    // Drop the spent candidates by identity (id, parent, size, name), so
    // items the scan added meanwhile stay.
    std::vector<FoundFileInfo> gone;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (spent[i]) gone.push_back(std::move(items[i]));
    }
    walk.DropIndxItems(gone);
    LogF("Clear indx file num: %u", spentCount);
  }
  return added;
}

void NoteIndexClusters(const PartInfo& volume, ByteView runList, NtfsWalkState& walk) {
  if (runList.size() < 3 || runList.size() > 1024) return;
  const u32 clusterSectors = NtfsClusterSectors(volume);
  std::vector<ReadSegment> segs;
  if (clusterSectors == 0 || !RunsToFrags(volume, runList, segs)) return;
  std::vector<u64> lbas;
  for (const ReadSegment& s : segs) {
    // Each cluster of a short extent is noted by its first LBA: 8-sector clusters at 1000 over 24
    // sectors give 1000, 1008 and 1016. An extent of 16 clusters or more, or one starting at
    // kUnknownSize or beyond, is skipped.
    if (s.startLba >= kUnknownSize || s.sectorCount >= u64{clusterSectors} * kIndexClusterLimit) continue;
    for (u64 at = 0; at < s.sectorCount; at += clusterSectors) lbas.push_back(s.startLba + at);
  }
  walk.NoteIndexClusters(lbas);
}

}  // namespace solvane
