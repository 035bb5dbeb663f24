/*
 * Keeps the catalogue's fixed array of volume slots, with the view skeletons in the first slots
 * and real volumes after them, together with the three view tables. Every lookup is answered
 * through Resolve: a key is either a slot index or a view key, and an id in a view resolves
 * through its VirtualNode to a record in some slot. Child lists, paths, walks and counts all go
 * through Resolve, so the filter rule in SlotRecord hides the same records everywhere. Check
 * states are pushed down a subtree by WalkBelow and recomputed upward from children, and changes
 * reach registered listeners through BroadcastToListeners. The later part splits a volume into
 * normal and deleted listings by pruning its tree, and removes carved files whose data start a
 * deleted listing already holds.
 */
#include "catalogue/volumelist.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/visitedids.h"
#include "config/langtext.h"

namespace solvane {

// ---------------------------------------------------------------------------
// View tables

VirtualNode* ViewTable::GetNode(u32 id) const {
  // Id 0 and ids at or beyond nextId are never nodes. A found slot counts only when its stored id
  // equals id.
  if (id == 0 || id >= nextId) return nullptr;
  VirtualNode* node = nodes.Find(id);
  return node && node->id == id ? node : nullptr;
}

// Ids inside the dense vector take their child list from it; ids below kDenseChildIds but beyond
// the vector's size have no children yet. Only higher ids, file nodes among them, are looked up in
// the map.
std::span<const u32> ViewTable::Children(u32 id) const {
  if (id < folderChildren.size()) return ChildIds(folderChildren[id]);
  if (id < kDenseChildIds) return {};
  const auto found = otherChildren.find(id);
  return found == otherChildren.end() ? std::span<const u32>() : ChildIds(found->second);
}

std::span<u32> ViewTable::MutableChildren(u32 id) {
  if (id < folderChildren.size()) return ChildIds(folderChildren[id]);
  if (id < kDenseChildIds) return {};
  const auto found = otherChildren.find(id);
  return found == otherChildren.end() ? std::span<u32>() : ChildIds(found->second);
}

// A dense parent grows the vector up to its own id, so a folder with a large dense id allocates
// every entry below it. The result is whatever AddChildId returns.
bool ViewTable::AddChild(u32 parent, u32 child) {
  if (parent < kDenseChildIds) {
    if (parent >= folderChildren.size()) folderChildren.resize(parent + 1);
    return AddChildId(folderChildren[parent], child);
  }
  return AddChildId(otherChildren[parent], child);
}

// For ids beyond the vector the map entry is erased; for a dense id not yet in the vector, the
// erase finds nothing.
void ViewTable::ClearChildren(u32 id) {
  if (id < folderChildren.size()) {
    ClearChildIds(folderChildren[id]);
  } else {
    otherChildren.erase(id);
  }
}

// shrink_to_fit hands back the vector's memory. Setting nextId to 0 makes GetNode refuse every id
// until a root is added again.
void ViewTable::Clear() {
  nodes.Clear();
  folderChildren.clear();
  folderChildren.shrink_to_fit();
  otherChildren.clear();
  nextId = 0;
  fileTotal = 0;
}

u32 AddViewNode(ViewTable& view, VirtualNode&& node) {
  // A nonzero id is used as given, as folder nodes do with their skeleton record id; id 0 takes
  // nextId, at least 1. After InitViewTable of a date view, file nodes therefore get 25080, 25081
  // and so on. The function returns 0 on failure because 0 is never a node id.
  const u32 id = node.id != 0 ? node.id : std::max<u32>(view.nextId, 1);
  if (id >= kIdLimit) return 0;
  VirtualNode* slot = view.nodes.FindOrCreate(id);
  if (!slot) return 0;
  // An older node of this id goes with its children.
  if (slot->id == id) view.ClearChildren(id);
  *slot = node;
  // The copied node may carry id 0, so the assigned id is written back; otherwise GetNode's id
  // check would not accept the slot.
  slot->id = id;
  // Within this function nextId always ends above the id just used, so a folder id given above it
  // moves the free ids past it.
  if (id >= view.nextId) view.nextId = id + 1;
  // Linking needs a live parent, so parents must be added first. A node whose parent is itself,
  // like the root, is not made its own child.
  if (view.GetNode(slot->parentId) && slot->parentId != id) view.AddChild(slot->parentId, id);
  return id;
}

// ---------------------------------------------------------------------------

VolumeList::VolumeList() : slots_(std::make_unique<PartInfo[]>(kMaxVolumeSlots)) {}

// The list is built on first use, and C++ guarantees a single initialisation even across threads.
// Every caller of GetVolumeList shares this one list.
VolumeList& GetVolumeList() {
  static VolumeList list;
  return list;
}

// Only published slots count: an index at or beyond SlotCount gives null even if that slot once
// held a volume.
PartInfo* VolumeList::Slot(u32 index) { return index < SlotCount() ? &slots_[index] : nullptr; }

ViewTable* VolumeList::View(u32 view) { return view < kViewCount ? &views_[view] : nullptr; }

// A null listener is ignored. The list holds weak references, so it never keeps a listener alive;
// expired entries are dropped on the next remove or broadcast.
void VolumeList::AddListener(const std::shared_ptr<CatalogueListener>& listener) {
  if (!listener) return;
  std::lock_guard lock(listenerLock_);
  listeners_.push_back(listener);
}

// Removes the given listener and every expired entry in one pass; an unknown pointer only drops
// the expired ones.
void VolumeList::RemoveListener(const CatalogueListener* listener) {
  std::lock_guard lock(listenerLock_);
  std::erase_if(listeners_, [&](const std::weak_ptr<CatalogueListener>& held) {
    const auto alive = held.lock();
    return !alive || alive.get() == listener;
  });
}

// Live listeners other than sender are copied into strong references under the lock, which keeps
// each one alive during its call even if its owner releases it meanwhile. A null sender notifies
// everyone.
void VolumeList::BroadcastToListeners(const CatalogueListener* sender, CatalogueNotice notice, u32 key, u32 id) {
  std::vector<std::shared_ptr<CatalogueListener>> receivers;
  {
    std::lock_guard lock(listenerLock_);
    std::erase_if(listeners_, [](const std::weak_ptr<CatalogueListener>& held) { return held.expired(); });
    for (const auto& held : listeners_) {
      if (auto alive = held.lock(); alive && alive.get() != sender) receivers.push_back(std::move(alive));
    }
  }
  // Called without the lock, so a listener may register or leave meanwhile.
  for (const auto& receiver : receivers) receiver->OnCatalogueNotice(notice, key, id);
}

// ---------------------------------------------------------------------------
// Lookups

FoundFileInfo* VolumeList::SlotRecord(u32 slot, u32 id) {
  // While the filter marker says a filter is in force, records without kFlagFilterMatch are
  // hidden. Every lookup in this file passes through here.
  const PartInfo* volume = Slot(slot);
  if (!volume) return nullptr;
  FoundFileInfo* record = GetFileRecordRaw(*volume, id, false);
  if (!record) return nullptr;
  if (FilterMarker() == kFilterInForce && (record->flags & kFlagFilterMatch) == 0) return nullptr;
  return record;
}

// View keys are checked against ViewKey(0xFFFF) and kViewCount before views_ is indexed. A view
// item returns the record in the node's volume slot (a skeleton folder or a real volume's file)
// together with the node; a slot key returns the record alone. needChildren refuses items whose
// child list, in the view or in the record, is empty.
VolumeList::Item VolumeList::Resolve(u32 key, u32 id, bool needChildren) {
  if (IsViewKey(key)) {
    const u32 view = key & 0xFFFF;
    if (key > ViewKey(0xFFFF) || view >= kViewCount) return {};
    VirtualNode* node = views_[view].GetNode(id);
    if (!node || (needChildren && views_[view].Children(id).empty())) return {};
    FoundFileInfo* record = SlotRecord(node->volumeSlot, node->recordId);
    if (!record) return {};
    return {record, node};
  }
  FoundFileInfo* record = SlotRecord(key, id);
  if (!record || (needChildren && ChildIds(*record).empty())) return {};
  return {record, nullptr};
}

FoundFileInfo* VolumeList::GetFileRecord(u32 key, u32 id, bool needChildren) {
  return Resolve(key, id, needChildren).record;
}

VirtualNode* VolumeList::GetViewNode(u32 key, u32 id) { return Resolve(key, id, false).node; }

// Gives the end of the id range for key, which sizes the IdBitmap of the walks. An unknown key
// gives 0, so every bitmap insert fails and a walk visits only its start.
u32 VolumeList::IdEnd(u32 key) {
  if (IsViewKey(key)) {
    const ViewTable* view = View(key & 0xFFFF);
    return view && key <= ViewKey(0xFFFF) ? view->nextId : 0;
  }
  const PartInfo* volume = Slot(key);
  return volume && volume->FileTable ? volume->FileTable->nextId : 0;
}

// Nodes carry the view's parent and records carry their volume's parent; any item Resolve returns
// non-empty has a record.
u32 VolumeList::ParentOf(const Item& item) const { return item.node ? item.node->parentId : item.record->parentId; }

// The root id is never listed as a child, and children that do not resolve, filtered ones
// included, are left out. The function returns false only when the parent itself does not resolve,
// leaving out empty.
bool VolumeList::ListChildren(u32 key, u32 id, bool needChildren, std::vector<u32>& out) {
  out.clear();
  const Item item = Resolve(key, id, false);
  if (!item.record) return false;
  const std::span<const u32> children = item.node ? views_[key & 0xFFFF].Children(id) : ChildIds(*item.record);
  for (u32 child : children) {
    if (child != kRootId && Resolve(key, child, needChildren).record) out.push_back(child);
  }
  return true;
}

// Passing needChildren as true already limits the list to children that have children of their
// own; the IsFolder test then keeps files with children from counting.
bool VolumeList::HasSubfolders(u32 key, u32 id) {
  std::vector<u32> children;
  if (!ListChildren(key, id, true, children)) return false;
  return std::any_of(children.begin(), children.end(), [&](u32 child) {
    const FoundFileInfo* record = GetFileRecord(key, child, true);
    return record && record->IsFolder();
  });
}

// Follows parent links from id up to the root: a file 40 in folder 12 under the root gives {40,
// 12, kRootId}, root last. A link to a missing record, or a cycle caught by VisitedIds, leaves out
// empty and returns false.
bool VolumeList::GetPathIds(u32 key, u32 id, std::vector<u32>& out) {
  out.clear();
  VisitedIds visited;
  u32 current = id;
  while (visited.Insert(current)) {
    const Item item = Resolve(key, current, false);
    if (!item.record) break;
    out.push_back(current);
    if (current == kRootId) return true;
    current = ParentOf(item);
  }
  out.clear();
  return false;
}

// ---------------------------------------------------------------------------
// Volumes

std::u16string VolumeList::DefaultRootLabel(u32 slot) {
  // Callers pass only real slots, and the number counts from kFirstRealSlot. For the first real
  // slot, with no volume label, mode 2 and NTFS, the label reads "00 ", the deleted-files text, "
  // NTFS", "  (N ", the files text and ")". The file system name appears only when there is no
  // volume label.
  const PartInfo& volume = slots_[slot];
  char number[16];
  std::snprintf(number, sizeof number, "%02u ", slot - kFirstRealSlot);
  std::u16string label = ToUtf16(number);
  if (!volume.VolumeLabel.empty()) label += volume.VolumeLabel + u" ";
  if (volume.VolumeMode == 1) label += GetLangText("NormalFile");
  if (volume.VolumeMode == 2) label += GetLangText("DelFile");
  if (volume.VolumeLabel.empty()) {
    switch (volume.FsKind) {
      case FileSystemKind::kExfat: label += u" EXFAT"; break;
      case FileSystemKind::kFat12: label += u" FAT12"; break;
      case FileSystemKind::kFat16: label += u" FAT16"; break;
      case FileSystemKind::kFat32: label += u" FAT32"; break;
      case FileSystemKind::kNtfs: label += u" NTFS"; break;
      case FileSystemKind::kRebuiltFat32: label += u" Fat32"; break;
      case FileSystemKind::kRebuiltExfat: label += u" Exfat"; break;
      case FileSystemKind::kNone:
      case FileSystemKind::kViewTable:
      case FileSystemKind::kCarved: break;
    }
  }
  const u32 files = volume.FileTable ? volume.FileTable->fileTotal : 0;
  char count[32];
  std::snprintf(count, sizeof count, "  (%u ", files);
  label += ToUtf16(count) + GetLangText("Files") + u")";
  return label;
}

// Slots are filled in order; once all kMaxVolumeSlots are taken, the volume is logged and dropped.
// The volume is copied into its slot before the count is stored with release, so a reader that
// loads the count with acquire finds the slot filled.
bool VolumeList::AddVolume(const PartInfo& volume, bool notify) {
  const u32 slot = SlotCount();
  if (slot >= kMaxVolumeSlots) {
    LogF("AddVolume: all %u volume slots are in use, volume ignored", kMaxVolumeSlots);
    return false;
  }
  slots_[slot] = volume;
  slotCount_.store(slot + 1, std::memory_order_release);
  // Skeleton slots get no label, no views and no notice.
  if (slot < kFirstRealSlot) return true;

  // The root label comes from the hook when one is set, otherwise from DefaultRootLabel.
  if (FoundFileInfo* root = GetFileRecordRaw(slots_[slot], kRootId, false)) {
    std::u16string label = hooks_.rootLabel ? hooks_.rootLabel(*this, slot) : DefaultRootLabel(slot);
    root->name = RecordName(label);
  }
  // The views are filled here, from the published slot.
  if (viewsEnabled_ && volume.FsKind != FileSystemKind::kCarved && hooks_.addVolumeToViews) {
    // This is a direct call, so AddVolume returns only after the views hold the volume's files or
    // the fill was stopped.
    hooks_.addVolumeToViews(*this, slot);
  }
  // Listeners hear of the new slot only after its label and views are in place.
  if (notify) BroadcastToListeners(nullptr, CatalogueNotice::kVolumeAdded, slot, 0);
  return true;
}

// The count is zeroed first, so Slot refuses every slot while they are cleared. Views are disabled
// and the filter marker is reset before the initViews hook rebuilds the skeletons. Without the
// hook, each skeleton slot gets only root records and the views stay disabled.
void VolumeList::ResetVolumeList() {
  const u32 count = SlotCount();
  slotCount_.store(0, std::memory_order_release);
  for (u32 i = 0; i < count; ++i) slots_[i] = PartInfo{};
  for (ViewTable& view : views_) view.Clear();
  viewsEnabled_ = false;
  SetFilterMarker(kFilterReset);
  if (hooks_.initViews) {
    hooks_.initViews(*this);
    return;
  }
  for (u32 i = 0; i < kFirstRealSlot; ++i) {
    PartInfo skeleton;
    skeleton.FsKind = FileSystemKind::kViewTable;
    CreateRootRecords(skeleton);
    AddVolume(skeleton, false);
  }
}

// Sums RefusedRecords over every published slot, skeletons included.
u64 VolumeList::RefusedRecords() const {
  u64 total = 0;
  const u32 count = SlotCount();
  for (u32 i = 0; i < count; ++i) {
    if (slots_[i].FileTable) total += slots_[i].FileTable->RefusedRecords();
  }
  return total;
}

// Marks the volume as the carved-file volume, labels it with the "FindFile" text, and raises the
// next free id to at least kCarvedFirstFreeId, so new records land at or above it.
void PrepareCarvedVolume(PartInfo& volume) {
  volume.FsKind = FileSystemKind::kCarved;
  volume.VolumeLabel = GetLangText("FindFile");
  CreateRootRecords(volume);
  FoundFileTable& table = EnsureFileTable(volume);
  table.nextId = std::max(table.nextId, kCarvedFirstFreeId);
}

// ---------------------------------------------------------------------------
// Check state and counting

// Visits (key, id) and every item below it that GetFileRecord accepts, each
// once (id 5 skipped below the start); visit(id, record).
template <class Visit>
void VolumeList::WalkBelow(u32 key, u32 id, Visit&& visit) {
  // An iterative depth-first walk whose start must resolve. The IdBitmap sized by IdEnd marks each
  // id when it is queued, so a damaged tree with shared children or cycles still visits each id at
  // most once.
  const Item start = Resolve(key, id, false);
  if (!start.record) return;
  IdBitmap seen(IdEnd(key));
  seen.Insert(id);
  std::vector<u32> pending{id};
  while (!pending.empty()) {
    const u32 current = pending.back();
    pending.pop_back();
    const Item item = Resolve(key, current, false);
    if (!item.record) continue;
    visit(current, *item.record);
    const std::span<const u32> children = item.node ? views_[key & 0xFFFF].Children(current) : ChildIds(*item.record);
    // Children are pushed in reverse so they are popped, and visited, in their stored order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (*it != kRootId && seen.Insert(*it)) pending.push_back(*it);
    }
  }
}

