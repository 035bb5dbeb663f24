// The folder tree of a table: linking children to parents, placeholder and
// lost-files folders, reordering a directory's new records, pruning and
// counting a finished tree, and compaction of ids.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "catalogue/records.h"
#include "catalogue/visitedids.h"
#include "catalogue/volumelist.h"

namespace solvane {

namespace {

constexpr u32 kNoParent = 0;
constexpr u32 kMissingParent = std::numeric_limits<u32>::max();
constexpr u32 kSplitMinFreeIds = 100;

bool IsLiveFolder(const FoundFileInfo& record) {
  return (record.flags & (kFlagInUse | kFlagFolder)) == (kFlagInUse | kFlagFolder);
}

RecordName NumberedName(const char* format, u32 number) {
  char text[32];
  std::snprintf(text, sizeof text, format, number);
  std::u16string name;
  for (const char* c = text; *c; ++c) name.push_back(static_cast<char16_t>(*c));
  return RecordName(name);
}

// The placeholder folder that stands for a missing parent id: the one made
// earlier when it still exists, else a new one under the lost-files folder.
// 0 when none can be made.
u32 PlaceholderFor(PartInfo& volume, FoundFileTable& table, u32 missingId) {
  if (auto it = table.placeholders.find(missingId); it != table.placeholders.end()) {
    const FoundFileInfo* folder = GetFileRecordRaw(table, it->second, false);
    // Reused only while it still hangs where it was put, so that it cannot
    // end up below the record it receives.
    if (folder && folder->IsFolder() && folder->dataLba == missingId &&
        (folder->parentId == kLostFolderId || folder->parentId == kRootId)) {
      return it->second;
    }
    table.placeholders.erase(it);
  }
  FoundFileInfo folder;
  const FoundFileInfo* lost = GetFileRecordRaw(table, kLostFolderId, false);
  folder.parentId = lost && lost->IsFolder() ? kLostFolderId : kRootId;
  folder.flags = kFlagFolder;
  folder.dataLba = missingId;
  folder.name = NumberedName("Dir%08u", missingId);
  const u32 id = AddFileRecord(volume, std::move(folder), true);
  if (id != 0) table.placeholders[missingId] = id;
  return id;
}

// For every visible record below end: the id of the folder it goes under,
// kNoParent for the root, or kMissingParent when its parent is missing, is not
// a folder, is itself, or closes a loop of parents (the loop is cut at its
// lowest id, so every record of the loop but that one keeps its parent).
// The lost-files folder always goes under the root, so that the placeholders
// in it can never close a loop.
std::vector<u32> ResolveParents(const FoundFileTable& table, u32 end) {
  std::vector<u32> parentOf(end, kNoParent);
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  const bool rootIsFolder = root && root->IsFolder();
  for (u32 id = 1; id < end; ++id) {
    const FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    if (!record || id == kRootId) continue;
    if (id == kLostFolderId && record->IsFolder() && rootIsFolder) {
      parentOf[id] = kRootId;
      continue;
    }
    const FoundFileInfo* parent = GetFileRecordRaw(table, record->parentId, false);
    const bool usable = parent && parent != record && parent->IsFolder() && record->parentId < end;
    parentOf[id] = usable ? record->parentId : kMissingParent;
  }

  enum : u8 { kNew, kOnPath, kDone };
  std::vector<u8> state(end, kNew);
  std::vector<u32> path;
  for (u32 id = 1; id < end; ++id) {
    if (state[id] != kNew || parentOf[id] == kNoParent) continue;
    path.clear();
    u32 current = id;
    while (current != kNoParent && current != kMissingParent && state[current] == kNew) {
      state[current] = kOnPath;
      path.push_back(current);
      current = parentOf[current];
    }
    if (current != kNoParent && current != kMissingParent && state[current] == kOnPath) {
      const auto loopStart = std::find(path.begin(), path.end(), current);
      const u32 cut = *std::min_element(loopStart, path.end());
      LogF("LinkFileTree: parent loop through record %u cut (parent %u)", cut, parentOf[cut]);
      parentOf[cut] = kMissingParent;
    }
    for (u32 onPath : path) state[onPath] = kDone;
  }
  return parentOf;
}

}  // namespace

// ---------------------------------------------------------------------------

void LinkFileTree(PartInfo& volume, bool placeholders) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  const u32 end = table.nextId;

