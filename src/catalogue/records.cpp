/*
 * Stores the found-file records of each volume in a FoundFileTable addressed by id, together with
 * the owned name and extent buffers each record carries. AddFileRecord is the main writer: it
 * gives the record an id, moves it into its slot, and can link it under its parent folder while
 * adding its size and count to each folder above. GetFileRecordRaw is the shared read check,
 * passing only records whose slot really holds that id and, unless asked, only visible named ones.
 * Other operations copy, clone, move or clear records and tables; records that cannot be stored
 * are counted per table and in a process-wide total.
 */
#include "catalogue/records.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/visitedids.h"
#include "config/langtext.h"

namespace solvane {

namespace {

RecordHooks& Hooks() {
  // A function-local static, so the hooks exist before the first call of SetRecordHooks or
  // GetRecordHooks.
  static RecordHooks hooks;
  return hooks;
}

// A total across all tables; relaxed order is enough because it is only read as a count.
std::atomic<u64> refusedTotal{0};

// Logs the 1st, 2nd, 4th, 8th ... refusal of a table, so a full table does
// not flood the log but the count is still reported.
void NoteRefusal(u32& counter, u32 id, const char* reason) {
  ++counter;
  refusedTotal.fetch_add(1, std::memory_order_relaxed);
  // True for counts 1, 2, 4, 8 and so on, so refusals 3, 5, 6 and 7 are counted but not logged.
  if (std::has_single_bit(counter)) {
    LogF("AddFileRecord: record %u not stored, %s (%u so far on this volume)", id, reason, counter);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordName

RecordName::RecordName(std::u16string_view text) {
  // The name is cut at the first NUL, so an embedded terminator shortens the stored name.
  const std::size_t end = std::min(text.find(u'\0'), text.size());
  text_.reset(new char16_t[end + 1]);
  std::copy_n(text.data(), end, text_.get());
  text_[end] = u'\0';
}

std::u16string_view RecordName::view() const {
  if (!text_) return {};
  // The view is read back up to the terminator written by the constructor.
  return std::u16string_view(text_.get());
}

RecordName RecordName::Clone() const { return text_ ? RecordName(view()) : RecordName(); }

// ---------------------------------------------------------------------------
// ExtentBlock

ExtentBlock ExtentBlock::FromBytes(std::span<const u8> bytes) {
  // The length must fit the 4-byte header, so longer input is cut at 0xFFFFFFFF bytes.
  const std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF'FFFFu);
  ExtentBlock block;
  block.block_.reset(new u8[kHeaderBytes + length]);
  // The buffer starts with a length header, followed by the payload.
  PutU32(std::span<u8>(block.block_.get(), kHeaderBytes), 0, static_cast<u32>(length));
  if (length != 0) std::memcpy(block.block_.get() + kHeaderBytes, bytes.data(), length);
  return block;
}

ExtentBlock ExtentBlock::FromFrags(std::span<const FileFrag> frags) {
  std::vector<u8> bytes(frags.size() * kFileFragBytes);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    // Each fragment is two u64s: start LBA at offset 0 and sector count at offset 8.
    PutU64(bytes, i * kFileFragBytes, frags[i].startLba);
    PutU64(bytes, i * kFileFragBytes + 8, frags[i].sectorCount);
  }
  return FromBytes(bytes);
}

u32 ExtentBlock::size() const {
  if (!block_) return 0;
  return ByteView(block_.get(), kHeaderBytes).U32(0);
}

ByteView ExtentBlock::View() const {
  if (!block_) return {};
  return ByteView(block_.get() + kHeaderBytes, size());
}

std::vector<FileFrag> ExtentBlock::Frags() const {
  const ByteView bytes = View();
  // Integer division drops any partial fragment at the end of the payload.
  std::vector<FileFrag> frags(bytes.size() / kFileFragBytes);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    frags[i].startLba = bytes.U64(i * kFileFragBytes);
    frags[i].sectorCount = bytes.U64(i * kFileFragBytes + 8);
  }
  return frags;
}

ExtentBlock ExtentBlock::Clone() const { return block_ ? FromBytes(View().span()) : ExtentBlock(); }

// ---------------------------------------------------------------------------
// Tables

FoundFileTable& EnsureFileTable(PartInfo& volume) {
  if (!volume.FileTable) volume.FileTable = std::make_shared<FoundFileTable>();
  return *volume.FileTable;
}

std::shared_ptr<FoundFileTable> CloneFileTable(const FoundFileTable& table) {
  auto copy = std::make_shared<FoundFileTable>();
  for (u32 id = 1; id < table.nextId; ++id) {
    const FoundFileInfo* source = table.slots.Find(id);
    // Empty or stale slots are skipped; hidden and unnamed records are copied all the same,
    // because Find is used and not GetFileRecordRaw.
    if (!source || source->id != id) continue;
    FoundFileInfo* target = copy->slots.FindOrCreate(id);
    // Running out of memory anywhere drops the whole copy, so the caller gets either a full clone
    // or null.
    if (!target) return nullptr;
    target->id = source->id;
    target->parentId = source->parentId;
    target->fileCount = source->fileCount;
    target->dataInfo = source->dataInfo;
    target->dataLba = source->dataLba;
    target->size = source->size;
    target->createTime = source->createTime;
    target->modifyTime = source->modifyTime;
    target->name = source->name.Clone();
    target->extents = source->extents.Clone();
    target->resultLink = source->resultLink;
    target->typeId = source->typeId;
    target->flags = source->flags;
    for (u32 child : ChildIds(*source)) {
      if (!AddChildId(*target, child)) return nullptr;
    }
    ShrinkChildIds(*target);
  }
  copy->nextId = table.nextId;
  copy->fileTotal = table.fileTotal;
  // The refusal counters are not copied and start from zero in the clone.
  copy->placeholders = table.placeholders;
  return copy;
}

void ClearFileTable(FoundFileTable& table) {
  table.slots.Clear();
  // With nextId 0, AddFileRecord's max with 1 hands out id 1 next.
  table.nextId = 0;
  table.fileTotal = 0;
  table.refusedIdSpace = 0;
  table.refusedNoMemory = 0;
  table.placeholders.clear();
}

u64 RefusedRecordTotal() { return refusedTotal.load(std::memory_order_relaxed); }

void SetRecordHooks(RecordHooks hooks) { Hooks() = std::move(hooks); }
const RecordHooks& GetRecordHooks() { return Hooks(); }

// ---------------------------------------------------------------------------
// Lookups

FoundFileInfo* GetFileRecordRaw(const FoundFileTable& table, u32 id, bool includeHidden) {
  if (id == 0 || id >= table.nextId) return nullptr;
  FoundFileInfo* record = table.slots.Find(id);
  // A slot can exist but hold a different id, for example after a record was released, so the
  // stored id must equal the one asked for.
  if (!record || record->id != id) return nullptr;
  if (record->IsHidden()) return includeHidden ? record : nullptr;
  // Visible records also need a name.
  return record->name ? record : nullptr;
}

FoundFileInfo* GetFileRecordRaw(const PartInfo& volume, u32 id, bool includeHidden) {
  return volume.FileTable ? GetFileRecordRaw(*volume.FileTable, id, includeHidden) : nullptr;
}

FoundFileInfo* GetOrCreateSlot(PartInfo& volume, u32 id) {
  if (id == 0 || id >= kIdLimit) return nullptr;
  // The slot is created but nextId does not move, so lookups do not see it until an id at or above
  // it is added.
  return EnsureFileTable(volume).slots.FindOrCreate(id);
}

u32 CountLiveRecords(const FoundFileTable& table) {
  u32 count = 0;
  for (u32 id = 1; id < table.nextId; ++id) {
    if (GetFileRecordRaw(table, id, false)) ++count;
  }
  return count;
}

u32 CountLiveRecords(const PartInfo& volume) { return volume.FileTable ? CountLiveRecords(*volume.FileTable) : 0; }

// ---------------------------------------------------------------------------
// Storing and moving

u32 AddFileRecord(PartInfo& volume, FoundFileInfo&& staging, bool link) {
  FoundFileTable& table = EnsureFileTable(volume);
  const RecordHooks& hooks = Hooks();
  // Carved volumes keep the typeId they came with; other volumes' named files get it from the
  // hook.
  if (volume.FsKind != FileSystemKind::kCarved && staging.name && staging.IsFile() && hooks.typeOfName) {
    staging.typeId = hooks.typeOfName(staging.name.view());
  }

  // Id 0 is never a record: an empty table hands out 1 first.
  const u32 id = staging.id != 0 ? staging.id : std::max<u32>(table.nextId, 1);
  if (id >= kIdLimit) {
    NoteRefusal(table.refusedIdSpace, id, "the id space is full");
    return 0;
  }
  FoundFileInfo* slot = table.slots.FindOrCreate(id);
  if (!slot) {
    NoteRefusal(table.refusedNoMemory, id, "out of memory for its segment");
    return 0;
  }

  // The id already held a record, so the parent may already list it.
  const bool replaced = slot->id == id && id < table.nextId;
  // The child-count fields are made consistent with the list before the record lands in the table.
  if (!staging.childIds) {
    staging.childCapacity = 0;
    staging.childCount = 0;
  } else if (staging.childCount > staging.childCapacity) {
    staging.childCount = staging.childCapacity;
  }
  *slot = std::move(staging);  // the old record's blocks are freed here
  slot->id = id;
  if (id >= table.nextId) table.nextId = id + 1;
  // Without linking, the record is stored but is in no child list and adds nothing to folder
  // totals.
  if (!link) return id;

  // Only visible records go into child lists, and never under themselves or
  // under a file.
  if (!GetFileRecordRaw(table, id, false)) return id;
  FoundFileInfo* parent = GetFileRecordRaw(table, slot->parentId, false);
  if (!parent || parent == slot || !parent->IsFolder()) return id;
  if (replaced) {
    const std::span<const u32> siblings = ChildIds(*parent);
    // Re-adding a record that is already linked returns here, so its size and count are not added
    // a second time.
    if (std::find(siblings.begin(), siblings.end(), id) != siblings.end()) return id;
  }
  if (!AddChildId(*parent, id)) {
    LogF("AddFileRecord: no memory to link record %u under %u", id, slot->parentId);
    // The record stays stored under this id even though it is missing from its parent's list.
    return id;
  }

  if (slot->IsFile()) {
    // Count the file in every folder up to (not including) the root; a loop in
    // the parent chain ends the walk at the first folder met twice.
    VisitedIds visited;
    u32 folderId = slot->parentId;
    while (visited.Insert(folderId)) {
      FoundFileInfo* folder = GetFileRecordRaw(table, folderId, false);
      if (!folder || !folder->IsFolder()) break;
      // A folder that is its own parent, such as the root, is not counted.
      if (folder->parentId != folder->id) {
        ++folder->fileCount;
        folder->size += slot->size;
      }
      // Folders directly under the root are the last ones counted; the root itself is never
      // reached.
      if (folder->parentId == kRootId) break;
      folderId = folder->parentId;
    }
    ++table.fileTotal;
  }
  return id;
}

// Assigning a default record releases its name and extent buffers, and its id becomes 0, so
// lookups no longer find it.
void ReleaseFileRecord(FoundFileInfo& record) { record = FoundFileInfo{}; }

bool CopyFileRecord(FoundFileInfo& destination, const FoundFileInfo& source) {
  // An unnamed source and a copy onto itself are both refused.
  if (!source.name || &destination == &source) return false;
  destination.id = source.id;
  destination.parentId = source.parentId;
  // The copy has no children and no file count of its own, and its resultLink is reset to 0.
  ClearChildIds(destination);
  destination.fileCount = 0;
  destination.dataInfo = source.dataInfo;
  destination.dataLba = source.dataLba;
  destination.size = source.size;
  destination.createTime = source.createTime;
  destination.modifyTime = source.modifyTime;
  destination.name = source.name.Clone();
  destination.extents = source.extents.Clone();
  destination.resultLink = 0;
  destination.typeId = source.typeId;
  destination.flags = source.flags;
  return true;
}

bool MoveFileRecord(PartInfo& volume, u32 oldId, u32 newId) {
  if (!volume.FileTable) return false;
  FoundFileTable& table = *volume.FileTable;
  // Hidden records may be moved too.
  FoundFileInfo* record = GetFileRecordRaw(table, oldId, true);
  if (!record || newId == 0 || newId >= kIdLimit || newId == oldId) return false;
  // The new id must not hold a record, hidden or visible.
  if (GetFileRecordRaw(table, newId, true)) return false;
  FoundFileInfo* target = table.slots.FindOrCreate(newId);
  if (!target) return false;

  *target = std::move(*record);
  // The old slot now holds id 0, so GetFileRecordRaw no longer finds oldId.
  ReleaseFileRecord(*record);
  target->id = newId;
  if (newId >= table.nextId) table.nextId = newId + 1;

  // The parent's child list is updated only when the parent is a visible record.
  if (FoundFileInfo* parent = GetFileRecordRaw(table, target->parentId, false)) {
    for (u32& child : ChildIds(*parent)) {
      if (child == oldId) child = newId;
    }
  }
  if (target->IsFolder()) {
    for (u32 childId : ChildIds(*target)) {
      FoundFileInfo* child = GetFileRecordRaw(table, childId, false);
      // Only children that still point at oldId are moved to the new id.
      if (child && child->parentId == oldId) child->parentId = newId;
    }
  }
  // Folder totals are not changed; the record keeps the same place in the tree.
  return true;
}

void CreateRootRecords(PartInfo& volume) {
  FoundFileInfo root;
  root.id = kRootId;
  // The root is its own parent, which stops the upward walks in AddFileRecord and ApplyFilter.
  root.parentId = kRootId;
  root.name = RecordName(u".");
  root.flags = kFlagInUse | kFlagFolder;
  // Both are stored unlinked, so neither appears in a child list.
  AddFileRecord(volume, std::move(root), false);

  FoundFileInfo lost;
  lost.id = kLostFolderId;
  lost.parentId = kRootId;
  // The lost folder's name comes from the language text.
  lost.name = RecordName(GetLangText("FileLost"));
  lost.flags = kFlagFolder;
  AddFileRecord(volume, std::move(lost), false);
}

}  // namespace solvane