// Returns own when no child resolves, so an empty folder keeps its state. Any partly checked
// child, or a mix of checked and unchecked children, gives kCheckPart: children {all, none} give
// part, and {all, all} give all.
u32 VolumeList::StateFromChildren(u32 key, u32 id, u32 own) {
  std::vector<u32> children;
  ListChildren(key, id, false, children);
  bool partly = false;
  bool checked = false;
  bool unchecked = false;
  for (u32 child : children) {
    const FoundFileInfo* record = GetFileRecord(key, child, false);
    if (!record) continue;
    switch (record->CheckState()) {
      case kCheckNone: unchecked = true; break;
      case kCheckAll: checked = true; break;
      default: partly = true; break;
    }
  }
  if (!partly && !checked && !unchecked) return own;
  if (partly || (checked && unchecked)) return kCheckPart;
  return checked ? kCheckAll : kCheckNone;
}

void VolumeList::ToggleCheck(const CatalogueListener* sender, u32 key, u32 id) {
  const Item item = Resolve(key, id, false);
  if (!item.record) return;
  // A fully checked item becomes unchecked; any other state, partly checked included, becomes
  // fully checked, and the whole subtree takes the new state.
  const u32 state = item.record->CheckState() == kCheckAll ? kCheckNone : kCheckAll;
  WalkBelow(key, id, [&](u32, FoundFileInfo& record) { record.SetCheckState(state); });

  // Ancestors, from the parent up, until one does not change or after the root.
  VisitedIds visited;
  // The item itself is marked visited, so a parent chain that leads back to it ends the climb.
  visited.Insert(id);
  // The root has no parent to update, so the loop does not run for it.
  u32 current = id == kRootId ? kRootId : ParentOf(item);
  while (id != kRootId && visited.Insert(current)) {
    const Item ancestor = Resolve(key, current, false);
    if (!ancestor.record) break;
    const u32 own = ancestor.record->CheckState();
    const u32 updated = StateFromChildren(key, current, own);
    // Stopping at the first unchanged ancestor is enough, because the ancestors above it depend
    // only on states that did not change.
    if (updated == own) break;
    ancestor.record->SetCheckState(updated);
    if (current == kRootId) break;
    current = ParentOf(ancestor);
  }
  // The sender is left out because it made the change itself.
  BroadcastToListeners(sender, CatalogueNotice::kCheckChanged, key, id);
}

