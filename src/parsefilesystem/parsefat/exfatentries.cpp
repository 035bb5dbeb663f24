#include "parsefilesystem/parsefat/exfatentries.h"

#include <algorithm>
#include <string>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/exfatfrags.h"
#include "parsefilesystem/parsefat/fatdirentry.h"

namespace solvane {

using namespace exfatdir;

namespace {

constexpr u8 kBaseFile = kFile & 0x7F;        // 0x05
constexpr u8 kBaseStream = kStream & 0x7F;    // 0x40
constexpr u8 kBaseName = kName & 0x7F;        // 0x41
constexpr u8 kBaseLabel = kLabel & 0x7F;      // 0x03
constexpr u8 kSecondaryCategory = 0x40;       // type bit: a secondary entry of a set
constexpr std::size_t kStreamNameLength = 3;  // u8 in the stream extension: characters of the name

// Whether a whole entry set (ExfatEntrySets::SetBytes; empty when cut by
// the end of the bytes) carries its own checksum. A deleted set was summed
// while it was live: its type bytes are summed with the in-use bit set again.
bool SetChecksumHolds(ByteView setBytes) {
  if (setBytes.size() < kEntryBytes) return false;
  const u16 stored = setBytes.U16(kSetChecksum);
  if (ExfatSetChecksum(setBytes) == stored) return true;
  u16 sum = 0;
  for (std::size_t i = 0; i < setBytes.size(); ++i) {
    if (i == kSetChecksum || i == kSetChecksum + 1) continue;
    u8 b = setBytes.U8(i);
    if (i % kEntryBytes == 0) b |= kInUse;
    sum = static_cast<u16>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum == stored;
}

u8 TypeAt(ByteView bytes, std::size_t index) { return bytes.U8(index * kEntryBytes); }

// The read list of a file whose valid data length is below its size: the
// sectors that hold the valid bytes, then sectors past kUnknownSize, which
// read as zeros. (Past the valid length inside its last sector, the bytes
// are what the sector holds.)
ExtentBlock ValidLengthExtents(const PartInfo& volume, const FoundFileInfo& file, u64 validLength) {
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return {};
  FoundFileInfo valid;
  valid.dataInfo = file.dataInfo;
  valid.size = validLength;
  valid.flags = file.flags;
  std::vector<u32> clusters;
  if (validLength != 0) GetExfatClusters(volume, valid, clusters);
  const u64 validSectors = (validLength + kSectorBytes - 1) / kSectorBytes;
  std::vector<FileFrag> frags;
  u64 covered = 0;
  for (u32 c : clusters) {
    if (covered >= validSectors) break;
    const u64 lba = layout.ClusterLba(c);
    const u64 n = std::min<u64>(layout.Spc(), validSectors - covered);
    if (!frags.empty() && frags.back().startLba + frags.back().sectorCount == lba) {
      frags.back().sectorCount += n;
    } else {
      frags.push_back({lba, n});
    }
    covered += n;
  }
  if (validLength != 0 && frags.empty()) return {};
  const u64 sectors = (file.size + kSectorBytes - 1) / kSectorBytes;
  if (sectors > covered) frags.push_back({kUnknownSize, sectors - covered});
  return ExtentBlock::FromFrags(frags);
}

}  // namespace

bool AppendExfatNamePart(std::u16string& name, ByteView entry, std::size_t length) {
  std::u16string part;
  for (u32 k = 0; k < kNameCharsPerEntry; ++k) {
    const char16_t c = static_cast<char16_t>(entry.U16(kNameChars + 2 * k));
    if (c == 0) break;
    part.push_back(c);
  }
  if (name.size() + part.size() >= kNameCapChars) return false;
  if (length != 0 && name.size() + part.size() > length) part.resize(name.size() < length ? length - name.size() : 0);
  name += part;
  return true;
}

u16 ExfatSetChecksum(ByteView set) {
  u16 sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == kSetChecksum || i == kSetChecksum + 1) continue;
    sum = static_cast<u16>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set.U8(i));
  }
  return sum;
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
    bool deleted = false;
    bool directory = false;
    bool haveStream = false;
    u8 streamFlags = 0;
    u32 nameLength = 0;  // characters, as the stream extension gives it
    u32 firstCluster = 0;
    u64 validLength = 0;
    u64 dataLength = 0;
    PackedTime created = 0;
    PackedTime modified = 0;
    std::u16string name;
  } set;
  u32 added = 0;
  auto finish = [&] {
    if (set.name.empty()) return;
    FoundFileInfo rec;
    rec.parentId = parentId;
    rec.dataInfo = set.firstCluster;
    rec.dataLba = haveLayout && layout.IsDataCluster(set.firstCluster) ? layout.ClusterLba(set.firstCluster) : 0;
    // A file's size is its data length; what lies past its valid data length
    // reads as zeros (see ValidLengthExtents).
    rec.size = set.directory ? set.validLength : std::max(set.validLength, set.dataLength);
    rec.createTime = set.created;
    rec.modifyTime = set.modified;
    rec.name = RecordName(set.name);
    rec.flags = static_cast<u16>((set.deleted ? 0 : kFlagInUse) | (set.directory ? kFlagFolder : 0) |
                                 (set.streamFlags == kNoFatChainFlags ? 0 : kFlagExfatChain));
    if (!set.directory && set.validLength < rec.size) rec.extents = ValidLengthExtents(volume, rec, set.validLength);
    const u32 id = AddFileRecord(volume, std::move(rec), link);
    if (id == 0) return;
    ++added;
    if (subdirs && set.directory && set.validLength != 0 && haveLayout && layout.IsDataCluster(set.firstCluster)) {
      subdirs->push_back({id, set.firstCluster, set.validLength, set.streamFlags == kNoFatChainFlags, set.deleted});
    }
  };

  ExfatEntrySets sets(bytes);
  // A set cut short (its secondary count claims more entries than follow it,
  // or an end mark lies inside it) still names its file when its stream
  // extension and some of its name came before the cut.
  auto finishCut = [&] {
    if (sets.Close() && set.haveStream && !set.name.empty()) finish();
  };

  ByteView e;
  u8 type = 0;
  while (sets.Next(e, type)) {
    if (type == kEnd) {
      finishCut();
      continue;
    }
    const u8 base = ExfatBaseType(type);
    if (base == kBaseFile) {
      finishCut();
      set = OpenSet{};
      // Past an end mark (type 0) a folder may still hold sets, written
      // before the entries in front of them were cleared: they are taken
      // only when their checksum holds.
      if (sets.PastEnd() && !SetChecksumHolds(sets.SetBytes(e))) continue;
      sets.Open(e);
      set.deleted = (type & kInUse) == 0;
      set.directory = (e.U16(kAttributes) & kAttrDirectory) != 0;
      set.created = FatDateTime(e.U16(kCreateDate), e.U16(kCreateTime));
      set.modified = FatDateTime(e.U16(kModifyDate), e.U16(kModifyTime));
    } else if (!sets.InSet()) {
      continue;
    } else if (base == kBaseStream && !set.haveStream) {
      set.haveStream = true;
      set.streamFlags = e.U8(kStreamFlags);
      set.nameLength = e.U8(kStreamNameLength);
      set.validLength = e.U64(kValidLength);
      set.dataLength = e.U64(kDataLength);
      set.firstCluster = e.U32(kFirstCluster);
      if (sets.Take()) finish();
    } else if (base == kBaseName) {
      // The name has the length its stream extension gives, when the name
      // entries hold that much; characters past it are left-overs. A name
      // that would reach the cap ends here.
      if (!AppendExfatNamePart(set.name, e, set.nameLength)) {
        sets.Close();
        finish();
        continue;
      }
      if (sets.Take()) finish();
    } else if ((base & kSecondaryCategory) != 0) {
      // Other secondary entries (a vendor's extension or allocation, types
      // this reader does not know) count in the set; their data is not the
      // file's.
      if (sets.Take()) finish();
    } else {
      // A primary entry of another kind (bitmap, up-case table, label, GUID)
      // ends the set.
      finishCut();
    }
  }
  finishCut();
  return added;
}

}  // namespace solvane
