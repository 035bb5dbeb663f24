#include "parsefilesystem/recyclebin.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/visitedids.h"
#include "config/langtext.h"
#include "parsefilesystem/filefrags.h"
#include "parsefilesystem/parsefat/exfat.h"

namespace solvane {

namespace {

constexpr std::u16string_view kWindowsBinName = u"$RECYCLE.BIN";
constexpr std::u16string_view kTrashPrefix = u".Trash-";
constexpr std::u16string_view kSharedTrashName = u".Trash";
constexpr std::u16string_view kTrashInfoSuffix = u".trashinfo";

// Only these kinds get the repair. Any kind not listed also falls through to false.
bool RepairsKind(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kExfat:
    case FileSystemKind::kFat32:
    case FileSystemKind::kNtfs:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved: return false;
  }
  return false;
}

bool IsFat32Kind(FileSystemKind kind) {
  return kind == FileSystemKind::kFat32 || kind == FileSystemKind::kRebuiltFat32;
}

// Only ASCII a–z is folded; other letters keep their case.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char16_t x, char16_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

std::u16string UpperAscii(std::u16string_view text) {
  std::u16string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiUpper);
  return out;
}

bool AllDigits(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// This returns a copy of the child ids, so callers may add, move or release records while
// iterating without disturbing the loop.
std::vector<u32> ChildList(const FoundFileTable& table, u32 folderId) {
  const FoundFileInfo* folder = GetFileRecordRaw(table, folderId, false);
  if (!folder || !folder->IsFolder()) return {};
  const std::span<const u32> ids = ChildIds(*folder);
  return {ids.begin(), ids.end()};
}

// The first visible child of folderId named exactly name (a folder when
// folderOnly); 0 when there is none.
u32 FindChild(const FoundFileTable& table, u32 folderId, std::u16string_view name, bool folderOnly) {
  for (u32 id : ChildList(table, folderId)) {
    const FoundFileInfo* child = GetFileRecordRaw(table, id, false);
    if (child && child->name.view() == name && (!folderOnly || child->IsFolder())) return id;
  }
  return 0;
}

// Whether id is a recycle-bin folder at the root: the Windows one before or
// after the repair renamed it.
bool IsBinFolder(const FoundFileTable& table, u32 id) {
  const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
  if (!rec || !rec->IsFolder() || rec->parentId != kRootId) return false;
  if (EqualsAsciiNoCase(rec->name.view(), kWindowsBinName)) return true;
  // Once renamed, the bin only counts when its name matches RecycleBinFolderName() exactly and it
  // is not in use, which is how FixRecycleBin leaves it.
  return (rec->flags & kFlagInUse) == 0 && rec->name.view() == RecycleBinFolderName();
}

// Moves a visible record under another folder, keeping both child lists in
// step with the parent ids.
void Reparent(FoundFileTable& table, u32 id, u32 newParentId) {
  FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
  FoundFileInfo* target = GetFileRecordRaw(table, newParentId, false);
  if (!rec || !target || !target->IsFolder() || rec->parentId == newParentId) return;
  if (FoundFileInfo* old = GetFileRecordRaw(table, rec->parentId, false)) {
    const std::span<u32> ids = ChildIds(*old);
    // std::remove compacts the remaining ids to the front, and the count is shrunk so the leftover
    // tail is ignored.
    const auto kept = std::remove(ids.begin(), ids.end(), id);
    old->childCount = static_cast<u32>(kept - ids.begin());
  }
  rec->parentId = newParentId;
  AddChildId(*target, id);
}

// A copied file reads what its source reads: where the source's read list
// depends on its being live (FAT and exFAT chains), the list is taken now and
// kept as the copy's FileFrag list.
void CarryReadList(const PartInfo& volume, const FoundFileInfo& source, FoundFileInfo& copy) {
  if (volume.FsKind == FileSystemKind::kNtfs || (source.flags & kFlagFragList)) return;
  std::vector<ReadSegment> segments;
  if (!GetFileFrags(volume, source, segments)) return;
  std::vector<FileFrag> frags;
  frags.reserve(segments.size());
  for (const ReadSegment& s : segments) frags.push_back({s.startLba, s.sectorCount});
  copy.extents = ExtentBlock::FromFrags(frags);
  copy.dataInfo = copy.extents.size();
  copy.flags = static_cast<u16>((copy.flags | kFlagFragList) & ~kFlagExfatChain);
}

// Moving a file into the bin on FAT or exFAT leaves a deleted entry at its
// former place that starts on the same sector: the same file under its old
// entry, whose clusters now belong to the $R file. The copy takes its place.
void DropOldEntry(FoundFileTable& table, u32 folderId, const FoundFileInfo& source) {
  // A zero dataLba has no start sector to match, so no old entry can be told apart.
  if (source.dataLba == 0) return;
  FoundFileInfo* folder = GetFileRecordRaw(table, folderId, false);
  if (!folder) return;
  for (u32 id : ChildList(table, folderId)) {
    FoundFileInfo* old = GetFileRecordRaw(table, id, false);
    // The source itself, folders, live entries and copies already placed are never taken for the
    // old entry.
    if (!old || old == &source || !old->IsFile() || (old->flags & (kFlagInUse | kFlagRecycled)) != 0) continue;
    if (old->dataLba != source.dataLba || old->size != source.size) continue;
    const std::span<u32> ids = ChildIds(*folder);
    // The loop runs over ChildList's copy, so removing from the real list here does not skip any
    // ids.
    folder->childCount = static_cast<u32>(std::remove(ids.begin(), ids.end(), id) - ids.begin());
    ReleaseFileRecord(*old);
  }
}

u32 AddFolder(PartInfo& volume, u32 parentId, std::u16string_view name, u16 flags) {
  FoundFileInfo folder;
  folder.parentId = parentId;
  folder.flags = flags;
  folder.name = RecordName(name);
  return AddFileRecord(volume, std::move(folder), true);
}

// Places sourceId under the former path, below targetId: the folders of the
// path are reused where they exist and made (deleted, recycled) where not.
bool PlaceAtPath(PartInfo& volume, u32 sourceId, const FormerPath& path, u32 targetId) {
  if (path.components.empty()) return false;
  u32 current = targetId;
  // Every component but the last is a folder. For example, "\Users\a\doc.txt" gives {Users, a,
  // doc.txt}: Users and a are found or made below targetId, and doc.txt is copied into a.
  for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
    const std::u16string& name = path.components[i];
    u32 next = FindChild(*volume.FileTable, current, name, true);
    // New folders are folders flagged recycled but not in use, so they show as deleted copies.
    if (next == 0) next = AddFolder(volume, current, name, kFlagFolder | kFlagRecycled);
    if (next == 0) return false;
    current = next;
  }
  return PlaceCopy(volume, sourceId, path.components.back(), current);
}

