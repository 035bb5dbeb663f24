#include "parsefilesystem/parsefat/exfatentries.h"

#include <string>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/fatdirentry.h"

namespace solvane {

using namespace exfatdir;

namespace {

constexpr u8 kBaseFile = kFile & 0x7F;      // 0x05
constexpr u8 kBaseStream = kStream & 0x7F;  // 0x40
constexpr u8 kBaseName = kName & 0x7F;      // 0x41
constexpr u8 kBaseLabel = kLabel & 0x7F;    // 0x03
constexpr u8 kNoFatChainFlags = 3;          // allocation possible, no FAT chain

u8 TypeAt(ByteView bytes, std::size_t index) { return bytes.U8(index * kEntryBytes); }

}  // namespace

u16 ExfatSetChecksum(ByteView set) {
  u16 sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == kSetChecksum || i == kSetChecksum + 1) continue;
    sum = static_cast<u16>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set.U8(i));
  }
  return sum;
}

bool IsExfatLabelEntry(ByteView entry) {
  if (!entry.Has(0, kEntryBytes) || ExfatBaseType(entry.U8(0)) != kBaseLabel) return false;
  const u32 count = entry.U8(1);
  if (count >= 16) return false;
  for (u32 i = 0; i < count; ++i) {
    if (entry.U16(2 + 2 * i) == 0) return false;
  }
  for (std::size_t i = 2 + 2 * count; i < kEntryBytes; ++i) {
    if (entry.U8(i) != 0) return false;
  }
  return true;
}

bool IsExfatDirSector(ByteView sector, u32 first) {
  constexpr u32 kEntries = kSectorBytes / kEntryBytes;
  bool open = false;
  bool expectStream = false;
  u32 remaining = 0;
  u32 completed = 0;
  u32 files = 0;
  u32 streamsAfterFile = 0;
  for (u32 i = first; i < kEntries; ++i) {
    const u8 type = TypeAt(sector, i);
    if (type == kEnd) break;
    if ((i == 1 && type == kBitmap) || (i == 2 && type == kUpcase)) continue;
    const u8 base = ExfatBaseType(type);
    const bool inUseBitValid = type == base || type == (base | kInUse);
    if (!inUseBitValid) return false;
    if (base == kBaseLabel) {
      if (open || !IsExfatLabelEntry(sector.Sub(i * kEntryBytes, kEntryBytes))) return false;
    } else if (base == kBaseFile) {
      if (open) return false;
      remaining = sector.U8(i * kEntryBytes + kSecondaryCount);
      if (remaining < 2) return false;
      open = true;
      expectStream = true;
      ++files;
    } else if (base == kBaseStream) {
      if (!open) continue;  // the end of a set from the sector before
      if (!expectStream) return false;
      expectStream = false;
      --remaining;
      if (i > first && ExfatBaseType(TypeAt(sector, i - 1)) == kBaseFile) ++streamsAfterFile;
    } else if (base == kBaseName) {
      if (!open) continue;
      if (expectStream) return false;
      if (--remaining == 0) {
        open = false;
        ++completed;
      }
    } else {
      return false;
    }
  }
  if (completed > 0) return true;
  if (files != 1 || streamsAfterFile != 1) return false;
  // One set that runs on into the next sector: a file entry, its stream
  // extension, and name entries everywhere else.
  int fileIndex = -1;
  for (u32 i = 0; i < kEntries; ++i) {
    const u8 base = ExfatBaseType(TypeAt(sector, i));
    if (base == kBaseFile) {
      if (fileIndex >= 0) return false;
      fileIndex = static_cast<int>(i);
      if (i < kEntries - 1 && ExfatBaseType(TypeAt(sector, i + 1)) != kBaseStream) return false;
    } else if (base == kBaseStream) {
      if (i >= 1 && static_cast<int>(i) - 1 != fileIndex) return false;
    } else if (base != kBaseName) {
      return false;
    }
  }
  return true;
}