// Recomputes each folder's check state from its children, the root last. Only folders are entered,
// each at most once, so files keep their own states.
void VolumeList::RecomputeTree(u32 key) {
  if (!Resolve(key, kRootId, false).record) return;
  // Post-order: a folder is settled after all its children.
  struct Frame {
    u32 id;
    std::vector<u32> children;
    std::size_t next = 0;
  };
  IdBitmap seen(IdEnd(key));
  seen.Insert(kRootId);
  std::vector<Frame> stack;
  stack.push_back({kRootId, {}});
  ListChildren(key, kRootId, false, stack.back().children);
  while (!stack.empty()) {
    // frame is taken afresh on each pass, because push_back may move the stack's frames.
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const u32 child = frame.children[frame.next++];
      const FoundFileInfo* record = GetFileRecord(key, child, false);
      if (!record || !record->IsFolder() || !seen.Insert(child)) continue;
      Frame inner{child, {}};
      ListChildren(key, child, false, inner.children);
      stack.push_back(std::move(inner));
      continue;
    }
    if (FoundFileInfo* record = GetFileRecord(key, frame.id, false)) {
      // By the time a frame is settled, all its folder children have been settled, so
      // StateFromChildren sees their final states.
      record->SetCheckState(StateFromChildren(key, frame.id, record->CheckState()));
    }
    stack.pop_back();
  }
}