  for (u32 id = 1; id < end; ++id) {
    if (FoundFileInfo* record = GetFileRecordRaw(table, id, false)) ClearChildIds(*record);
  }
  const std::vector<u32> parentOf = ResolveParents(table, end);

  u32 unlinked = 0;
  for (u32 id = 1; id < end; ++id) {
    FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    if (!record || id == kRootId) continue;
    u32 parentId = parentOf[id];
    if (parentId == kMissingParent) {
      if (!placeholders) continue;
      parentId = PlaceholderFor(volume, table, record->parentId);
      if (parentId == 0) {
        ++unlinked;
        continue;
      }
    }
    record->parentId = parentId;
    FoundFileInfo* parent = GetFileRecordRaw(table, parentId, false);
    if (!parent || !AddChildId(*parent, id)) ++unlinked;
  }
  if (unlinked != 0) LogF("LinkFileTree: %u records left out of the tree", unlinked);

  if (placeholders) {
    if (const auto& pass = GetRecordHooks().recycleBinPass) pass(volume);
  }
}

void SplitLostFolder(PartInfo& volume) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  if (table.nextId > kMaxRecordId || kIdLimit - table.nextId < kSplitMinFreeIds) return;
  FoundFileInfo* lost = GetFileRecordRaw(table, kLostFolderId, false);
  if (!lost || !lost->IsFolder() || ChildIds(*lost).size() <= kLostFolderSplit) return;

  const std::span<const u32> ids = ChildIds(*lost);
  const std::vector<u32> children(ids.begin(), ids.end());
  std::vector<u32> newList;
  std::size_t pos = 0;
  for (u32 number = 0; pos < children.size(); ++number) {
    const std::size_t chunk = std::min<std::size_t>(kLostFolderSplit, children.size() - pos);
    FoundFileInfo folder;
    folder.parentId = kLostFolderId;
    folder.flags = kFlagFolder;
    folder.name = NumberedName("%03u", number);
    folder.childIds.reset(new (std::nothrow) u32[chunk]);
    if (!folder.childIds) break;
    std::copy_n(children.begin() + static_cast<std::ptrdiff_t>(pos), chunk, folder.childIds.get());
    folder.childCapacity = static_cast<u32>(chunk);
    folder.childCount = static_cast<u32>(chunk);
    const u32 folderId = AddFileRecord(volume, std::move(folder), false);
    if (folderId == 0) break;  // no ids left: the rest stays in the lost-files folder
    for (std::size_t i = pos; i < pos + chunk; ++i) {
      if (FoundFileInfo* child = GetFileRecordRaw(table, children[i], true)) child->parentId = folderId;
    }
    newList.push_back(folderId);
    pos += chunk;
  }
  newList.insert(newList.end(), children.begin() + static_cast<std::ptrdiff_t>(pos), children.end());

  lost = GetFileRecordRaw(table, kLostFolderId, false);
  ChildIdArray list(new (std::nothrow) u32[newList.size()]);
  if (!lost || !list) return;
  std::copy(newList.begin(), newList.end(), list.get());
  lost->childIds = std::move(list);
  lost->childCapacity = static_cast<u32>(newList.size());
  lost->childCount = lost->childCapacity;
}