void PlaceTwice(PartInfo& volume, u32 sourceId, const FormerPath& path, u32 binId) {
  // Because of &&, the copy below the root is only attempted when the copy below the bin
  // succeeded.
  const bool placed = PlaceAtPath(volume, sourceId, path, binId) && PlaceAtPath(volume, sourceId, path, kRootId);
  if (!placed) LogF("Recycle bin: record %u not placed under its former path %s", sourceId, ToUtf8(path.text).c_str());
}

// Reads a companion's bytes: all of them, at most kMaxRecycleInfoBytes.
bool ReadCompanion(const PartInfo& volume, const FoundFileInfo& companion, std::vector<u8>& bytes) {
  bytes.clear();
  if (!companion.IsFile() || companion.size == 0 || companion.size > kMaxRecycleInfoBytes) return false;
  const FileReadStatus status = ReadFileData(volume, companion, [&](std::span<const u8> chunk) {
    // Returning false stops the read once the total would pass the limit.
    if (bytes.size() + chunk.size() > kMaxRecycleInfoBytes) return false;
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return true;
  });
  // A short read, or a stopped read, is rejected because the byte count must equal the recorded
  // size.
  return status == FileReadStatus::kOk && bytes.size() == companion.size;
}

// Pairs the $R records of one folder with their $I companions: the same
// name after "$R" and "$I", letters compared without case (FAT and exFAT
// names do not keep it reliably: a tool may store "$RA1B2C3.txt" as the
// short name "$ra1b2c3.txt").
void PairWindowsFolder(PartInfo& volume, u32 folderId, u32 binId) {
  const FoundFileTable& table = *volume.FileTable;
  // The $I files by the rest of their names, letters upper-cased; the first
  // of a name counts.
  std::vector<u32> recycled;
  std::unordered_map<std::u16string, u32> companions;
  for (u32 id : ChildList(table, folderId)) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec) continue;
    const std::u16string_view name = rec->name.view();
    // Names of two units or fewer have nothing after the prefix to pair on.
    if (name.size() <= 2) continue;
    if (EqualsAsciiNoCase(name.substr(0, 2), u"$R")) {
      recycled.push_back(id);
    } else if (rec->IsFile() && EqualsAsciiNoCase(name.substr(0, 2), u"$I")) {
      companions.emplace(UpperAscii(name.substr(2)), id);
    }
  }
  for (u32 id : recycled) {
    // The name is taken as its own string and the records are looked up again at each use, rather
    // than held across the calls below that add records.
    const std::u16string name(GetFileRecordRaw(table, id, false)->name.view());
    const auto found = companions.find(UpperAscii(std::u16string_view(name).substr(2)));
    const FoundFileInfo* companion =
        found == companions.end() ? nullptr : GetFileRecordRaw(table, found->second, false);
    if (!companion) continue;
    const std::optional<RecycleInfo> info = ReadRecycleInfo(volume, *companion);
    if (!info) {
      LogF("Recycle bin: the companion of %s gives no former path", ToUtf8(name).c_str());
      continue;
    }
    const FoundFileInfo* source = GetFileRecordRaw(table, id, false);
    // Only a parsed header (version 1 or 2) supplies a size. A mismatch is logged and nothing else
    // changes.
    if (info->version != 0 && source->IsFile() && info->size != source->size) {
      LogF("Recycle bin: %s holds %llu bytes, its companion says %llu; its own size is kept", ToUtf8(name).c_str(),
           static_cast<unsigned long long>(source->size), static_cast<unsigned long long>(info->size));
    }
    PlaceTwice(volume, id, info->path, binId);
  }
}

