/*
 * Turns NTFS FILE records and exFAT directory runs found in raw sectors into fixed summaries, and
 * packs and unpacks those summaries in the byte layouts the header declares. SummarizeFileRecord
 * makes three separate walks over the same 1024 bytes: the first takes the $STANDARD_INFORMATION
 * times, the second picks the name, and the third takes the first $DATA after that name's
 * attribute. SummarizeExfatRun first classifies the run from its first three entry types. It then
 * walks the entry sets and folds each finished set into the run's minimums and its bounded item
 * list through CompleteSet. The pack functions zero their output first, and the unpack functions
 * refuse input shorter than the packed size.
 */
#include "parsediskfile/structsummary.h"

#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"
#include "parsefilesystem/parsefat/exfatentries.h"
#include "parsefilesystem/parsefat/fatdirentry.h"
#include "parsefilesystem/parsentfs/ntfsattrwalk.h"

namespace solvane {

namespace {

using namespace ntfs;

// The summary reads records of 1024 bytes.
constexpr std::size_t kSummaryRecordBytes = kRecordBytes;
// $STANDARD_INFORMATION whose value starts further in is no such attribute.
constexpr std::size_t kStdInfoMaxValueOffset = 0x200;

// Used at the end of the non-resident $DATA branch: a real size of 4 GiB or more that also exceeds
// the allocated size keeps only its low 32 bits.
constexpr u64 kFourGiB = u64{1} << 32;
// Upper bound, in bytes, on a kept run list and on a resident $DATA length.
constexpr std::size_t kMaxKeptBytes = 1023;

// The scan's walk over a record found loose on the disk: any length of 1 up
// to the record's size is taken, an attribute running past the record's end
// is kept cut there.
constexpr NtfsAttrWalkRules kLooseRecordRules{.minLength = 1, .cutAtRecordEnd = true};

// Each pass builds a fresh walk from the record's first-attribute offset, so no pass depends on
// where another stopped.
NtfsAttrWalk AttrWalk(ByteView record) { return NtfsAttrWalk(record, record.U16(kRecFirstAttr), kLooseRecordRules); }

// The value of a resident attribute, cut at the attribute's end; empty when
// it starts outside the attribute.
ByteView ResidentValue(const NtfsAttr& attr) {
  const std::size_t offset = attr.bytes.U16(kAttrValueOffset);
  // The view runs to the attribute's end, not to the declared value length, so each caller bounds
  // its own reads with Has.
  return attr.bytes.Sub(offset);
}

}  // namespace

// ---------------------------------------------------------------------------
// FileRecordSummary

void PackFileRecordSummary(const FileRecordSummary& s, std::span<u8, kFileRecordSummaryBytes> out) {
  // Zeroing first leaves the two pointer slots at 16 and 20 as 0, since no Put below writes them.
  std::fill(out.begin(), out.end(), u8{0});
  PutU32(out, recsum::kRecordNumber, s.recordNumber);
  PutU32(out, recsum::kParent, s.parent);
  PutU32(out, recsum::kCreateTime, s.createTime);
  PutU32(out, recsum::kModifyTime, s.modifyTime);
  // Only the lengths of the name and run list go into the packed form; their contents are stored
  // elsewhere by the caller.
  PutU16(out, recsum::kNameChars, static_cast<u16>(s.name.size()));
  PutU16(out, recsum::kRunListBytes, static_cast<u16>(s.runList.size()));
  PutU64(out, recsum::kDataSize, s.dataSize);
  PutU64(out, recsum::kAllocatedSize, s.allocatedSize);
  out[recsum::kFlags] = s.flags;
}

// nameChars and runListBytes are written only when the input holds a full 45 bytes; otherwise they
// keep the caller's values.
std::optional<FileRecordSummary> UnpackFileRecordSummary(ByteView bytes, u16& nameChars, u16& runListBytes) {
  if (!bytes.Has(0, kFileRecordSummaryBytes)) return std::nullopt;
  FileRecordSummary s;
  s.recordNumber = bytes.U32(recsum::kRecordNumber);
  s.parent = bytes.U32(recsum::kParent);
  s.createTime = bytes.U32(recsum::kCreateTime);
  s.modifyTime = bytes.U32(recsum::kModifyTime);
  nameChars = bytes.U16(recsum::kNameChars);
  runListBytes = bytes.U16(recsum::kRunListBytes);
  s.dataSize = bytes.U64(recsum::kDataSize);
  s.allocatedSize = bytes.U64(recsum::kAllocatedSize);
  s.flags = bytes.U8(recsum::kFlags);
  return s;
}

bool SummarizeFileRecord(ByteView input, FileRecordSummary& out, FileRecordFault* why) {
  auto refuse = [why](FileRecordFault fault) {
    if (why != nullptr) *why = fault;
    return false;
  };
  // Input past 1024 bytes is ignored; shorter input fails on the next line.
  const ByteView record = input.Sub(0, kSummaryRecordBytes);
  if (record.size() < kSummaryRecordBytes) return refuse(FileRecordFault::kTooShort);
  if (!record.Equals(0, "FILE")) return refuse(FileRecordFault::kNoSignature);
  FileRecordSummary s;
  // The record's own in-use and directory bits (0x01, 0x02) map straight onto kRecSumInUse and
  // kRecSumDirectory. Every other record flag is dropped.
  s.flags = static_cast<u8>(record.U16(kRecFlags) & (kRecSumInUse | kRecSumDirectory));
  s.recordNumber = record.U32(kRecNumber);

  // Up to $STANDARD_INFORMATION: the chain must hold.
  {
    NtfsAttrWalk walk = AttrWalk(record);
    NtfsAttr a;
    bool found = false;
    while (walk.Next(a)) {
      if (a.type != kTypeStandardInfo) continue;
      found = true;
      // A value offset above 0x200 refuses the whole record rather than skipping to a later
      // $STANDARD_INFORMATION.
      if (a.bytes.U16(kAttrValueOffset) > kStdInfoMaxValueOffset) return refuse(FileRecordFault::kBadStandardInfo);
      // Both times must lie inside the attribute; a value cut short keeps
      // the times unknown.
      const ByteView value = ResidentValue(a);
      if (value.Has(kSiModifyTime, 8)) {
        s.createTime = PackedTimeFromFileTime(value.U64(kSiCreateTime));
        s.modifyTime = PackedTimeFromFileTime(value.U64(kSiModifyTime));
      }
      // Only the first $STANDARD_INFORMATION is read, whether or not its times fitted.
      break;
    }
    // An extension record (its names but no $STANDARD_INFORMATION) is not
    // a file of its own.
    if (!found) return refuse(FileRecordFault::kNoStandardInfo);
  }

  // The name: Win32 (or Win32 and DOS) wins, POSIX only while none is held.
  std::size_t dataSearchFrom = 0;  // attribute offset after which $DATA is looked for
  {
    NtfsAttrWalk walk = AttrWalk(record);
    NtfsAttr a;
    bool ended = false;
    while (!ended && walk.Next(a)) {
      if (a.type != kTypeFileName) continue;
      const std::size_t valueOffset = a.bytes.U16(kAttrValueOffset);
      // A $FILE_NAME whose value would start at or past byte 1024 ends the name search, keeping
      // any name already chosen.
      if (a.offset + valueOffset >= kSummaryRecordBytes) break;
      const ByteView value = ResidentValue(a);
      const u8 space = value.U8(kFnNameSpace);
      // DOS-only names and namespace values above Win32-and-DOS are never taken.
      if (space == kNameSpaceDos || space > kNameSpaceWin32Dos) continue;
      // A POSIX name is taken only while nothing is held, but a later Win32 name still replaces a
      // held POSIX one, because that case is not blocked here.
      if (space == kNameSpacePosix && !s.name.empty()) continue;
      const std::size_t chars = value.U8(kFnNameLength);
      // The whole name must lie inside the attribute (and so the record).
      if (!value.Has(kFnName, 2 * chars)) continue;
      // An accepted name overwrites any earlier one along with its parent reference.
      s.name.resize(chars);
      for (std::size_t i = 0; i < chars; ++i) s.name[i] = static_cast<char16_t>(value.U16(kFnName + 2 * i));
      s.parent = value.U32(kFnParent);
      // Only a non-empty Win32 or Win32-and-DOS name stops the search. With just a POSIX name,
      // dataSearchFrom stays 0 and any $DATA in the record qualifies.
      if ((space == kNameSpaceWin32 || space == kNameSpaceWin32Dos) && chars > 0) {
        ended = true;
        // Example: a name attribute at 0x98 that is 0x68 bytes long gives 0x100, so a $DATA
        // starting before 0x100 is passed over.
        dataSearchFrom = a.offset + a.bytes.size();
      }
    }
  }
  if (s.name.empty()) return refuse(FileRecordFault::kNoName);

  // $DATA: the first one after the chosen name.
  {
    NtfsAttrWalk walk = AttrWalk(record);
    NtfsAttr a;
    bool dataTaken = false;
    while (walk.Next(a)) {
      // The $INDEX_ALLOCATION flag is gathered over the whole walk, which is why the loop keeps
      // going after $DATA is taken.
      if (a.type == kTypeIndexAllocation) s.flags |= kRecSumIndexAlloc;
      if (a.type != kTypeData || a.offset < dataSearchFrom || dataTaken) continue;
      dataTaken = true;
      if (a.bytes.U8(kAttrNonResident) == 1) {
        s.dataSize = a.bytes.U64(kAttrRealSize);
        s.allocatedSize = a.bytes.U64(kAttrAllocatedSize);
        const std::size_t runs = a.bytes.U16(kAttrRunListOffset);
        // The run list runs from its offset to the attribute's end. It is kept only when that span
        // is 1 to 1023 bytes; otherwise runList stays empty while both sizes are still kept.
        if (runs < a.bytes.size()) {
          const std::size_t n = a.bytes.size() - runs;
          if (n >= 1 && n <= kMaxKeptBytes) {
            const ByteView list = a.bytes.Sub(runs, n);
            s.runList.assign(list.data(), list.data() + list.size());
          }
        }
        // Example: a dataSize of 0x100002000 with allocatedSize 0x3000 becomes 0x2000.
        if (s.dataSize > s.allocatedSize && s.dataSize >= kFourGiB) s.dataSize &= 0xFFFFFFFFu;
      } else {
        s.flags |= kRecSumResidentData;
        const u32 length = a.bytes.U32(kAttrValueLength);
        const std::size_t valueOffset = a.bytes.U16(kAttrValueOffset);
        // kRecSumResidentData is set even when the length is refused and dataSize stays 0.
        s.dataSize = (length >= 1 && length <= kMaxKeptBytes && valueOffset < kSummaryRecordBytes) ? length : 0;
      }
    }
  }
  // out is written only on success; every refusal leaves it untouched.
  out = std::move(s);
  if (why != nullptr) *why = FileRecordFault::kNone;
  return true;
}

// ---------------------------------------------------------------------------
// ExfatDirRunSummary

void PackExfatDirRunSummary(const ExfatDirRunSummary& s, std::span<u8, kExfatDirRunSummaryBytes> out) {
  std::fill(out.begin(), out.end(), u8{0});
  PutU32(out, runsum::kKind, s.kind);
  PutU64(out, runsum::kLba, s.lba);
  PutU32(out, runsum::kSectors, s.sectors);
  PutU32(out, runsum::kEarliestTime, s.earliestTime);
  PutU32(out, runsum::kSmallestCluster, s.smallestCluster);
  PutU32(out, runsum::kLargestCluster, s.largestCluster);
  PutU32(out, runsum::kSmallestSubdir, s.smallestSubdirLength);
  PutU32(out, runsum::kSubdirCount, s.subdirsOfThatLength);
  // Items past 24 are dropped, and the count written at the end matches the items actually packed.
  const u32 count = s.itemCount < kExfatRunMaxItems ? s.itemCount : static_cast<u32>(kExfatRunMaxItems);
  for (u32 i = 0; i < count; ++i) {
    const std::size_t at = runsum::kItems + i * runsum::kItemBytes;
    out[at + runsum::kItemType] = s.items[i].type;
    PutU32(out, at + runsum::kItemCluster, s.items[i].firstCluster);
    PutU32(out, at + runsum::kItemLength, s.items[i].dataLength);
    PutU32(out, at + runsum::kItemTime, s.items[i].created);
  }
  PutU32(out, runsum::kItemCount, count);
}

std::optional<ExfatDirRunSummary> UnpackExfatDirRunSummary(ByteView bytes) {
  if (!bytes.Has(0, kExfatDirRunSummaryBytes)) return std::nullopt;
  ExfatDirRunSummary s;
  s.kind = bytes.U32(runsum::kKind);
  s.lba = bytes.U64(runsum::kLba);
  s.sectors = bytes.U32(runsum::kSectors);
  s.earliestTime = bytes.U32(runsum::kEarliestTime);
  s.smallestCluster = bytes.U32(runsum::kSmallestCluster);
  s.largestCluster = bytes.U32(runsum::kLargestCluster);
  s.smallestSubdirLength = bytes.U32(runsum::kSmallestSubdir);
  s.subdirsOfThatLength = bytes.U32(runsum::kSubdirCount);
  const u32 count = bytes.U32(runsum::kItemCount);
  // A stored count above 24 is cut to 24 so the item loop never leaves the array.
  s.itemCount = count < kExfatRunMaxItems ? count : static_cast<u32>(kExfatRunMaxItems);
  for (u32 i = 0; i < s.itemCount; ++i) {
    const std::size_t at = runsum::kItems + i * runsum::kItemBytes;
    s.items[i].type = bytes.U8(at + runsum::kItemType);
    s.items[i].firstCluster = bytes.U32(at + runsum::kItemCluster);
    s.items[i].dataLength = bytes.U32(at + runsum::kItemLength);
    s.items[i].created = bytes.U32(at + runsum::kItemTime);
  }
  return s;
}

namespace {

using namespace exfatdir;

// A subdirectory counts only when its length is a power of two from 512 bytes to 8 MiB.
constexpr u32 kMinSubdirBytes = 512;
constexpr u32 kMaxSubdirBytes = 8 * 1024 * 1024;
// Item limits checked against the run's total item count: up to 18 items are held while live files
// are added, but only up to 8 for deleted files.
constexpr std::size_t kMaxLiveFileItems = 18;
constexpr std::size_t kMaxDeletedFileItems = 8;
constexpr u8 kSubdirItemType = kKindExfatDirEntry;

// The entry types that keep the walk going; any other type ends the summary.
bool IsRunEntry(u8 t) {
  switch (t) {
    case kLabelDeleted:
    case kFileDeleted:
    case kStreamDeleted:
    case kNameDeleted:
    case kBitmap:
    case kUpcase:
    case kLabel:
    case kFile:
    case kStream:
    case kName: return true;
    default: return false;
  }
}

// Only files of these types become items; files of other types still count toward the run's
// earliest time and cluster range.
bool IsItemFileType(u32 type) {
  switch (type) {
    case ftype::kJpg:
    case ftype::kBmp:
    case ftype::kDocx:
    case ftype::kXlsx:
    case ftype::kPptx:
    case ftype::kZip:
    case ftype::kRar:
    case ftype::kWav:
    case ftype::kMkv:
    case ftype::kChm: return true;
    default: return false;
  }
}

// The entry set being read. Each file entry resets it.
struct OpenSet {
  bool deleted = false;
  bool directory = false;
  PackedTime created = 0;
  u32 dataLength = 0;
  u32 firstCluster = 0;
  std::u16string name;
};

// Every set, kept as an item or not, first updates the earliest time and the smallest and largest
// first cluster. Zero values are ignored.
void CompleteSet(const OpenSet& set, ExfatDirRunSummary& s) {
  if (set.created != 0 && (s.earliestTime == 0 || set.created < s.earliestTime)) s.earliestTime = set.created;
  if (set.firstCluster != 0) {
    if (s.smallestCluster == 0 || set.firstCluster < s.smallestCluster) s.smallestCluster = set.firstCluster;
    if (set.firstCluster > s.largestCluster) s.largestCluster = set.firstCluster;
  }
  u8 itemType = 0;
  if (set.directory) {
    const u32 len = set.dataLength;
    // Example: 4096 & 4095 is 0, so 4096 passes; 3000 & 2999 is not 0, so 3000 is dropped, along
    // with any item for it.
    const bool powerOfTwo = len != 0 && (len & (len - 1)) == 0;
    if (!powerOfTwo || len < kMinSubdirBytes || len > kMaxSubdirBytes) return;
    itemType = kSubdirItemType;
    // Example: lengths 8192, 4096, 4096 leave smallest 4096 with count 2; the count restarts at 1
    // whenever a smaller length arrives.
    if (s.smallestSubdirLength == 0 || len < s.smallestSubdirLength) {
      s.smallestSubdirLength = len;
      s.subdirsOfThatLength = 1;
    } else if (len == s.smallestSubdirLength) {
      ++s.subdirsOfThatLength;
    }
  } else {
    const std::size_t limit = set.deleted ? kMaxDeletedFileItems : kMaxLiveFileItems;
    // The limit compares the total item count, subdirectories included, so a deleted file is
    // refused once 8 items of any kind are held.
    if (s.itemCount >= limit) return;
    const u32 type = FileTypeOfName(std::u16string_view(set.name));
    if (!IsItemFileType(type)) return;
    itemType = static_cast<u8>(type);
  }
  // The 24-item bound applies to subdirectories and files alike.
  if (s.itemCount >= kExfatRunMaxItems) return;
  s.items[s.itemCount++] = ExfatDirItem{itemType, set.firstCluster, set.dataLength, set.created};
}

}  // namespace

ExfatDirRunSummary SummarizeExfatRun(ByteView run, u64 lba) {
  ExfatDirRunSummary s;
  s.lba = lba;
  const std::size_t entries = run.size() / kEntryBytes;
  // Past the run's last whole entry the type reads as 0, so a run of fewer than three entries
  // stays kind Other.
  auto typeAt = [&](std::size_t i) { return i < entries ? run.U8(i * kEntryBytes) : u8{0}; };
  const u8 t0 = typeAt(0);
  if ((t0 == kLabel || t0 == kLabelDeleted) && typeAt(1) == kBitmap && typeAt(2) == kUpcase) {
    s.kind = kExfatRunKindRoot;
  } else if ((t0 == kFile || t0 == kFileDeleted) && (typeAt(1) == kStream || typeAt(1) == kStreamDeleted) &&
             (typeAt(2) == kName || typeAt(2) == kNameDeleted)) {
    s.kind = kExfatRunKindEntrySet;
  }

  ExfatEntrySets sets(run);
  OpenSet set;
  std::size_t walked = 0;
  ByteView e;
  u8 t = 0;
  while (sets.Next(e, t)) {
    if (!IsRunEntry(t)) break;
    // walked is the index of the last accepted entry plus one; it sets the run's sector count at
    // the end.
    walked = sets.Index() + 1;
    if (t == kFile || t == kFileDeleted) {
      // A file entry starts a fresh set and discards any set still unfinished.
      set = OpenSet{};
      sets.Open(e);
      set.deleted = t == kFileDeleted;
      set.created = FatDateTime(e.U16(kCreateDate), e.U16(kCreateTime));
      set.directory = (e.U16(kAttributes) & kAttrDirectory) != 0;
      continue;
    }
    // Stream and name entries outside an open set are skipped.
    if (!sets.InSet()) continue;
    if (t == kStream || t == kStreamDeleted) {
      set.dataLength = e.U32(kValidLength);
      set.firstCluster = e.U32(kFirstCluster);
    } else if (t == kName || t == kNameDeleted) {
      if (!AppendExfatNamePart(set.name, e)) {
        // A name part that cannot be added ends the whole walk when no name has been gathered yet.
        // Otherwise the set is completed with the name gathered so far and then closed.
        if (set.name.empty()) break;
        CompleteSet(set, s);
        sets.Close();
        continue;
      }
    } else {
      // Label, bitmap and up-case entries belong to no set.
      continue;
    }
    if (sets.Take()) CompleteSet(set, s);
  }
  // Rounds up to whole sectors: for example, with 16 entries per sector, 17 walked entries give 2
  // sectors.
  s.sectors = static_cast<u32>((walked + kEntriesPerSector - 1) / kEntriesPerSector);
  return s;
}

}  // namespace solvane
