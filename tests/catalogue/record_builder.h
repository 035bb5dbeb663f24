// Small helpers to build found-file tables in tests.
#pragma once

#include <string>

#include "catalogue/records.h"

namespace solvane::test {

// Only id, parent, name, flags and size are set; every other field keeps its default. An id of 0
// lets AddFileRecord choose the next free id.
inline FoundFileInfo Record(u32 id, u32 parentId, std::u16string_view name, u16 flags, u64 size = 0) {
  FoundFileInfo record;
  record.id = id;
  record.parentId = parentId;
  record.name = RecordName(name);
  record.flags = flags;
  record.size = size;
  return record;
}

// A folder needs both bits to count as live; a record flagged only as a folder is treated as
// deleted by the ordering test.
inline constexpr u16 kLiveFolder = kFlagInUse | kFlagFolder;
inline constexpr u16 kLiveFile = kFlagInUse;

// A volume with the root records only.
inline PartInfo NewVolume(FileSystemKind kind = FileSystemKind::kNtfs) {
  // CreateRootRecords fills the reserved ids, so the first id handed out afterwards is 6.
  PartInfo volume;
  volume.FsKind = kind;
  CreateRootRecords(volume);
  return volume;
}

// With link set, the record is added to its parent's child list and counted up the tree; without
// it, the record is only stored.
inline u32 AddFolder(PartInfo& volume, u32 parent, std::u16string_view name, bool link = true, u32 id = 0) {
  return AddFileRecord(volume, Record(id, parent, name, kLiveFolder), link);
}

inline u32 AddFile(PartInfo& volume, u32 parent, std::u16string_view name, u64 size, bool link = true, u32 id = 0) {
  return AddFileRecord(volume, Record(id, parent, name, kLiveFile, size), link);
}

inline std::vector<u32> Children(const PartInfo& volume, u32 id) {
  // Passing true finds hidden records too, so a hidden folder's children are still listed.
  const FoundFileInfo* record = GetFileRecordRaw(volume, id, true);
  // A missing or unnamed record yields no children instead of failing.
  if (!record) return {};
  const auto ids = ChildIds(*record);
  return {ids.begin(), ids.end()};
}

inline std::u16string NameOf(const PartInfo& volume, u32 id) {
  // Passing false skips hidden records, so a hidden record reads as "<absent>".
  const FoundFileInfo* record = GetFileRecordRaw(volume, id, false);
  return record ? std::u16string(record->name.view()) : u"<absent>";
}

}  // namespace solvane::test