// Pairs the files of a desktop trash folder with their .trashinfo files.
void PairTrashFolder(PartInfo& volume, u32 trashId, u32 binId) {
  const FoundFileTable& table = *volume.FileTable;
  const u32 filesId = FindChild(table, trashId, u"files", true);
  const u32 infoId = FindChild(table, trashId, u"info", true);
  if (filesId == 0 || infoId == 0) return;
  std::unordered_map<std::u16string, u32> trashed;
  // Files are keyed by their exact name, and the first of duplicate names wins.
  for (u32 id : ChildList(table, filesId)) {
    if (const FoundFileInfo* rec = GetFileRecordRaw(table, id, false)) trashed.emplace(rec->name.view(), id);
  }
  for (u32 id : ChildList(table, infoId)) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || !rec->IsFile()) continue;
    const std::u16string_view name = rec->name.view();
    // For example, "a.txt.trashinfo" pairs with "a.txt". A name that is just ".trashinfo" is
    // skipped.
    if (name.size() <= kTrashInfoSuffix.size() || !name.ends_with(kTrashInfoSuffix)) continue;
    const auto source = trashed.find(std::u16string(name.substr(0, name.size() - kTrashInfoSuffix.size())));
    if (source == trashed.end()) continue;
    const u32 sourceId = source->second;
    const std::optional<TrashInfo> info = ReadTrashInfo(volume, *rec);
    if (!info) {
      LogF("Recycle bin: %s gives no former path", ToUtf8(name).c_str());
      continue;
    }
    PlaceTwice(volume, sourceId, info->path, binId);
  }
}