void VolumeList::RecomputeChecks(int which) {
  // A non-negative which recomputes that one view, and values from kViewCount up do nothing; a
  // negative one recomputes every real volume.
  if (which >= 0) {
    if (static_cast<u32>(which) < kViewCount) RecomputeTree(ViewKey(static_cast<u32>(which)));
    return;
  }
  const u32 count = SlotCount();
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) RecomputeTree(slot);
}

// Counts the files at or below id whose state is not kCheckNone, with their sizes; folders add
// nothing themselves.
FileTally VolumeList::CountChecked(u32 key, u32 id) {
  FileTally tally;
  WalkBelow(key, id, [&](u32, const FoundFileInfo& record) {
    if (record.IsFile() && record.CheckState() != kCheckNone) {
      ++tally.files;
      tally.bytes += record.size;
    }
  });
  return tally;
}

FileTally VolumeList::CountFiles(u32 key, u32 id) {
  FileTally tally;
  WalkBelow(key, id, [&](u32, const FoundFileInfo& record) {
    if (record.IsFile()) {
      ++tally.files;
      tally.bytes += record.size;
    }
  });
  return tally;
}

// Lists, in slot order, the real slots whose root is checked fully or partly; roots hidden by the
// filter do not count.
std::vector<u32> VolumeList::CheckedVolumes() {
  std::vector<u32> slots;
  const u32 count = SlotCount();
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) {
    const FoundFileInfo* root = GetFileRecord(slot, kRootId, false);
    if (root && root->CheckState() != kCheckNone) slots.push_back(slot);
  }
  return slots;
}

