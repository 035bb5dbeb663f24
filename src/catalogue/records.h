// Found-file records: one FoundFileInfo per file or folder found on a volume,
// stored in the volume's FoundFileTable by id. The table is segmented (small
// segments first, so small volumes stay small) and holds at most the ids
// 1..1,999,999. Records are linked by ids, never by pointers, and every lookup
// revalidates the id: a stale id yields null, never a wrong record.
//
// A record owns its name, its child-id array and its extents block. The
// members that hold them are move-only, so a record can be moved from a staging
// record into a slot (the blocks move with it) but never copied by accident;
// CopyFileRecord makes the deliberate deep copy.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "catalogue/packedtime.h"
#include "storage/partinfo.h"

namespace solvane {

// ---------------------------------------------------------------------------
// Extents

// One extent of a file: start sector (absolute LBA) and sector count; 16 bytes
// in an extents block, in file order.
struct FileFrag {
  u64 startLba = 0;
  u64 sectorCount = 0;

  bool operator==(const FileFrag&) const = default;
};
inline constexpr u32 kFileFragBytes = 16;

// One element of a file's read list. The first two fields belong to the builder
// (an NTFS run's relative offset and cluster count, else 0); the reader uses
// only the start sector and the sector count.
struct ReadSegment {
  std::int64_t runOffset = 0;
  u64 clusterCount = 0;
  u64 startLba = 0;
  u64 sectorCount = 0;
};

// ---------------------------------------------------------------------------
// Owned blocks of a record

// A record's name: one zero-terminated UTF-16 heap block, or none. A record
// without a name counts as absent; an empty name is still a name.
class RecordName {
 public:
  RecordName() = default;
  // Copies text up to its first zero unit.
  explicit RecordName(std::u16string_view text);
  RecordName(RecordName&&) noexcept = default;
  RecordName& operator=(RecordName&&) noexcept = default;
  RecordName(const RecordName&) = delete;
  RecordName& operator=(const RecordName&) = delete;

  bool present() const { return text_ != nullptr; }
  explicit operator bool() const { return present(); }
  std::u16string_view view() const;
  const char16_t* c_str() const { return text_ ? text_.get() : u""; }
  RecordName Clone() const;

 private:
  std::unique_ptr<char16_t[]> text_;
};

// A record's extents block: a FileFrag list (flag 0x40) or an NTFS run list or
// attribute list, as bytes. The block knows its own length, so copying and
// reading never go past it whatever dataInfo says.
class ExtentBlock {
 public:
  ExtentBlock() = default;
  ExtentBlock(ExtentBlock&&) noexcept = default;
  ExtentBlock& operator=(ExtentBlock&&) noexcept = default;
  ExtentBlock(const ExtentBlock&) = delete;
  ExtentBlock& operator=(const ExtentBlock&) = delete;

  // A block holding bytes (at most 4 GiB - 1; longer input is cut).
  static ExtentBlock FromBytes(std::span<const u8> bytes);
  // A block holding frags as 16-byte little-endian {start, count} pairs.
  static ExtentBlock FromFrags(std::span<const FileFrag> frags);

  bool present() const { return block_ != nullptr; }
  explicit operator bool() const { return present(); }
  u32 size() const;
  ByteView View() const;
  // The whole 16-byte FileFrag entries of the block.
  std::vector<FileFrag> Frags() const;
  ExtentBlock Clone() const;

 private:
  static constexpr std::size_t kHeaderBytes = 4;  // u32 byte length, then the bytes
  std::unique_ptr<u8[]> block_;
};

using ChildIdArray = std::unique_ptr<u32[]>;

// ---------------------------------------------------------------------------
// The record

// Flag bits of FoundFileInfo::flags.
inline constexpr u16 kFlagResident = 0x0001;
inline constexpr u16 kFlagCheckMask = 0x0006;  // 0 unchecked, 1 checked, 2 partly checked
inline constexpr u16 kFlagInUse = 0x0008;
inline constexpr u16 kFlagFolder = 0x0010;
inline constexpr u16 kFlagFilterMatch = 0x0020;
inline constexpr u16 kFlagFragList = 0x0040;
inline constexpr u16 kFlagContentMask = 0x0180;  // 0x0080 bad, 0x0180 good
inline constexpr u16 kFlagExfatChain = 0x0200;
inline constexpr u16 kFlagAttrList = 0x0400;
inline constexpr u16 kFlagHidden = 0x0800;
inline constexpr u16 kFlagAttrListRuns = 0x1000;

inline constexpr u32 kCheckShift = 1;
inline constexpr u32 kCheckNone = 0;
inline constexpr u32 kCheckAll = 1;
inline constexpr u32 kCheckPart = 2;

inline constexpr u8 kFatDirTypeId = 0xE5;

struct FoundFileInfo {
  u32 id = 0;             // 0 in a staging record: take the next free id
  u32 parentId = 0;       // containing folder; carved files: their type folder
  u32 childCapacity = 0;  // slots of childIds (kept by the table)
  u32 childCount = 0;     // ids in childIds (kept by the table)
  ChildIdArray childIds;
  u32 fileCount = 0;  // folders: files below, all depths
  u32 dataInfo = 0;   // FAT/exFAT first cluster; else byte length of extents
  u64 dataLba = 0;    // first data sector; placeholders: the missing parent's id
  u64 size = 0;       // files: bytes; folders: bytes of all files below
  PackedTime createTime = 0;
  PackedTime modifyTime = 0;
  RecordName name;
  ExtentBlock extents;
  u32 resultLink = 0;  // kept preview result; the catalogue only clears it
  u8 typeId = 0;
  u16 flags = 0;