bool IsExfatRootSector(ByteView sector) {
  u32 at = 0;
  if (IsExfatLabelEntry(sector.Sub(0, kEntryBytes))) at = 1;
  if (TypeAt(sector, at) != kBitmap || TypeAt(sector, at + 1) != kUpcase) return false;
  return IsExfatDirSector(sector, at + 2);
}

u32 ParseExfatEntries(PartInfo& volume, ByteView bytes, u32 parentId, bool link, std::vector<ExfatSubdir>* subdirs) {
  if (link) {
    const ByteView head = bytes.Sub(0, kSectorBytes);
    if (!IsExfatRootSector(head) && !IsExfatDirSector(head, 0)) return 0;
  }
  ExfatLayout layout;
  const bool haveLayout = ExfatLayoutOf(volume, layout);
  struct OpenSet {
    bool open = false;
    u32 remaining = 0;
    bool deleted = false;
    bool directory = false;
    bool haveStream = false;
    u8 streamFlags = 0;
    u32 firstCluster = 0;
    u64 validLength = 0;
    PackedTime created = 0;
    PackedTime modified = 0;
    std::u16string name;
  } set;
  u32 added = 0;
  auto finish = [&] {
    set.open = false;
    if (set.name.empty()) return;
    FoundFileInfo rec;
    rec.parentId = parentId;
    rec.dataInfo = set.firstCluster;
    rec.dataLba = haveLayout && layout.IsDataCluster(set.firstCluster) ? layout.ClusterLba(set.firstCluster) : 0;
    rec.size = set.validLength;
    rec.createTime = set.created;
    rec.modifyTime = set.modified;
    rec.name = RecordName(set.name);
    rec.flags = static_cast<u16>((set.deleted ? 0 : kFlagInUse) | (set.directory ? kFlagFolder : 0) |
                                 (set.streamFlags == kNoFatChainFlags ? 0 : kFlagExfatChain));
    const u32 id = AddFileRecord(volume, std::move(rec), link);
    if (id == 0) return;
    ++added;
    if (subdirs && set.directory && set.validLength != 0 && haveLayout && layout.IsDataCluster(set.firstCluster)) {
      subdirs->push_back({id, set.firstCluster, set.validLength, set.streamFlags == kNoFatChainFlags});
    }
  };

  const std::size_t count = bytes.size() / kEntryBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView e = bytes.Sub(i * kEntryBytes, kEntryBytes);
    const u8 type = e.U8(0);
    if (type == kEnd) break;
    const u8 base = ExfatBaseType(type);
    if (base == kBaseFile) {
      set = OpenSet{};
      set.open = true;
      set.remaining = e.U8(kSecondaryCount);
      set.deleted = (type & kInUse) == 0;
      set.directory = (e.U16(kAttributes) & 0x10) != 0;
      set.created = FatDateTime(e.U16(kCreateDate), e.U16(kCreateTime));
      set.modified = FatDateTime(e.U16(kModifyDate), e.U16(kModifyTime));
      if (set.remaining == 0) set.open = false;
    } else if (base == kBaseStream && set.open) {
      set.haveStream = true;
      set.streamFlags = e.U8(kStreamFlags);
      set.validLength = e.U64(kValidLength);
      set.firstCluster = e.U32(kFirstCluster);
      if (--set.remaining == 0) finish();
    } else if (base == kBaseName && set.open) {
      std::u16string part;
      for (u32 k = 0; k < kNameCharsPerEntry; ++k) {
        const char16_t c = static_cast<char16_t>(e.U16(kNameChars + 2 * k));
        if (c == 0) break;
        part.push_back(c);
      }
      if (set.name.size() + part.size() >= kMaxNameChars + 1) {
        finish();  // a name longer than 259 characters ends here
        continue;
      }
      set.name += part;
      if (--set.remaining == 0) finish();
    }
  }
  return added;
}

}  // namespace solvane
