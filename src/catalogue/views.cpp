/*
 * Builds and fills the three classified views and supplies the catalogue's texts and the file
 * list's sorting. InitViews puts the type skeleton and two date skeletons into the first three
 * slots of a freshly reset VolumeList and seeds one view table for each. AddVolumeToViews then
 * walks a real volume's records and hangs a file node under the matching type folder and day
 * folders, creating folder nodes on demand whose ids equal their skeleton records' ids.
 * CountViewTree afterwards writes file counts and byte totals back into those skeleton folder
 * records, which ItemText and BuildRootLabel show. Two process-wide atomics, the classify
 * permission and the video sub-mode, decide whether views are built and which files are kept.
 */
#include "catalogue/views.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/scanstate.h"
#include "base/text.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"

namespace solvane {

namespace {

// Both switches are read and written with relaxed order: each call sees a whole value, but no
// other data is ordered by it.
std::atomic<bool> gClassifyAllowed{true};
std::atomic<int> gVideoSubMode{0};

// Formats one unsigned value into a 32-byte buffer, which snprintf truncates if the output is
// longer, and widens the result to UTF-16 for the label texts.
std::u16string Formatted(const char* format, u32 value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return ToUtf16(text);
}

// Adds an in-use folder record with the given id and parent to a skeleton volume. Folder nodes
// point at these records, and CountViewTree stores their totals in them.
void AddSkeletonFolder(PartInfo& volume, u32 id, u32 parent, std::u16string_view name) {
  FoundFileInfo folder;
  folder.id = id;
  folder.parentId = parent;
  folder.flags = kFlagInUse | kFlagFolder;
  folder.name = RecordName(name);
  AddFileRecord(volume, std::move(folder), false);
}

// Class folders go under the root at their class id, and type folders go under their class at
// their type id. Entries with a zero class id or type id are skipped, so the type view's folder
// node ids can match these record ids directly.
PartInfo TypeSkeleton() {
  PartInfo volume;
  volume.FsKind = FileSystemKind::kViewTable;
  CreateRootRecords(volume);
  for (const FileTypeClass& fileClass : CopyFileClasses(false)) {
    if (fileClass.id == 0) continue;
    AddSkeletonFolder(volume, fileClass.id, kRootId, fileClass.name);
  }
  for (const FileTypeInfo& type : CopyFileTypes(false)) {
    if (type.classId == 0 || type.typeId == 0) continue;
    AddSkeletonFolder(volume, type.typeId, type.classId, type.description);
  }
  return volume;
}

// Without dates only the root records exist. With dates, every year gets 12 month folders and
// every month gets 31 day folders, so ids follow fixed strides. For example, year 1981, month 3,
// day 5 gives month id 2040 + 12 + 2 = 2054 and day id 2760 + 31 * 14 + 4 = 3198. DayFolderId and
// EnsureDayFolder use the same arithmetic.
PartInfo DateSkeleton(bool withDates) {
  PartInfo volume;
  volume.FsKind = FileSystemKind::kViewTable;
  CreateRootRecords(volume);
  if (!withDates) return volume;
  const std::u16string year = GetLangText("Year");
  const std::u16string month = GetLangText("Month");
  const std::u16string day = GetLangText("Day");
  for (u32 y = 0; y <= kLastYearId - kFirstYearId; ++y) {
    AddSkeletonFolder(volume, kFirstYearId + y, kRootId, Formatted("%u ", kFirstYearId + y) + year);
    for (u32 m = 0; m < 12; ++m) {
      const u32 monthId = kFirstMonthId + 12 * y + m;
      AddSkeletonFolder(volume, monthId, kFirstYearId + y, Formatted("%02u ", m + 1) + month);
      for (u32 d = 0; d < 31; ++d) {
        AddSkeletonFolder(volume, kFirstDayId + 31 * (12 * y + m) + d, monthId, Formatted("%02u ", d + 1) + day);
      }
    }
  }
  return volume;
}

// The root node points at the root record of the skeleton slot, and its parent is itself, which
// AddViewNode does not link as a child. File nodes take nextId, so raising it to firstFree gives
// them ids above every folder id and the two never collide.
void InitViewTable(ViewTable& view, u32 skeletonSlot, u32 firstFree) {
  view.Clear();
  VirtualNode root;
  root.id = kRootId;
  root.parentId = kRootId;
  root.volumeSlot = skeletonSlot;
  root.recordId = kRootId;
  AddViewNode(view, std::move(root));
  if (firstFree == kDateViewFirstFreeId) {
    // The folder ids are all below the first free one: their segments at once.
    view.nodes.FindOrCreate(1);
    view.nodes.FindOrCreate(kFirstMonthId);
    view.nodes.FindOrCreate(kLastDayId);
  }
  view.nextId = std::max(view.nextId, firstFree);
}

// Returns the new node's id, or 0 when AddViewNode refuses it.
u32 AddFolderNode(ViewTable& view, u32 id, u32 parent, u32 skeletonSlot) {
  VirtualNode node;
  node.id = id;
  node.parentId = parent;
  node.volumeSlot = skeletonSlot;
  node.recordId = id;
  return AddViewNode(view, std::move(node));
}

// Folder ids grow with the date, so sorting a parent's child ids ascending lists years, months and
// days in calendar order, whatever order the files created them in.
void SortChildren(ViewTable& view, u32 id) {
  if (view.GetNode(id)) {
    const std::span<u32> children = view.MutableChildren(id);
    std::sort(children.begin(), children.end());
  }
}

// Id 0 lets AddViewNode give the node the view's next free id. recordId indexes the file's record
// in the real volume held in slot.
void AddFileNode(ViewTable& view, u32 parent, u32 slot, u32 recordId) {
  VirtualNode node;
  node.parentId = parent;
  node.volumeSlot = slot;
  node.recordId = recordId;
  AddViewNode(view, std::move(node));
}

}  // namespace

// ---------------------------------------------------------------------------

void SetClassifyAllowed(bool allowed) { gClassifyAllowed.store(allowed, std::memory_order_relaxed); }
bool ClassifyAllowed() { return gClassifyAllowed.load(std::memory_order_relaxed); }

// Video mode refuses before memory is looked at, and a null availableMiB allows every size.
// Shifting by 21 divides the sector count by 2,097,152, which is whole GiB for 512-byte sectors.
// For example, 1,090,519,040 sectors give 520, which is refused when 500 MiB or less are free.
bool ClassifyPermission(u64 objectSectors, bool videoMode, const u64* availableMiB) {
  if (videoMode) return false;
  if (!availableMiB) return true;
  const u64 available = *availableMiB;
  const u64 gib = objectSectors >> 21;
  if (available <= 500 && gib >= 520) return false;
  if (available <= 1000 && gib >= 1200) return false;
  return gib < 2300;
}
void SetVideoSubMode(int format) { gVideoSubMode.store(format, std::memory_order_relaxed); }
int VideoSubMode() { return gVideoSubMode.load(std::memory_order_relaxed); }

// Keeps every file when "ShowAllFile" is on, or when the edition number modulo 100 is neither 5
// nor 6 and no video format is chosen. In edition 5 or 6, or while a video format is chosen, only
// files whose type IsVideoType accepts are kept.
bool KeepFoundFile(const FoundFileInfo& file) {
  if (IsSoftCfgOn("ShowAllFile")) return true;
  const int edition = GetEditionNumber() % 100;
  if (edition != 5 && edition != 6 && VideoSubMode() == 0) return true;
  return IsVideoType(file.typeId);
}

// addVolumeToViews passes the list's own stop flag and the global scan-info mailbox, so a volume
// the list adds reports progress and can be stopped.
ViewHooks MakeViewHooks() {
  ViewHooks hooks;
  hooks.initViews = [](VolumeList& list) { InitViews(list); };
  hooks.addVolumeToViews = [](VolumeList& list, u32 slot) {
    AddVolumeToViews(list, slot, list.ViewStopFlag(), &GlobalScanInfo());
  };
  return hooks;
}

// Works on a copy of the current record hooks, so only keepFile changes.
void InstallCatalogueViews() {
  RecordHooks hooks = GetRecordHooks();
  hooks.keepFile = [](const FoundFileInfo& file) { return KeepFoundFile(file); };
  SetRecordHooks(std::move(hooks));
  GetVolumeList().SetViewHooks(MakeViewHooks());
}

// ---------------------------------------------------------------------------
// Building

void InitViews(VolumeList& list, bool force) {
  // force bypasses both the "ClassifyFile" setting and ClassifyAllowed.
  const bool enabled = force || (IsSoftCfgOn("ClassifyFile") && ClassifyAllowed());
  // Called on a list reset to no slots; a second call adds nothing.
  if (list.SlotCount() != 0) return;
  // Slots are taken in order from 0, so the type skeleton lands in slot kViewByType and the date
  // skeletons in kViewByCreated and kViewByModified. Each view's folder nodes use the view index
  // as their skeleton slot. The date skeletons hold no dates when the views are disabled.
  list.AddVolume(TypeSkeleton(), false);
  list.AddVolume(DateSkeleton(enabled), false);
  list.AddVolume(DateSkeleton(enabled), false);
  // This is set before the tables exist; AddVolume checks it before calling the views hook.
  list.SetViewsEnabled(enabled);
  // With views disabled the tables stay cleared, so the root check in AddVolumeToViews turns it
  // into a no-op.
  if (!enabled) return;
  InitViewTable(*list.View(kViewByType), kViewByType, kTypeViewFirstFreeId);
  InitViewTable(*list.View(kViewByCreated), kViewByCreated, kDateViewFirstFreeId);
  InitViewTable(*list.View(kViewByModified), kViewByModified, kDateViewFirstFreeId);
}

// The older and newer Word, Excel and PowerPoint formats each map to one group type. The group
// type must itself be in the catalogue for EnsureTypeFolder to create its folder.
u32 MergedViewType(u32 typeId) {
  switch (typeId) {
    case ftype::kDoc:
    case ftype::kDocx: return kWordGroupType;
    case ftype::kXlsx:
    case ftype::kXls: return kExcelGroupType;
    case ftype::kPptx:
    case ftype::kPpt: return kPptGroupType;
    default: return typeId;
  }
}

// Returns 0 for an unset time and for a date outside 1980 to 2039 or with an impossible month or
// day. For example, 5 March 1981 gives months = 12 + 2 = 14 and id 2760 + 434 + 4 = 3198.
u32 DayFolderId(PackedTime time) {
  if (time == 0) return 0;
  const CalendarTime when = UnpackTime(time);
  if (when.year < static_cast<int>(kFirstYearId) || when.year > static_cast<int>(kLastYearId)) return 0;
  if (when.month < 1 || when.month > 12 || when.day < 1 || when.day > 31) return 0;
  const u32 months = 12 * static_cast<u32>(when.year - kFirstYearId) + static_cast<u32>(when.month - 1);
  return kFirstDayId + 31 * months + static_cast<u32>(when.day - 1);
}

// An existing node is reused. The lookup must return exactly the type asked for, with a nonzero
// class; otherwise nothing is created and the file stays out of the type view. The class folder is
// created under the root first, so the type folder's parent link can find it.
bool EnsureTypeFolder(ViewTable& view, u32 typeId) {
  if (view.GetNode(typeId)) return true;
  const FileTypeInfo* type = FileTypeById(typeId);
  if (!type || type->classId == 0 || type->typeId != typeId) return false;
  const u32 classId = type->classId;
  if (!view.GetNode(classId) && AddFolderNode(view, classId, kRootId, kViewByType) == 0) return false;
  return AddFolderNode(view, typeId, classId, kViewByType) != 0;
}

// Reverses DayFolderId's arithmetic: day id 3198 gives months = 438 / 31 = 14, year 1980 + 1 =
// 1981 and month id 2040 + 14 = 2054. Parents are created before children so AddViewNode can link
// each node to its parent. Each parent's children are re-sorted after an insertion to keep
// calendar order.
bool EnsureDayFolder(ViewTable& view, u32 skeletonSlot, u32 dayId) {
  if (dayId < kFirstDayId || dayId > kLastDayId) return false;
  if (view.GetNode(dayId)) return true;
  const u32 months = (dayId - kFirstDayId) / 31;
  const u32 year = kFirstYearId + months / 12;
  const u32 month = kFirstMonthId + months;
  if (!view.GetNode(year)) {
    if (AddFolderNode(view, year, kRootId, skeletonSlot) == 0) return false;
    SortChildren(view, kRootId);
  }
  if (!view.GetNode(month)) {
    if (AddFolderNode(view, month, year, skeletonSlot) == 0) return false;
    SortChildren(view, year);
  }
  if (AddFolderNode(view, dayId, month, skeletonSlot) == 0) return false;
  SortChildren(view, month);
  return true;
}

// Slots without a file table are skipped, and so is the carved volume. Each id from kLostFolderId
// up to the table's id end is looked at once.
void AddVolumeToViews(VolumeList& list, u32 slot, const std::atomic<u32>* stop, ScanInfoMailbox* progress) {
  const PartInfo* volume = list.Slot(slot);
  if (!volume || !volume->FileTable || volume->FsKind == FileSystemKind::kCarved) return;
  const FoundFileTable& table = *volume->FileTable;
  ViewTable& byType = *list.View(kViewByType);
  ViewTable& byCreated = *list.View(kViewByCreated);
  ViewTable& byModified = *list.View(kViewByModified);
  if (!byType.GetNode(kRootId)) return;  // views not set up
  for (u32 id = kLostFolderId; id < table.nextId; ++id) {
    // The stop flag and the progress post are handled only at the first id and every
    // kViewsProgressStep ids. A stop request therefore takes effect within one step of ids.
    if (id == kLostFolderId || id % kViewsProgressStep == 0) {
      if (stop && StopRequested(*stop)) break;
      if (progress) progress->Post(ViewsSnapshot({table.nextId, id}));  // dropped while one is unread
    }
    const FoundFileInfo* record = GetFileRecordRaw(table, id, false);
    // Only file records get nodes; the real volume's own folders have no place in the views.
    if (!record || !record->IsFile()) continue;
    // Types outside the file-type range get no type folder, but the file can still appear in the
    // date views.
    if (record->typeId >= kFirstFileType && record->typeId <= kLastFileType) {
      const u32 type = MergedViewType(record->typeId);
      if (EnsureTypeFolder(byType, type)) AddFileNode(byType, type, slot, id);
    }
    // The creation date and the modification date each place the file on their own. A file without
    // a valid date is missing only from that view.
    if (const u32 day = DayFolderId(record->createTime); day && EnsureDayFolder(byCreated, kViewByCreated, day)) {
      AddFileNode(byCreated, day, slot, id);
    }
    if (const u32 day = DayFolderId(record->modifyTime); day && EnsureDayFolder(byModified, kViewByModified, day)) {
      AddFileNode(byModified, day, slot, id);
    }
  }
  // Totals are recounted over each whole view, not just the files added here. The result becomes
  // the view's fileTotal, shown in its root label.
  for (u32 view = 0; view < kViewCount; ++view) {
    list.View(view)->fileTotal = CountViewTree(list, view, kRootId).files;
  }
}

// Stores current at byte 0 and total at byte 4 of the fields.
ScanInfo ViewsSnapshot(const ViewsProgress& p) {
  ScanInfo info;
  info.SetPhase(kPhaseViews);
  PutU32(info.MutableFields(), 0, p.current);
  PutU32(info.MutableFields(), 4, p.total);
  return info;
}

// Returns total from byte 4 and current from byte 0, matching the order of ViewsProgress's members
// and the offsets ViewsSnapshot writes.
ViewsProgress ReadViewsSnapshot(const ScanInfo& info) {
  const ByteView fields = info.Fields();
  return {fields.U32(4), fields.U32(0)};
}

// Recursively sums the file nodes under nodeId. A node with at least one counted child is a
// folder, and its record (the skeleton folder record) receives the file count and byte total. A
// node without counted children counts as one file of its record's size; the root and nodes whose
// record is gone count nothing. Skipping the root id and the node itself keeps self-links from
// recursing.
FileTally CountViewTree(VolumeList& list, u32 view, u32 nodeId) {
  ViewTable* table = list.View(view);
  const VirtualNode* node = table ? table->GetNode(nodeId) : nullptr;
  if (!node) return {};
  const PartInfo* volume = list.Slot(node->volumeSlot);
  FoundFileInfo* record = volume ? GetFileRecordRaw(*volume, node->recordId, false) : nullptr;
  FileTally sum;
  bool counted = false;
  // Folder nodes are at most four deep (root, year, month, day); file nodes
  // have no children.
  for (const u32 child : table->Children(nodeId)) {
    if (child == kRootId || child == nodeId) continue;
    if (!table->GetNode(child)) continue;
    const FileTally part = CountViewTree(list, view, child);
    sum.files += part.files;
    sum.bytes += part.bytes;
    counted = true;
  }
  if (counted) {
    if (record) {
      record->fileCount = sum.files;
      record->size = sum.bytes;
    }
    return sum;
  }
  if (nodeId == kRootId || !record) return {};
  return {1, record->size};
}

// ---------------------------------------------------------------------------
// Texts

std::u16string BuildRootLabel(VolumeList& list, u32 key) {
  // For a view key, the low 16 bits are the view index, which also picks the text key. For
  // example, view 1 with 12 files reads "01  " plus the created-time text, then "     (12", the
  // files text and ")".
  if (IsViewKey(key)) {
    const u32 view = key & 0xFFFF;
    const ViewTable* table = list.View(view);
    if (!table) return {};
    static constexpr const char* kKeys[] = {"SortByFileType", "SortByCreateTime", "SortByFixTime"};
    std::u16string label = Formatted("%02u  ", view) + GetLangText(kKeys[view]);
    label += Formatted("     (%u", table->fileTotal) + GetLangText("Files") + u")";
    return label;
  }
  // A real volume's root carries its label from the moment it was added.
  const FoundFileInfo* root = list.GetFileRecord(key, kRootId, false);
  return root ? std::u16string(root->name.view()) : std::u16string();
}

// Folders show the fileCount stored in their record; for view folders, CountViewTree writes it.
std::u16string ItemText(const FoundFileInfo& record) {
  if (record.IsFile()) return std::u16string(record.name.view());
  return std::u16string(record.name.view()) + Formatted("     (%u ", record.fileCount) + GetLangText("Files") + u")";
}

// Rounds to whole KB, rounding up when the remainder is 500 or more: 1523 bytes show 1 KB and 1524
// bytes show 2 KB. Any nonzero size under 1024 shows 1 KB, and zero shows 0 KB. The number is
// right-aligned in seven columns.
std::string SizeColumnText(u64 bytes) {
  if (bytes == 0) return "      0 KB";
  if (bytes < 1024) return "      1 KB";
  u64 kb = bytes / 1024;
  if (bytes % 1024 >= 500) ++kb;
  char text[40];
  std::snprintf(text, sizeof text, "%7llu KB", static_cast<unsigned long long>(kb));
  return text;
}

// ---------------------------------------------------------------------------
// Sorting

int CompareNames(std::u16string_view a, std::u16string_view b) {
  // Only A to Z are folded, by adding 32 to their code unit; every other code unit, non-ASCII
  // capitals included, compares by raw value. When one name is a prefix of the other, the shorter
  // sorts first, so "ab" comes before "ABC", while "abc" equals "ABC".
  const auto fold = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = fold(a[i]);
    const char16_t y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Name and type put folders before files; size and the two times compare raw values with no folder
// rule. kNone, like any value no case handles, returns false, so all items count as equal.
bool RecordLess(const FoundFileInfo& a, const FoundFileInfo& b, SortColumn column) {
  switch (column) {
    case SortColumn::kName:
      if (a.IsFolder() != b.IsFolder()) return a.IsFolder();
      return CompareNames(a.name.view(), b.name.view()) < 0;
    case SortColumn::kType:
      if (a.IsFolder() != b.IsFolder()) return a.IsFolder();
      if (a.typeId != b.typeId) return a.typeId < b.typeId;
      return CompareNames(a.name.view(), b.name.view()) < 0;
    case SortColumn::kSize: return a.size < b.size;
    case SortColumn::kCreated: return a.createTime < b.createTime;
    case SortColumn::kModified: return a.modifyTime < b.modifyTime;
    case SortColumn::kNone: break;
  }
  return false;
}

// kNone leaves ids untouched. Each record is looked up once before sorting, so the comparator does
// no catalogue lookups.
void SortFileList(VolumeList& list, u32 key, std::vector<u32>& ids, SortColumn column, bool ascending) {
  if (column == SortColumn::kNone) return;
  struct Item {
    u32 id;
    const FoundFileInfo* record;
  };
  std::vector<Item> items;
  items.reserve(ids.size());
  for (const u32 id : ids) items.push_back({id, list.GetFileRecord(key, id, false)});
  // Items whose record went away sort last in either direction.
  const auto less = [&](const Item& x, const Item& y) {
    if (!x.record || !y.record) return x.record && !y.record;
    // Descending swaps the operands instead of negating the result, so equal keys still compare as
    // not-less and keep their incoming order in both directions.
    return ascending ? RecordLess(*x.record, *y.record, column) : RecordLess(*y.record, *x.record, column);
  };
  // The stable sort keeps the incoming order for equal keys, so sorting by one column after
  // another keeps the earlier order within ties.
  std::stable_sort(items.begin(), items.end(), less);
  for (std::size_t i = 0; i < items.size(); ++i) ids[i] = items[i].id;
}

// Returns 0 below kSortNoticeItems; from there on, one minute per 10000 items, truncated, so
// 110000 items give 11 and 125000 give 12. The clamp keeps huge counts inside u32.
u32 SortWaitMinutes(std::size_t items) {
  return items < kSortNoticeItems ? 0 : static_cast<u32>(std::min<std::size_t>(items / 10000, 0xFFFFFFFFu));
}

std::u16string SortWaitNotice(std::size_t items) {
  const u32 minutes = SortWaitMinutes(items);
  return minutes == 0 ? std::u16string() : FormatLangText("WaitSortMinute", minutes);
}

// Sorts descending only when the same column is clicked again right after an ascending sort; a new
// column or a third click sorts ascending. Starting from kNone, clicking Name gives true, then
// false, then true.
bool FileListOrder::Click(SortColumn column) {
  ascending_ = !(column == column_ && ascending_);
  column_ = column;
  return ascending_;
}

}  // namespace solvane