void OrderNewRecords(PartInfo& volume, u32 firstId, u32 endId) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  // The reserved folders 4 and 5 never move.
  firstId = std::max(firstId, kRootId + 1);
  endId = std::min(endId, table.nextId);
  if (firstId >= endId) return;
  // Every slot of the range must exist before anything moves.
  for (u32 id = firstId; id < endId; ++id) {
    if (!table.slots.FindOrCreate(id)) return;
  }

  // Group A (live named folders), then group B (everything else, in use or
  // not); both in id order. A hidden record keeps its place in group B.
  const u32 count = endId - firstId;
  std::vector<FoundFileInfo> ordered;
  ordered.reserve(count);
  std::vector<bool> inGroupA(count, false);
  for (u32 id = firstId; id < endId; ++id) {
    FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    if (!record || !IsLiveFolder(*record)) continue;
    inGroupA[id - firstId] = true;
    ordered.push_back(std::move(*record));
    ReleaseFileRecord(*record);
  }
  for (u32 id = firstId; id < endId; ++id) {
    if (inGroupA[id - firstId]) continue;
    FoundFileInfo* record = GetFileRecordRaw(table, id, true);
    if (record) {
      ordered.push_back(std::move(*record));
    } else {
      ordered.emplace_back();  // a free slot, or a nameless record that counts as absent
    }
    ReleaseFileRecord(*table.slots.Find(id));
  }
  for (u32 i = 0; i < count; ++i) {
    if (ordered[i].id == 0) continue;
    FoundFileInfo& slot = *table.slots.Find(firstId + i);
    slot = std::move(ordered[i]);
    slot.id = firstId + i;
  }
}

// ---------------------------------------------------------------------------

u32 PruneAndCountTree(PartInfo& volume) {
  if (!volume.FileTable) return 0;
  FoundFileTable& table = *volume.FileTable;
  FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  if (!root || !root->IsFolder()) {
    table.fileTotal = 0;
    return 0;
  }
  const auto& keepFile = GetRecordHooks().keepFile;

  struct Frame {
    u32 id;
    u32 read = 0;
    u32 write = 0;
    u32 files = 0;
    u64 bytes = 0;
    bool dropped = false;
  };
  IdBitmap visited(table.nextId);
  visited.Insert(kRootId);
  std::vector<Frame> stack;
  stack.push_back(Frame{kRootId});
  while (!stack.empty()) {
    const std::size_t top = stack.size() - 1;
    FoundFileInfo& folder = *table.slots.Find(stack[top].id);
    const std::span<u32> ids = ChildIds(folder);
    if (stack[top].read < ids.size()) {
      Frame& frame = stack[top];
      const u32 childId = ids[frame.read++];
      FoundFileInfo* child = childId == kRootId ? nullptr : GetFileRecordRaw(table, childId, false);
      // A missing child, or one met before (listed twice, or a loop), drops out.
      if (!child || !visited.Insert(childId)) {
        frame.dropped = true;
        continue;
      }
      if (child->IsFolder()) {
        stack.push_back(Frame{childId});
        continue;
      }
      if (!keepFile || keepFile(*child)) {
        ids[frame.write++] = childId;
        ++frame.files;
        frame.bytes += child->size;
      } else {
        ReleaseFileRecord(*child);
        frame.dropped = true;
      }
      continue;
    }

    const Frame done = stack[top];
    stack.pop_back();
    if (done.dropped) folder.childCount = done.write;
    ShrinkChildIds(folder);
    folder.fileCount = done.files;
    folder.size = done.bytes;
    if (stack.empty()) break;  // the root stays, whatever it holds
    Frame& parent = stack.back();
    if (done.write != 0) {
      ChildIds(*table.slots.Find(parent.id))[parent.write++] = done.id;
      parent.files += done.files;
      parent.bytes += done.bytes;
    } else {
      ReleaseFileRecord(folder);
      parent.dropped = true;
    }
  }
  root = GetFileRecordRaw(table, kRootId, false);
  table.fileTotal = root ? root->fileCount : 0;
  return table.fileTotal;
}