void VolumeList::SetContentState(u32 key, u32 id, u32 state) {
  FoundFileInfo* record = GetFileRecord(key, id, false);
  if (!record) return;
  // Only the low two bits of state are stored, at flag bits 7 and 8, so state 5 stores 1. Only
  // state 3 is broadcast.
  record->flags = static_cast<u16>((record->flags & ~kFlagContentMask) | ((state & 3u) << 7));
  if ((state & 3u) == 3) BroadcastToListeners(nullptr, CatalogueNotice::kContentChecked, key, id);
}

void VolumeList::OpenFolder(u32 key, u32 id) {
  const FoundFileInfo* record = GetFileRecord(key, id, false);
  // Items that do not resolve or are not folders are ignored.
  if (!record || !record->IsFolder()) return;
  BroadcastToListeners(nullptr, CatalogueNotice::kShowFolder, key, id);
}

bool VolumeList::RenameFileRecord(u32 key, u32 id, std::u16string_view newName) {
  newName = newName.substr(0, newName.find(u'\0'));  // a name ends at its first zero
  // An empty name is refused, and so is one that starts with a zero: u"ab\0c" renames to "ab",
  // while u"\0ab" fails.
  if (newName.empty()) return false;
  FoundFileInfo* record = GetFileRecord(key, id, false);
  if (!record) return false;
  record->name = RecordName(newName);
  BroadcastToListeners(nullptr, CatalogueNotice::kRenamed, key, id);
  return true;
}