// The desktop trash folders of the root: ".Trash-<uid>" folders, and the
// "<uid>" folders of a ".Trash" folder, each with the root child that holds
// it.
struct TrashFolder {
  u32 topId = 0;
  u32 trashId = 0;
};
std::vector<TrashFolder> FindTrashFolders(const FoundFileTable& table) {
  std::vector<TrashFolder> found;
  for (u32 id : ChildList(table, kRootId)) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    // A folder of copies is never a trash folder, whatever a companion named it.
    if (!rec || !rec->IsFolder() || (rec->flags & kFlagRecycled) != 0) continue;
    const std::u16string_view name = rec->name.view();
    // ".Trash-1000" matches. ".Trash-" and ".Trash-x1" do not, because AllDigits rejects an empty
    // or non-digit suffix.
    if (name.starts_with(kTrashPrefix) && AllDigits(name.substr(kTrashPrefix.size()))) {
      found.push_back({id, id});
    } else if (name == kSharedTrashName) {
      for (u32 user : ChildList(table, id)) {
        const FoundFileInfo* u = GetFileRecordRaw(table, user, false);
        // Each <uid> folder records .Trash as its top, so .Trash may appear more than once as
        // topId.
        if (u && u->IsFolder() && AllDigits(u->name.view())) found.push_back({id, user});
      }
    }
  }
  return found;
}

// The root child whose path from the root begins the chain of id; 0 when
// the chain breaks or loops.
u32 TopFolderOf(const FoundFileTable& table, u32 id) {
  VisitedIds seen;
  // VisitedIds ends the walk on a loop, which yields 0.
  while (seen.Insert(id)) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    // The root itself, or a missing record, is not below any root child.
    if (!rec || id == kRootId) return 0;
    if (rec->parentId == kRootId) return id;
    id = rec->parentId;
  }
  return 0;
}

}  // namespace

std::u16string RecycleBinFolderName() {
  std::u16string name = GetLangText("RecycleBin");
  // An empty language text falls back to the fixed name.
  return name.empty() ? std::u16string(u"RecycleBin") : name;
}

std::optional<RecycleInfo> ReadRecycleInfo(const PartInfo& volume, const FoundFileInfo& companion) {
  std::vector<u8> bytes;
  if (!ReadCompanion(volume, companion, bytes)) return std::nullopt;
  return ParseRecycleInfo(ByteView(bytes.data(), bytes.size()));
}

std::optional<TrashInfo> ReadTrashInfo(const PartInfo& volume, const FoundFileInfo& companion) {
  std::vector<u8> bytes;
  if (!ReadCompanion(volume, companion, bytes)) return std::nullopt;
  return ParseTrashInfo(ByteView(bytes.data(), bytes.size()));
}

bool PlaceCopy(PartInfo& volume, u32 sourceId, std::u16string_view newName, u32 parentId) {
  if (!volume.FileTable) return false;
  FoundFileTable& table = *volume.FileTable;
  struct Job {
    u32 sourceId;
    std::u16string name;
    u32 parentId;
  };
  // A job stack replaces recursion, so deep trees cannot exhaust the call stack.
  std::vector<Job> jobs{{sourceId, std::u16string(newName), parentId}};
  // Sources met and copies made: a source is copied once, and a copy (which
  // may land inside its own source) is never copied again.
  VisitedIds done;
  bool placed = false;
  while (!jobs.empty()) {
    Job job = std::move(jobs.back());
    jobs.pop_back();
    const FoundFileInfo* source = GetFileRecordRaw(table, job.sourceId, false);
    // Missing records, the root and sources already handled are skipped.
    if (!source || job.sourceId == kRootId || !done.Insert(job.sourceId)) continue;
    // The children are listed before any copy is added, so a copy that lands inside its own source
    // is not among them.
    const std::vector<u32> children = source->IsFolder() ? ChildList(table, job.sourceId) : std::vector<u32>{};
    const bool isFolder = source->IsFolder();

    u32 into = 0;
    // A folder is merged into an existing folder of the same name under the target. A file always
    // gets a new copy.
    if (isFolder) into = FindChild(table, job.parentId, job.name, true);
    // The matching deleted entry at the target is removed before the copy is added, so the copy
    // replaces it.
    if (!isFolder) DropOldEntry(table, job.parentId, *source);
    if (into == 0) {
      FoundFileInfo copy;
      if (!CopyFileRecord(copy, *source)) continue;
      copy.id = 0;
      copy.parentId = job.parentId;
      copy.name = RecordName(job.name);
      // The in-use, check and filter bits are cleared and the recycled bit is set, so the copy
      // shows as a deleted recycled entry.
      copy.flags = static_cast<u16>((copy.flags & ~(kFlagInUse | kFlagCheckMask | kFlagFilterMatch)) | kFlagRecycled);
      if (!isFolder) CarryReadList(volume, *source, copy);
      into = AddFileRecord(volume, std::move(copy), true);
      // A zero id from AddFileRecord stops the whole placement; jobs still on the stack are
      // dropped.
      if (into == 0) break;  // the table is full
      // The copy's id is marked done, so it is never copied again if it turns up as a child of a
      // later source.
      done.Insert(into);
    }
    placed = true;
    // Children are pushed in reverse, so they are popped and copied in their listed order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const FoundFileInfo* child = GetFileRecordRaw(table, *it, false);
      if (child) jobs.push_back({*it, std::u16string(child->name.view()), into});
    }
  }
  return placed;
}