  bool IsFolder() const { return (flags & kFlagFolder) != 0; }
  bool IsFile() const { return (flags & kFlagFolder) == 0; }
  bool IsHidden() const { return (flags & kFlagHidden) != 0; }
  u32 CheckState() const { return (flags & kFlagCheckMask) >> kCheckShift; }
  void SetCheckState(u32 state) { flags = static_cast<u16>((flags & ~kFlagCheckMask) | ((state & 3u) << kCheckShift)); }
};

// The ids of a record's (or view node's) child list; empty when it has none.
// Never longer than the array that holds them.
template <class Rec>
std::span<u32> ChildIds(Rec& rec) {
  if (!rec.childIds) return {};
  return {rec.childIds.get(), rec.childCount < rec.childCapacity ? rec.childCount : rec.childCapacity};
}
template <class Rec>
std::span<const u32> ChildIds(const Rec& rec) {
  if (!rec.childIds) return {};
  return {rec.childIds.get(), rec.childCount < rec.childCapacity ? rec.childCount : rec.childCapacity};
}

// Appends id to a folder's (or view node's) child list: 8 slots at first, then
// growth by half (by 2 while the list holds at most 4). False when memory for
// the list cannot be had; the list is then unchanged.
template <class Rec>
bool AddChildId(Rec& rec, u32 id);

// Frees a child list (count and capacity 0).
template <class Rec>
void ClearChildIds(Rec& rec) {
  rec.childIds.reset();
  rec.childCapacity = 0;
  rec.childCount = 0;
}

// Cuts a child list to exact size (frees it when empty).
template <class Rec>
void ShrinkChildIds(Rec& rec);

// ---------------------------------------------------------------------------
// Ids and segments

inline constexpr u32 kLostFolderId = 4;
inline constexpr u32 kRootId = 5;
inline constexpr u32 kMaxRecordId = 1'999'999;
inline constexpr u32 kIdLimit = 2'000'000;  // ids at or above are never valid
inline constexpr u32 kSegmentCount = 64;
inline constexpr u32 kLostFolderSplit = 300;  // entries per lost-files subfolder

struct SegmentPos {
  u32 segment = 0;
  u32 index = 0;
};
// Segment 0: ids 0-1999; 1: 2000-9999; 2: 10000-49999; 3 + k: the 100000 ids
// from 50000 + 100000 k. False for ids that map to no segment.
inline bool SegmentOfId(u32 id, SegmentPos& pos);
inline u32 SegmentCapacity(u32 segment);
inline u32 SegmentFirstId(u32 segment);

// Segments of records allocated on demand (zero-filled).
template <class Rec>
class SegmentedSlots {
 public:
  // The slot of id when its segment exists; no check of what the slot holds.
  Rec* Find(u32 id) const;
  // The slot of id, allocating its segment; null when id maps to no segment or
  // the segment cannot be allocated.
  Rec* FindOrCreate(u32 id);
  bool HasSegment(u32 segment) const { return segment < kSegmentCount && segments_[segment] != nullptr; }
  // Frees every segment numbered above `segment`.
  void FreeAbove(u32 segment);
  void Clear();

 private:
  std::array<std::unique_ptr<Rec[]>, kSegmentCount> segments_;
};

// ---------------------------------------------------------------------------
// The table of one volume

class FoundFileTable {
 public:
  FoundFileTable() = default;
  FoundFileTable(const FoundFileTable&) = delete;
  FoundFileTable& operator=(const FoundFileTable&) = delete;

  SegmentedSlots<FoundFileInfo> slots;
  u32 nextId = 0;     // one more than the highest id ever stored
  u32 fileTotal = 0;  // files of the volume, set when its tree is finished
  // Records refused because the id space was full (id 2,000,000 or more) or a
  // segment could not be allocated.
  u32 refusedIdSpace = 0;
  u32 refusedNoMemory = 0;
  // Placeholder folders made by LinkFileTree: missing parent id -> folder id.
  std::map<u32, u32> placeholders;

