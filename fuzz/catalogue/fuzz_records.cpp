// Drives a found-file table the way parsers of damaged disks do: records with
// arbitrary ids, parents, flags and names, stale child entries and parent
// loops, then linking, splitting, reordering, finishing and compaction, and
// the volume-list walks. Checks that nothing hangs or crashes, that linking
// with placeholders puts every visible record in the tree, and that
// compaction keeps the tree.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "catalogue/volumelist.h"

namespace {

using namespace solvane;

class Input {
 public:
  Input(const u8* data, std::size_t size) : view_(data, size) {}
  bool More() const { return pos_ < view_.size(); }
  u8 Byte() { return view_.U8(pos_++); }
  u16 Word() {
    const u16 v = view_.U16(pos_);
    pos_ += 2;
    return v;
  }
  u32 Dword() {
    const u32 v = view_.U32(pos_);
    pos_ += 4;
    return v;
  }
  // Mostly small ids, sometimes anything (limits, beyond the id space).
  u32 Id() {
    // Ids near the limit make every whole-table walk long, so they are rare.
    const u8 kind = Byte();
    if (kind == 0xFF) return Dword();
    if (kind == 0xFE) return kMaxRecordId - 1 + Byte() % 4;
    return kind < 0xC0 ? Byte() : Word() % 70000;
  }

 private:
  ByteView view_;
  std::size_t pos_ = 0;
};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Paths of every record reachable from the root by child lists (each record
// once, first visit wins), in visiting order.
std::vector<std::u16string> TreePaths(const FoundFileTable& table) {
  std::vector<std::u16string> paths;
  if (!GetFileRecordRaw(table, kRootId, false)) return paths;
  std::set<u32> seen{kRootId};
  std::vector<std::pair<u32, std::u16string>> pending{{kRootId, u""}};
  while (!pending.empty()) {
    auto [id, path] = pending.back();
    pending.pop_back();
    const FoundFileInfo* folder = GetFileRecordRaw(table, id, false);
    if (!folder) continue;
    for (u32 child : ChildIds(*folder)) {
      const FoundFileInfo* record = GetFileRecordRaw(table, child, false);
      if (!record || !seen.insert(child).second) continue;
      std::u16string childPath = path + u"/" + std::u16string(record->name.view());
      paths.push_back(childPath);
      pending.emplace_back(child, std::move(childPath));
    }
  }
  return paths;
}

void CheckEveryRecordLinked(const FoundFileTable& table) {
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  if (!root || !root->IsFolder()) return;
  std::set<u32> reached{kRootId};
  std::vector<u32> pending{kRootId};
  while (!pending.empty()) {
    const u32 id = pending.back();
    pending.pop_back();
    for (u32 child : ChildIds(*GetFileRecordRaw(table, id, false))) {
      if (GetFileRecordRaw(table, child, false) && reached.insert(child).second) pending.push_back(child);
    }
  }
  Check(reached.size() == CountLiveRecords(table));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VolumeList* list = new VolumeList();
  if (list->SlotCount() == 0 || list->SlotCount() >= kMaxVolumeSlots - 1) list->ResetVolumeList();
  Input in(data, size);
  PartInfo volume;
  volume.FsKind = (in.Byte() & 1) ? FileSystemKind::kFat32 : FileSystemKind::kNtfs;
  volume.VolumeMode = in.Byte() % 3;
  CreateRootRecords(volume);
  FoundFileTable& table = *volume.FileTable;

  for (int step = 0; step < 600 && in.More(); ++step) {
    switch (in.Byte() % 12) {
      case 0:
      case 1:
      case 2: {
        FoundFileInfo record;
        record.id = in.Id();
        record.parentId = in.Id();
        record.flags = in.Word();
        record.size = in.Dword();
        const u8 length = in.Byte() % 8;
        if (length != 7) {
          std::u16string name;
          for (u8 i = 0; i < length; ++i) name.push_back(static_cast<char16_t>(in.Byte()));
          record.name = RecordName(name);
        }
        if (in.Byte() & 1) {
          const u8 bytes[24] = {in.Byte()};
          record.extents = ExtentBlock::FromBytes(std::span<const u8>(bytes, in.Byte() % 25));
        }
        AddFileRecord(volume, std::move(record), in.Byte() & 1);
        break;
      }
      case 3: {
        const bool placeholders = in.Byte() & 1;
        const u32 refusedBefore = table.RefusedRecords();
        LinkFileTree(volume, placeholders);
        if (placeholders && table.RefusedRecords() == refusedBefore) CheckEveryRecordLinked(table);
        break;
      }
      case 4: SplitLostFolder(volume); break;
      case 5: {
        const u32 first = in.Id();
        OrderNewRecords(volume, first, first + in.Byte());
        break;
      }
      case 6: {
        const auto before = TreePaths(table);
        CompactFileTable(volume);
        Check(TreePaths(table) == before);
        break;
      }
      case 7:
        if (FoundFileInfo* record = GetFileRecordRaw(table, in.Id(), true)) ReleaseFileRecord(*record);
        break;
      case 8: {
        const u32 from = in.Id();
        MoveFileRecord(volume, from, in.Id());
        break;
      }
      case 9: {  // a stale or foreign child entry
        const u32 folder = in.Id();
        const u32 child = in.Id();
        if (FoundFileInfo* record = GetFileRecordRaw(table, folder, false)) AddChildId(*record, child);
        break;
      }
      case 10: {  // parents rewritten behind the table's back: loops
        const u32 id = in.Id();
        const u32 parent = in.Id();
        if (FoundFileInfo* record = GetFileRecordRaw(table, id, false)) record->parentId = parent;
        break;
      }
      case 11: {
        const u32 files = PruneAndCountTree(volume);
        const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
        Check(files == (root ? root->fileCount : 0));
        break;
      }
    }
  }

  // Publish and walk it as the user interface does.
  const u32 slotsBefore = list->SlotCount();
  if (FinishFileTree(volume, *list, false)) {
    Check(list->SlotCount() == slotsBefore + 1);
    const u32 slot = slotsBefore;
    while (in.More()) {
      const u32 id = in.Id();
      std::vector<u32> ids;
      switch (in.Byte() % 6) {
        case 0: list->ToggleCheck(nullptr, slot, id); break;
        case 1: list->GetPathIds(slot, id, ids); break;
        case 2:
          list->ListChildren(slot, id, in.Byte() & 1, ids);
          list->HasSubfolders(slot, id);
          break;
        case 3: {
          const FileTally all = list->CountFiles(slot, id);
          const FileTally checked = list->CountChecked(slot, id);
          Check(checked.files <= all.files);
          break;
        }
        case 4:
          list->RecomputeChecks(-1);
          list->CheckedVolumes();
          break;
        case 5:
          if (FoundFileInfo* record = GetFileRecordRaw(table, id, false)) record->parentId = in.Id();
          break;
      }
    }
  }
  return 0;
}