bool FinishFileTree(PartInfo& volume, VolumeList& list, bool notify) {
  const u32 files = PruneAndCountTree(volume);
  if (volume.FileTable && volume.FileTable->RefusedRecords() != 0) {
    const FoundFileTable& table = *volume.FileTable;
    LogF("FinishFileTree: %u records of this volume were not stored (id space full %u, no memory %u)",
         table.RefusedRecords(), table.refusedIdSpace, table.refusedNoMemory);
  }
  if (files == 0) return false;
  CompactFileTable(volume);
  return list.AddVolume(volume, notify);
}

// ---------------------------------------------------------------------------

void CompactFileTable(PartInfo& volume) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  if (table.nextId <= 2000) return;
  const u32 live = CountLiveRecords(table);
  SegmentPos needed;
  SegmentPos used;
  if (!SegmentOfId(live + kRootId, needed) || !SegmentOfId(table.nextId, used)) return;
  if (needed.segment >= used.segment) return;

  // Every record moves below live + 5: those slots must exist first.
  for (u32 segment = 0; segment <= needed.segment; ++segment) {
    if (!table.slots.FindOrCreate(std::max(SegmentFirstId(segment), 1u))) return;
  }

  const u32 oldEnd = table.nextId;
  auto visible = [&](u32 id) { return GetFileRecordRaw(table, id, false) != nullptr; };
  // remap[old id] = new id of each visible record; 0 for every other id.
  std::vector<u32> remap(oldEnd, 0);
  for (u32 id = 1; id < kRootId; ++id) {
    if (visible(id)) remap[id] = id;
  }
  auto move = [&](u32 from, u32 to) {
    FoundFileInfo& source = *table.slots.Find(from);
    FoundFileInfo& target = *table.slots.Find(to);
    target = std::move(source);
    ReleaseFileRecord(source);
    target.id = to;
  };

  const bool keepOrder = volume.FsKind == FileSystemKind::kFat32 && volume.VolumeMode == 2;
  if (keepOrder) {
    u32 write = kRootId;
    for (u32 read = kRootId; read < oldEnd; ++read) {
      if (!visible(read)) continue;
      if (read != write) move(read, write);
      remap[read] = write++;
    }
  } else {
    u32 low = kRootId;
    u32 high = oldEnd - 1;
    for (;;) {
      while (low < high && visible(low)) {
        remap[low] = low;
        ++low;
      }
      while (high > low && !visible(high)) --high;
      if (low >= high) break;
      move(high, low);
      remap[high] = low;
      ++low;
      --high;
    }
    for (u32 id = low; id <= high && id < oldEnd; ++id) {
      if (visible(id)) remap[id] = id;
    }
  }

  // Point every link at the new ids; links to ids that held no visible record
  // are dropped, since those ids may now hold another record.
  u32 newEnd = 1;
  for (u32 id = 1; id < oldEnd; ++id) {
    if (visible(id)) newEnd = id + 1;
  }
  for (u32 id = 1; id < newEnd; ++id) {
    FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    if (!record) continue;
    if (record->parentId < oldEnd && remap[record->parentId] != 0) record->parentId = remap[record->parentId];
    const std::span<u32> children = ChildIds(*record);
    std::size_t write = 0;
    for (u32 child : children) {
      if (child < oldEnd && remap[child] != 0) children[write++] = remap[child];
    }
    if (write != children.size()) {
      record->childCount = static_cast<u32>(write);
      ShrinkChildIds(*record);
    }
  }
  for (auto it = table.placeholders.begin(); it != table.placeholders.end();) {
    if (it->second < oldEnd && remap[it->second] != 0) {
      it->second = remap[it->second];
      ++it;
    } else {
      it = table.placeholders.erase(it);
    }
  }
  table.nextId = std::max(newEnd, kRootId + 1);
  SegmentPos last;
  if (SegmentOfId(table.nextId, last)) table.slots.FreeAbove(last.segment);
}

}  // namespace solvane
