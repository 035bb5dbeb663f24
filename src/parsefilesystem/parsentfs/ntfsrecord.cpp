/*
 * Decodes NTFS FILE records. UsaOf checks the update-sequence array header; ApplyRecordFixup (all
 * or nothing) and FixupRecordSectors (sector by sector, for torn records) rely on it to restore
 * the sector-end words before decoding. DecodeFileRecord walks the attributes with NtfsAttrWalk,
 * bounded by the sound bytes. It fills an NtfsRecordInfo with times, names through TakeName, the
 * first usable unnamed $DATA through TakeData, the attribute list and $INDEX_ALLOCATION run lists.
 * RecordInfoToFile turns that into a FoundFileInfo whose flags tell the readers where the data
 * lies; ParseFileRecord chains the two.
 */
#include "parsefilesystem/parsentfs/ntfsrecord.h"

#include "base/text.h"
#include "catalogue/packedtime.h"
#include "parsefilesystem/parsentfs/ntfsattrwalk.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"

namespace solvane {

using namespace ntfs;

namespace {

// The update-sequence array: its number, then one saved word for each 512
// bytes of the record, all of it in the first sector.
struct UsaLayout {
  // Where the array starts in the record: the update sequence number sits here, and the saved
  // words follow it.
  std::size_t offset = 0;
  // The record's size in 512-byte sectors; the array holds one word more than this.
  std::size_t sectors = 0;
};
bool UsaOf(ByteView record, UsaLayout& out) {
  // Only whole-sector sizes from kRecordBytes to kMaxRecordBytes are accepted.
  if (record.size() < kRecordBytes || record.size() > kMaxRecordBytes || record.size() % kSectorBytes != 0) {
    return false;
  }
  const std::size_t usa = record.U16(kRecUsaOffset);
  if (usa != kRecUpdateSeq && usa != kRecOldUpdateSeq) return false;
  const std::size_t sectors = record.size() / kSectorBytes;
  // A 1024-byte record has 2 sectors, so the count must be 3. With the array at 48 it ends at 54,
  // inside the first sector and clear of that sector's own end word at 510.
  if (record.U16(kRecUsaCount) != sectors + 1 || usa + 2 * (sectors + 1) > kSectorBytes - 2) return false;
  out = {usa, sectors};
  return true;
}

// The value of a resident attribute, or an empty view when its offset and
// length do not lie inside the attribute.
ByteView ResidentValue(ByteView attr) {
  const u32 length = attr.U32(kAttrValueLength);
  const u16 offset = attr.U16(kAttrValueOffset);
  // The offset must lie past the resident header and the whole value inside the attribute;
  // otherwise the view is a default one.
  if (offset < kResidentHeaderBytes || !attr.Has(offset, length)) return {};
  return attr.Sub(offset, length);
}

// The run list of a non-resident attribute: from its run-list offset to the
// attribute's end. Empty when the offset lies outside.
ByteView RunListOf(ByteView attr) {
  if (attr.size() < kNonResidentMinBytes) return {};
  const u16 offset = attr.U16(kAttrRunListOffset);
  if (offset < kNonResidentMinBytes || offset >= attr.size()) return {};
  return attr.Sub(offset);
}

void TakeName(ByteView value, NtfsRecordInfo& info) {
  // chars counts UTF-16 units, so the name needs chars * 2 bytes from kFnName.
  const std::size_t chars = value.U8(kFnNameLength);
  if (!value.Has(kFnName, chars * 2)) return;  // the name runs past the value
  const u8 space = value.U8(kFnNameSpace);
  // Names in other spaces, such as DOS-only names, go into neither the link list nor the chosen
  // name.
  if (space == kNameSpacePosix || space == kNameSpaceWin32 || space == kNameSpaceWin32Dos) {
    NtfsName link{value.U32(kFnParent), space, std::u16string(chars, u'\0')};
    for (std::size_t i = 0; i < chars; ++i) {
      const char16_t c = static_cast<char16_t>(value.U16(kFnName + 2 * i));
      link.name[i] = c == 0 ? u'_' : c;
    }
    info.names.push_back(std::move(link));
  }
  // Win32 and Win32Dos names always replace the chosen name, so the last one wins. A POSIX name is
  // taken only when nothing was taken before: POSIX then Win32 gives the Win32 name, and so does
  // Win32 then POSIX.
  bool take = false;
  if (space == kNameSpaceWin32 || space == kNameSpaceWin32Dos) {
    take = true;
  } else if (space == kNameSpacePosix) {
    take = !info.hasName;
  }
  if (!take) return;
  info.hasName = true;
  info.nameSpace = space;
  info.parentRecord = value.U32(kFnParent);
  info.name.assign(chars, u'\0');
  for (std::size_t i = 0; i < chars; ++i) info.name[i] = static_cast<char16_t>(value.U16(kFnName + 2 * i));
  // A zero unit would cut the name short wherever it is shown.
  for (char16_t& c : info.name) {
    if (c == 0) c = u'_';
  }
}

bool TakeData(ByteView attr, u32 recordOffset, NtfsDataAttr& data) {
  // Built in a local so data stays untouched when the run list is unusable and false is returned.
  NtfsDataAttr d;
  d.present = true;
  d.attrFlags = attr.U16(kAttrFlags);
  if (attr.U8(kAttrNonResident) == 0) {
    d.resident = true;
    const ByteView value = ResidentValue(attr);
    // A value failing ResidentValue's bounds leaves size and valueOffset at 0, unless its declared
    // length is 0, in which case the offset is still recorded.
    if (value.data() != nullptr || attr.U32(kAttrValueLength) == 0) {
      d.size = value.size();
      // valueOffset is counted from the record start (the attribute's offset plus the value's
      // offset), which is how ReadResidentData copies it out of the record.
      d.valueOffset = recordOffset + attr.U16(kAttrValueOffset);
    }
  } else {
    const ByteView runs = RunListOf(attr);
    if (runs.empty()) return false;
    d.size = attr.U64(kAttrRealSize);
    // A non-zero firstVcn means this attribute continues a file whose start is mapped by another
    // record.
    d.firstVcn = attr.U64(kAttrFirstVcn);
    d.runList.assign(runs.data(), runs.data() + runs.size());
  }
  data = std::move(d);
  return true;
}

}  // namespace

bool ApplyRecordFixup(std::span<u8> record) {
  const ByteView view(record.data(), record.size());
  UsaLayout usa;
  if (!UsaOf(view, usa)) return false;
  const u16 usn = view.U16(usa.offset);
  // Every sector end is checked before any is written, so a mismatch leaves the record as it was.
  for (std::size_t i = 0; i < usa.sectors; ++i) {
    if (view.U16((i + 1) * kSectorBytes - 2) != usn) return false;
  }
  for (std::size_t i = 0; i < usa.sectors; ++i) {
    const std::size_t end = (i + 1) * kSectorBytes - 2;
    record[end] = record[usa.offset + 2 * (i + 1)];
    record[end + 1] = record[usa.offset + 2 * (i + 1) + 1];
  }
  return true;
}

u32 FixupRecordSectors(std::span<u8> record) {
  const ByteView view(record.data(), record.size());
  UsaLayout usa;
  if (!UsaOf(view, usa)) return 0;
  const u16 usn = view.U16(usa.offset);
  u32 sound = 0;
  bool torn = false;
  // A torn sector is skipped, but later sound ones are still restored. sound stops growing at the
  // first torn sector: with four sectors and the third torn, sectors 1, 2 and 4 are restored and
  // sound is 1024.
  for (std::size_t i = 0; i < usa.sectors; ++i) {
    const std::size_t end = (i + 1) * kSectorBytes - 2;
    if (view.U16(end) != usn) {
      torn = true;
      continue;
    }
    record[end] = record[usa.offset + 2 * (i + 1)];
    record[end + 1] = record[usa.offset + 2 * (i + 1) + 1];
    if (!torn) sound = static_cast<u32>((i + 1) * kSectorBytes);
  }
  return sound;
}

u32 HeaderRecordBytes(ByteView record) {
  const u32 bytes = record.U32(kRecAllocated);
  return (bytes == 1024 || bytes == 2048 || bytes == 4096) ? bytes : kRecordBytes;
}

std::optional<u32> HeaderRecordNumber(ByteView record) {
  // Older headers put the array before the record-number field, so an array offset below
  // kRecUpdateSeq means no number is read.
  if (record.U16(kRecUsaOffset) < kRecUpdateSeq) return std::nullopt;
  return record.U32(kRecNumber);
}

const char* FileRecordFaultText(FileRecordFault fault) {
  switch (fault) {
    case FileRecordFault::kNone: return "none";
    case FileRecordFault::kTooShort: return "shorter than a record";
    case FileRecordFault::kNoSignature: return "no FILE signature";
    case FileRecordFault::kBadFirstAttr: return "bad first-attribute offset";
    case FileRecordFault::kBadRecordNumber: return "record number too large";
    case FileRecordFault::kBadStandardInfo: return "bad $STANDARD_INFORMATION";
    case FileRecordFault::kNoStandardInfo: return "no $STANDARD_INFORMATION";
    case FileRecordFault::kNoName: return "no name";
  }
  return "?";
}

bool IsFileRecordSector(ByteView sector, FileRecordFault* why) {
  FileRecordFault fault = FileRecordFault::kNone;
  const u16 first = sector.U16(kRecFirstAttr);
  if (!sector.Equals(0, "FILE")) {
    fault = FileRecordFault::kNoSignature;
  } else if (first < 1 || first > 511) {
    fault = FileRecordFault::kBadFirstAttr;
  } else if (HeaderRecordNumber(sector).value_or(0) >= kMaxRecordNumber) {
    fault = FileRecordFault::kBadRecordNumber;
  }
  if (why != nullptr) *why = fault;
  return fault == FileRecordFault::kNone;
}

bool DecodeFileRecord(ByteView full, NtfsRecordInfo& info, u64 position, std::size_t soundBytes, FileRecordFault* why) {
  info = NtfsRecordInfo{};
  // At most kMaxRecordBytes of the view are looked at.
  const ByteView record = full.Sub(0, kMaxRecordBytes);
  if (record.size() < kRecordBytes) {
    if (why != nullptr) *why = FileRecordFault::kTooShort;
    return false;
  }
  if (!IsFileRecordSector(record, why)) return false;
  // Attributes are read from the sound sectors only.
  if (const auto number = HeaderRecordNumber(record)) {
    info.recordNumber = *number;
  } else if (position != kNoRecordPosition && position < kMaxRecordNumber) {
    info.recordNumber = static_cast<u32>(position);
  }
  // headerFlags must be set before the walk: IsDirectory, used for the attribute list, reads them.
  info.headerFlags = record.U16(kRecFlags);
  info.baseRecord = record.U32(kRecBaseRecord);

  NtfsAttrWalk walk(record, record.U16(kRecFirstAttr), NtfsAttrWalkRules{.soundBytes = soundBytes});
  NtfsAttr a;
  while (walk.Next(a)) {
    const u32 type = a.type;
    const std::size_t offset = a.offset;
    const ByteView attr = a.bytes;
    const bool nonResident = attr.U8(kAttrNonResident) != 0;
    const bool unnamed = attr.U8(kAttrNameLength) == 0;
    switch (type) {
      case kTypeStandardInfo: {
        const ByteView value = nonResident ? ByteView{} : ResidentValue(attr);
        // A value that is too short leaves hasTimes false and fileAttributes 0.
        if (value.size() >= kSiTimesBytes) {
          info.hasTimes = true;
          info.createFileTime = value.U64(kSiCreateTime);
          info.modifyFileTime = value.U64(kSiModifyTime);
          info.fileAttributes = value.U32(kSiFileAttributes);
        }
        break;
      }
      case kTypeAttributeList:
        // Directories' attribute lists are ignored, and only the first list is kept.
        if (info.IsDirectory() || info.hasAttrList) break;
        if (!nonResident) {
          const ByteView value = ResidentValue(attr);
          if (value.size() >= kAleMinBytes) {
            info.hasAttrList = true;
            info.attrListResident = true;
            info.attrList.assign(value.data(), value.data() + value.size());
          }
        } else {
          const ByteView runs = RunListOf(attr);
          if (!runs.empty()) {
            info.hasAttrList = true;
            info.attrListResident = false;
            info.attrList.assign(runs.data(), runs.data() + runs.size());
          }
        }
        break;
      case kTypeFileName:
        if (!nonResident) {
          const ByteView value = ResidentValue(attr);
          if (value.size() > kFnName) TakeName(value, info);
        }
        break;
      case kTypeData:
        // Named streams are not the file's content.
        if (unnamed && !info.data.present) TakeData(attr, static_cast<u32>(offset), info.data);
        break;
      case kTypeIndexAllocation:
        if (nonResident) {
          const ByteView runs = RunListOf(attr);
          // Run lists shorter than 3 bytes are not kept.
          if (runs.size() >= 3) info.indexAllocRuns.emplace_back(runs.data(), runs.data() + runs.size());
        }
        break;
      default: break;
    }
  }
  info.cut = walk.End() == NtfsAttrWalkEnd::kDamaged;
  info.torn = walk.End() == NtfsAttrWalkEnd::kTorn;
  info.valid = true;
  if (why != nullptr) *why = FileRecordFault::kNone;
  return true;
}

bool RecordInfoToFile(const NtfsRecordInfo& info, FoundFileInfo& out) {
  out = FoundFileInfo{};
  out.id = info.recordNumber;
  if (info.headerFlags & kRecInUse) out.flags |= kFlagInUse;
  if (info.IsDirectory()) out.flags |= kFlagFolder;
  const NtfsDataAttr& data = info.data;
  // Either the attribute's flags or $STANDARD_INFORMATION's attributes can mark the data
  // compressed or encrypted; directories never get these flags.
  const bool transformed = ((data.attrFlags & (kAttrCompressed | kAttrEncrypted)) != 0) ||
                           ((info.fileAttributes & (kFileAttrCompressed | kFileAttrEncrypted)) != 0);
  if (transformed && !info.IsDirectory()) {
    if ((data.attrFlags & kAttrCompressed) || (info.fileAttributes & kFileAttrCompressed)) {
      out.flags |= kFlagNtfsCompressed;
    }
    if ((data.attrFlags & kAttrEncrypted) || (info.fileAttributes & kFileAttrEncrypted)) {
      out.flags |= kFlagNtfsEncrypted;
    }
  }

  if (info.IsExtension()) {
    // An extension record is never a file of its own: it only carries more
    // of its base record's $DATA.
    if (!data.present || data.resident) return false;
    // The folder flag is removed and the hidden flag set, so the extension is not listed as a
    // folder.
    out.flags = static_cast<u16>((out.flags & ~kFlagFolder) | kFlagHidden);
    out.parentId = info.baseRecord;
    out.size = data.size;
    out.extents = ExtentBlock::FromBytes(data.runList);
    out.dataInfo = out.extents.size();
    return true;
  }
  // A base record without a usable name is dropped.
  if (!info.hasName) return false;

  out.parentId = info.parentRecord;
  out.name = RecordName(info.name);
  if (info.hasTimes) {
    out.createTime = PackedTimeFromFileTime(info.createFileTime);
    out.modifyTime = PackedTimeFromFileTime(info.modifyFileTime);
  }
  if (!info.IsDirectory()) {
    if (data.present) {
      out.size = data.size;
      if (data.resident) {
        out.flags |= kFlagResident;
      } else if (!info.hasAttrList) {
        out.extents = ExtentBlock::FromBytes(data.runList);
        out.dataInfo = out.extents.size();
      }
    }
    if (info.hasAttrList) {
      out.flags |= kFlagAttrList;
      if (!info.attrListResident) out.flags |= kFlagAttrListRuns;
      // For a resident list, extents hold the list itself; for a non-resident one they hold its
      // run list, which ResolveNonResidentList reads.
      out.extents = ExtentBlock::FromBytes(info.attrList);
      out.dataInfo = out.extents.size();
    }
  }
  if ((info.recordNumber == 0 || info.recordNumber == 4) && !info.name.empty() && info.name[0] == u'$') out.id = 3;
  return true;
}

bool ParseFileRecord(ByteView record, FoundFileInfo& out, NtfsRecordInfo& info, u64 position, std::size_t soundBytes) {
  if (!DecodeFileRecord(record, info, position, soundBytes)) return false;
  return RecordInfoToFile(info, out);
}

bool ParseFileRecord(ByteView record, FoundFileInfo& out) {
  NtfsRecordInfo info;
  // With no position known, the number is the header's or 0.
  return ParseFileRecord(record, out, info, kNoRecordPosition);
}

ByteView FindResidentValue(ByteView full, u32 type) {
  const ByteView record = full.Sub(0, kMaxRecordBytes);
  if (!record.Equals(0, "FILE")) return {};
  const std::size_t offset = record.U16(kRecFirstAttr);
  if (offset == 0 || offset > 511) return {};
  NtfsAttrWalk walk(record, offset);
  NtfsAttr a;
  while (walk.Next(a)) {
    // The first attribute of the type decides: if it is non-resident the result is empty, with no
    // search for a later resident one.
    if (a.type == type) return a.bytes.U8(kAttrNonResident) == 0 ? ResidentValue(a.bytes) : ByteView{};
  }
  return {};
}

}  // namespace solvane