void VolumeList::RelabelRoot(u32 slot) {
  // Only published real slots are relabelled; listeners hear of it as a rename of the root.
  if (slot < kFirstRealSlot || slot >= SlotCount()) return;
  FoundFileInfo* root = GetFileRecordRaw(slots_[slot], kRootId, false);
  if (root == nullptr) return;
  const std::u16string label = hooks_.rootLabel ? hooks_.rootLabel(*this, slot) : DefaultRootLabel(slot);
  root->name = RecordName(label);
  BroadcastToListeners(nullptr, CatalogueNotice::kRenamed, slot, kRootId);
}

// ---------------------------------------------------------------------------
// Normal and deleted files

namespace {
std::atomic<bool> gSplitListings{false};
}  // namespace

// Stored and read with relaxed order; only the value itself is shared.
void SetSplitListings(bool split) { gSplitListings.store(split, std::memory_order_relaxed); }
bool SplitListings() { return gSplitListings.load(std::memory_order_relaxed); }

// Prunes the tree below folderId so it holds only files of kind, releasing the other files and the
// folders left empty, and returns whether folderId itself stays. For kNormal, files in use stay;
// for kDeleted, files not in use stay.
bool PruneByState(PartInfo& volume, u32 folderId, FileState kind) {
  if (!volume.FileTable) return false;
  FoundFileTable& table = *volume.FileTable;
  // Post-order without recursion: a folder is settled after its children.
  // A folder met a second time (a damaged tree) is left out of the second
  // list without being released.
  struct Frame {
    u32 id;
    FileState kind;
    std::vector<u32> children;
    std::size_t next = 0;
    std::vector<u32> kept;
    bool dropped = false;
  };
  IdBitmap seen(table.nextId);
  const auto enter = [&](u32 id, FileState given, Frame& frame) -> int {
    // 1: the folder stays whole; 0: walk below it; -1: no such folder
    FoundFileInfo* folder = GetFileRecordRaw(table, id, false);
    if (!folder) return -1;
    frame = {id, given, {}, 0, {}, false};
    // A folder not in use is kept whole in the deleted listing. In the normal listing its frame
    // switches to kNone, under which no file stays, so everything below a deleted folder leaves
    // the normal listing.
    if ((folder->flags & kFlagInUse) == 0) {
      if (given == FileState::kDeleted) return 1;
      if (given == FileState::kNormal) frame.kind = FileState::kNone;
    }
    const std::span<const u32> children = ChildIds(*folder);
    frame.children.assign(children.begin(), children.end());
    return 0;
  };
  // Under kNone neither clause holds, so every file is released.
  const auto fileStays = [](const FoundFileInfo& file, FileState state) {
    const bool inUse = (file.flags & kFlagInUse) != 0;
    return (state == FileState::kNormal && inUse) || (state == FileState::kDeleted && !inUse);
  };

  // On a fresh bitmap this fails only for an id outside the table.
  if (!seen.Insert(folderId)) return false;
  std::vector<Frame> stack(1);
  const int first = enter(folderId, kind, stack.back());
  // A missing start returns false and a deleted start in the deleted listing returns true, both
  // with nothing changed.
  if (first != 0) return first == 1;
  bool stays = false;
  while (!stack.empty()) {
    // frame is fetched afresh each pass, because the push_back below may move the stack's frames
    // and is always followed by continue.
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const u32 child = frame.children[frame.next++];
      // A child that points at the root id is treated like a missing one and unlinked.
      FoundFileInfo* record = child == kRootId ? nullptr : GetFileRecordRaw(table, child, false);
      if (!record) {
        frame.dropped = true;
        continue;
      }
      if (record->IsFile()) {
        if (fileStays(*record, frame.kind)) {
          frame.kept.push_back(child);
        } else {
          ReleaseFileRecord(*record);
          frame.dropped = true;
        }
        continue;
      }
      if (!seen.Insert(child)) {
        frame.dropped = true;
        continue;
      }
      Frame inner;
      const int opened = enter(child, frame.kind, inner);
      // A child folder that enter keeps whole is kept without being walked.
      if (opened == 1) {
        frame.kept.push_back(child);
      } else {
        stack.push_back(std::move(inner));
      }
      continue;
    }
    // The folder is settled.
    const u32 id = frame.id;
    FoundFileInfo* folder = GetFileRecordRaw(table, id, false);
    // Child lists are rewritten only when something was dropped, so untouched folders keep their
    // lists as they were.
    if (frame.dropped && folder) {
      ClearChildIds(*folder);
      for (const u32 child : frame.kept) AddChildId(*folder, child);
      ShrinkChildIds(*folder);
    }
    // The root always stays; any other folder stays only with at least one kept child.
    const bool folderStays = folder && (id == kRootId || !frame.kept.empty());
    if (folder && !folderStays) ReleaseFileRecord(*folder);
    stack.pop_back();
    if (stack.empty()) {
      // The starting folder's outcome is the result.
      stays = folderStays;
      break;
    }
    Frame& parent = stack.back();
    if (folderStays) {
      parent.kept.push_back(id);
    } else {
      parent.dropped = true;
    }
  }
  return stays;
}