  u32 RefusedRecords() const { return refusedIdSpace + refusedNoMemory; }
};

// The volume's table, created empty when it has none.
FoundFileTable& EnsureFileTable(PartInfo& volume);

// A deep copy of a table: every record in use with its name, children and
// extents; counters and placeholder map included.
std::shared_ptr<FoundFileTable> CloneFileTable(const FoundFileTable& table);

// Frees every record and segment of a table; nextId and fileTotal become 0.
void ClearFileTable(FoundFileTable& table);

// Records refused by all tables of the process since it started (the figure a
// front end shows beside the "records not stored" warning).
u64 RefusedRecordTotal();

// ---------------------------------------------------------------------------
// What the layers above supply

struct RecordHooks {
  // The file-type id of a name by its extension (the file-type catalogue);
  // AddFileRecord sets it on files of all volumes but the carved-file one.
  // Unset: typeId is left as given.
  std::function<u8(std::u16string_view name)> typeOfName;
  // Whether FinishFileTree keeps a file ("ShowAllFile" and the video-only
  // restriction of some variants). Unset: every file is kept.
  std::function<bool(const FoundFileInfo& file)> keepFile;
  // The recycle-bin repair that ends LinkFileTree with placeholders.
  std::function<void(PartInfo& volume)> recycleBinPass;
};
void SetRecordHooks(RecordHooks hooks);
const RecordHooks& GetRecordHooks();

// ---------------------------------------------------------------------------
// Operations on one table (passed as its volume)

// Stores a staging record (moved into its slot) and returns its id, or 0 when
// it cannot be stored (the id space is full or memory ran out: the refusal is
// counted and logged, and staging keeps its blocks). With link, the record is
// appended to its parent's child list and a file is counted up the tree.
u32 AddFileRecord(PartInfo& volume, FoundFileInfo&& staging, bool link);

// The record with id when it is visible (in use, named, not hidden) or, with
// includeHidden, a hidden auxiliary record; null otherwise.
FoundFileInfo* GetFileRecordRaw(const FoundFileTable& table, u32 id, bool includeHidden);
FoundFileInfo* GetFileRecordRaw(const PartInfo& volume, u32 id, bool includeHidden);

// The slot of id (0 < id < 2,000,000), allocating its segment; null on failure.
FoundFileInfo* GetOrCreateSlot(PartInfo& volume, u32 id);

// Frees the record's blocks and zero-fills it (its slot becomes free).
void ReleaseFileRecord(FoundFileInfo& record);

// Deep copy for use outside a table: all fields, a copy of the name and the
// extents; no child list, fileCount or resultLink. False (destination left
// alone) when the source has no name.
bool CopyFileRecord(FoundFileInfo& destination, const FoundFileInfo& source);

// Moves the visible or hidden record at oldId to the free id newId, updating
// its parent's child list and its children's parentId. False when oldId holds
// no record, newId is in use or invalid, or memory ran out.
bool MoveFileRecord(PartInfo& volume, u32 oldId, u32 newId);

// Reorders the ids [firstId, endId) so that live named folders come first
// (both groups keep their id order). For the directory walk, before any of the
// new records is linked.
void OrderNewRecords(PartInfo& volume, u32 firstId, u32 endId);

// Adds, unlinked, the root folder (id 5, name ".") and the lost-files folder
// (id 4, language text "FileLost").
void CreateRootRecords(PartInfo& volume);

// Rebuilds every folder's child list from the parentId fields. A record whose
// parent is missing, is not a folder or closes a parent loop stays out of the
// tree, or with placeholders goes into a placeholder folder "Dir%08u" under
// the lost-files folder.
void LinkFileTree(PartInfo& volume, bool placeholders);

// Splits a lost-files folder of more than 300 entries into subfolders "000",
// "001", ... of 300 entries each.
void SplitLostFolder(PartInfo& volume);

// Prunes and counts the tree of a volume whose scan has ended, compacts it and
// publishes it in list when it holds files. Returns whether it was published.
class VolumeList;
bool FinishFileTree(PartInfo& volume, VolumeList& list, bool notify = true);
// The pruning and counting alone; returns the volume's fileTotal.
u32 PruneAndCountTree(PartInfo& volume);

// Moves records down into free ids and frees segments no longer needed.
void CompactFileTable(PartInfo& volume);

// Number of ids that hold a visible record.
u32 CountLiveRecords(const FoundFileTable& table);
u32 CountLiveRecords(const PartInfo& volume);

}  // namespace solvane

#include "catalogue/records_inl.h"