void FixRecycleBin(PartInfo& volume) {
  if (!volume.FileTable || !RepairsKind(volume.FsKind)) return;
  FoundFileTable& table = *volume.FileTable;
  const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
  // The table must hold a root folder before anything below it can be found.
  if (table.nextId < kRootId + 1 || !root || !root->IsFolder()) return;

  u32 binId = 0;
  // The first root folder named $RECYCLE.BIN, in any case, that is not itself a copy is taken as
  // the bin.
  for (u32 id : ChildList(table, kRootId)) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (rec && rec->IsFolder() && (rec->flags & kFlagRecycled) == 0 &&
        EqualsAsciiNoCase(rec->name.view(), kWindowsBinName)) {
      binId = id;
      break;
    }
  }
  if (binId != 0) {
    FoundFileInfo* bin = GetFileRecordRaw(table, binId, false);
    bin->name = RecordName(RecycleBinFolderName());
    // The bin is kept as a folder but marked not in use, which IsBinFolder relies on later.
    bin->flags = static_cast<u16>((bin->flags & ~kFlagInUse) | kFlagFolder);
    PairWindowsFolder(volume, binId, binId);
    // The child list is taken after pairing the bin's own entries, so the copies just made are
    // there. Skipping recycled folders keeps those copies from being paired as per-user folders.
    for (u32 id : ChildList(table, binId)) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
      if (rec && rec->IsFolder() && (rec->flags & kFlagRecycled) == 0) PairWindowsFolder(volume, id, binId);
    }
  }

  const std::vector<TrashFolder> trash = FindTrashFolders(table);
  if (!trash.empty()) {
    // When there is no Windows bin, a bin renamed by an earlier run is looked for. If several
    // qualify, the last one wins.
    if (binId == 0) {
      for (u32 id : ChildList(table, kRootId)) {
        if (IsBinFolder(table, id)) binId = id;
      }
    }
    if (binId == 0) binId = AddFolder(volume, kRootId, RecycleBinFolderName(), kFlagFolder);
    if (binId != 0) {
      // All trash folders are moved first, then paired. A repeated .Trash topId is harmless
      // because Reparent returns at once when the parent is already the bin.
      for (const TrashFolder& t : trash) Reparent(table, t.topId, binId);
      for (const TrashFolder& t : trash) PairTrashFolder(volume, t.trashId, binId);
    }
  }

  // FAT32 kinds merge here. exFAT gets the same merge through the walk hook that
  // InstallRecycleBinHooks installs.
  if (IsFat32Kind(volume.FsKind)) MergeRecycledFolders(volume);
}