namespace {

void PruneListing(PartInfo& volume, FileState kind, u32 mode) {
  const FoundFileTable* table = volume.FileTable.get();
  // Prunes only when the table has ids beyond the root and the root resolves; the mode is set and
  // the table compacted in every case.
  if (table && table->nextId > kRootId + 1 && GetFileRecordRaw(*table, kRootId, false)) {
    PruneByState(volume, kRootId, kind);
  }
  volume.VolumeMode = mode;
  CompactFileTable(volume);
}

}  // namespace

// volume keeps the normal files and becomes mode 1, and copy keeps the deleted files as mode 2,
// the modes DefaultRootLabel names. The copy gets its own cloned table, so pruning one never
// touches the other. Always returns true.
bool SplitByState(PartInfo& volume, PartInfo& copy) {
  copy = volume;
  copy.FileTable = volume.FileTable ? CloneFileTable(*volume.FileTable) : nullptr;
  // A failed clone leaves the copy with an empty table instead of sharing the original.
  if (volume.FileTable && !copy.FileTable) {
    copy.FileTable = std::make_shared<FoundFileTable>();  // out of memory: an empty copy
  }
  PruneListing(volume, FileState::kNormal, 1);
  PruneListing(copy, FileState::kDeleted, 2);
  return true;
}

void PickVolumeListing(ListingPick pick, PartInfo& listed, std::vector<PartInfo>& out) {
  // kWhole appends an unchanged copy of listed. Otherwise listed is pruned in place to its normal
  // files; kSplit appends it followed by the deleted copy, and any other pick appends only the
  // deleted copy.
  if (pick == ListingPick::kWhole) {
    out.push_back(listed);
    return;
  }
  PartInfo deleted;
  SplitByState(listed, deleted);
  if (pick == ListingPick::kSplit) out.push_back(listed);
  out.push_back(std::move(deleted));
}

// Collects the data start sectors of files with a nonzero start and size in the deleted listings
// (mode 2) of the slots after kFirstRealSlot. It then releases every carved file that starts at
// one of them and prunes and recounts the carved tree. It returns the number released, and 0 when
// there is no deleted start or no carved volume in kCarvedSlot.
u32 DropCarvedCopiesOfDeleted(VolumeList& list) {
  std::unordered_set<u64> starts;
  const u32 count = list.SlotCount();
  for (u32 slot = kFirstRealSlot + 1; slot < count; ++slot) {
    const PartInfo* volume = list.Slot(slot);
    if (!volume || volume->VolumeMode != 2 || !volume->FileTable) continue;
    const FoundFileTable& table = *volume->FileTable;
    for (u32 id = kLostFolderId; id < table.nextId; ++id) {
      const FoundFileInfo* record = GetFileRecordRaw(table, id, false);
      if (record && record->IsFile() && record->dataLba != 0 && record->size != 0) starts.insert(record->dataLba);
    }
  }
  PartInfo* carved = list.Slot(kCarvedSlot);
  if (starts.empty() || !carved || carved->FsKind != FileSystemKind::kCarved || !carved->FileTable) return 0;
  FoundFileTable& table = *carved->FileTable;
  u32 dropped = 0;
  for (u32 id = kLostFolderId; id < table.nextId; ++id) {
    FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    if (!record || !record->IsFile() || starts.count(record->dataLba) == 0) continue;
    ReleaseFileRecord(*record);
    ++dropped;
  }
  // The tree is pruned and recounted only when something was released.
  if (dropped != 0) PruneAndCountTree(*carved);
  return dropped;
}

}  // namespace solvane