void MergeRecycledFolders(PartInfo& volume) {
  if (!volume.FileTable) return;
  FoundFileTable& table = *volume.FileTable;
  // The end id is fixed before merging, so records added by PlaceCopy are not scanned as sources
  // or targets.
  const u32 end = table.nextId;

  std::vector<u32> sources;
  std::map<u64, std::vector<u32>> emptyByLba;
  for (u32 id = kRootId + 1; id < end; ++id) {
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    if (!rec || !rec->IsFolder()) continue;
    const u32 top = TopFolderOf(table, id);
    if (top == 0) continue;
    // The sources are folders whose names start with "$", that are not at the root, and that are
    // reachable from a root child.
    if (rec->name.view().starts_with(u"$") && rec->parentId != kRootId) sources.push_back(id);
    // Merge targets are empty folders with a start sector outside the bin, grouped by that sector.
    if (ChildIds(*rec).empty() && rec->dataLba != 0 && !IsBinFolder(table, top)) emptyByLba[rec->dataLba].push_back(id);
  }
  for (u32 sourceId : sources) {
    const FoundFileInfo* source = GetFileRecordRaw(table, sourceId, false);
    if (!source || source->dataLba == 0) continue;
    const auto it = emptyByLba.find(source->dataLba);
    if (it == emptyByLba.end()) continue;
    u32 target = 0;
    PackedTime latest = 0;
    for (u32 candidate : it->second) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, candidate, false);
      // Emptiness is checked again because an earlier source may already have filled this target.
      if (!rec || candidate == sourceId || !ChildIds(*rec).empty()) continue;
      // The candidate with the latest createTime wins, and on a tie the first listed is kept.
      if (target == 0 || rec->createTime > latest) {
        target = candidate;
        latest = rec->createTime;
      }
    }
    if (target == 0) continue;
    for (u32 child : ChildList(table, sourceId)) {
      const FoundFileInfo* rec = GetFileRecordRaw(table, child, false);
      if (rec) PlaceCopy(volume, child, std::u16string(rec->name.view()), target);
    }
  }
}

bool BuildRecycleView(const PartInfo& volume, PartInfo& view) {
  if (!volume.FileTable) return false;
  const FoundFileTable& table = *volume.FileTable;
  const u32 binId = FindChild(table, kRootId, RecycleBinFolderName(), true);
  const u32 end = table.nextId;

  // One bit per id up to end marks the records to keep. The root is always kept.
  IdBitmap keep(end);
  keep.Insert(kRootId);
  bool anyFile = false;
  std::vector<u32> stack;
  if (binId != 0) stack.push_back(binId);
  if (GetFileRecordRaw(table, kLostFolderId, false)) stack.push_back(kLostFolderId);
  while (!stack.empty()) {
    const u32 id = stack.back();
    stack.pop_back();
    const FoundFileInfo* rec = GetFileRecordRaw(table, id, false);
    // Insert returns false for an id already kept, which stops repeats and loops.
    if (!rec || !keep.Insert(id)) continue;
    if (rec->IsFile()) anyFile = true;
    for (u32 child : ChildList(table, id)) stack.push_back(child);
  }
  if (!anyFile) return false;

  std::shared_ptr<FoundFileTable> copy = CloneFileTable(table);
  if (!copy) return false;
  // In the clone, every record that is not kept is released, and ids from 1 up are checked.
  for (u32 id = 1; id < end; ++id) {
    if (keep.Contains(id) || !GetFileRecordRaw(*copy, id, false)) continue;
    ReleaseFileRecord(*copy->slots.Find(id));
  }
  view = volume;
  view.FileTable = std::move(copy);
  // The pruned clone is relinked so that it stands as its own tree.
  LinkFileTree(view, false);
  return true;
}

void InstallRecycleBinHooks() {
  // The current hooks are fetched and only recycleBinPass is replaced, so the other hooks stay as
  // they were.
  RecordHooks hooks = GetRecordHooks();
  hooks.recycleBinPass = FixRecycleBin;
  SetRecordHooks(std::move(hooks));
  SetExfatWalkHooks({.afterLink = MergeRecycledFolders});
}

}  // namespace solvane
