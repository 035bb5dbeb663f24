// The classified views of the found files (by file type, by creation date,
// by modification date), the rule that decides which found files are kept
// when a volume's tree is finished, the texts of roots and items, and the
// sorting of the file list.
//
// A view is a tree of VirtualNodes in one of the VolumeList's view tables.
// Its folders (classes and types; years, months and days) are records of the
// skeleton volumes in slots 0-2, and a folder node has the id of its skeleton
// record; a file node takes the next free id and points to the file's record
// in its real volume.
#pragma once

#include <string>
#include <vector>

#include "catalogue/records.h"
#include "catalogue/sortorder.h"
#include "catalogue/volumelist.h"
// clang-format off
#include "base/scaninfo.h"
// clang-format on

namespace solvane {

inline constexpr u32 kViewByType = 0;
inline constexpr u32 kViewByCreated = 1;
inline constexpr u32 kViewByModified = 2;

// First free node id of the type view (ids below: class and type folders)
// and of the date views (ids below: years, months and days).
inline constexpr u32 kTypeViewFirstFreeId = 233;
inline constexpr u32 kDateViewFirstFreeId = 25080;
inline constexpr u32 kFirstYearId = 1980;
inline constexpr u32 kLastYearId = 2039;
inline constexpr u32 kFirstMonthId = 2040;
inline constexpr u32 kFirstDayId = 2760;
inline constexpr u32 kLastDayId = 25079;

// ---------------------------------------------------------------------------
// Process-wide switches read by the views and the keep rule

// Whether the views may be built for the coming scan (cleared for very large
// objects on machines short of memory). 1 until set.
void SetClassifyAllowed(bool allowed);
bool ClassifyAllowed();
// The permission for a scan of an object of objectSectors: refused for the
// camera-video mode, and for large objects when little memory is available
// (availableMiB; unknown memory never refuses): at most 500 MiB free and
// 520 GiB or more, at most 1000 MiB free and 1200 GiB or more, or 2300 GiB
// or more whatever is free.
bool ClassifyPermission(u64 objectSectors, bool videoMode, const u64* availableMiB);
// The video format chosen for the camera-video mode: 0 none, 1 mp4, 2 mov,
// 3 mts. 0 until set.
void SetVideoSubMode(int format);
int VideoSubMode();

// Whether a finished volume keeps a file: always with "ShowAllFile" on;
// otherwise video files only in the video-only variants (edition key 5 or 6
// modulo 100) and while a video format is chosen, every file elsewhere.
bool KeepFoundFile(const FoundFileInfo& file);

// Installs the keep rule in the record hooks (the other hooks stay) and the
// views in the process's volume list; its next reset builds the skeletons.
void InstallCatalogueViews();

// The view hooks of a volume list (InitViews, AddVolumeToViews).
ViewHooks MakeViewHooks();

// ---------------------------------------------------------------------------
// Building

// Builds the skeleton slots 0-2 of a freshly reset list and, when the views
// are enabled ("ClassifyFile" on and ClassifyAllowed) or force is given, the
// date skeletons and the three view tables.
void InitViews(VolumeList& list, bool force = false);

// Adds the files of the real volume in slot to the three views and recounts
// each view's root. Not for the carved-file volume. Every 1879 ids it posts a
// progress snapshot (phase 10) to progress when given, and ends early, with
// the views holding the files added so far, once stop says "stopped".
void AddVolumeToViews(VolumeList& list, u32 slot, const std::atomic<u32>* stop = nullptr,
                      ScanInfoMailbox* progress = nullptr);

// The progress snapshot of AddVolumeToViews: phase 10, then the id reached
// (u32) and the table's id end (u32).
inline constexpr u32 kPhaseViews = 10;
inline constexpr u32 kViewsProgressStep = 1879;
struct ViewsProgress {
  u32 total = 0;
  u32 current = 0;
};
ScanInfo ViewsSnapshot(const ViewsProgress& progress);
ViewsProgress ReadViewsSnapshot(const ScanInfo& info);

// The type folder a file of typeId goes under (Word, Excel and PowerPoint
// formats share their group's folder).
u32 MergedViewType(u32 typeId);
// The day folder id of a date; 0 when the date has no folder (unknown, out of
// 1980-2039, or month or day out of range).
u32 DayFolderId(PackedTime time);

// Creates the folder node of a type and of its class when missing; false when
// the catalogue has no such type.
bool EnsureTypeFolder(ViewTable& view, u32 typeId);
// Creates the year, month and day folder nodes of a day id when missing,
// pointing into skeleton slot skeletonSlot.
bool EnsureDayFolder(ViewTable& view, u32 skeletonSlot, u32 dayId);

// Recounts a view subtree into the folder records behind its nodes.
FileTally CountViewTree(VolumeList& list, u32 view, u32 nodeId);

// ---------------------------------------------------------------------------
// Texts

// The label of a view's root ("00  By type     (12 files)") or a real
// volume's root.
std::u16string BuildRootLabel(VolumeList& list, u32 key);
// A folder: "Name     (N files)"; a file: its name.
std::u16string ItemText(const FoundFileInfo& record);
// The size column: "%7d KB", sizes below 1 KB as "      1 KB".
std::string SizeColumnText(u64 bytes);

// ---------------------------------------------------------------------------
// The file list's order

// Sorts ids of items of key. Name: folders first, names without regard to the
// case of ASCII letters. Size and times ascending by value. Equal keys keep
// their order. Descending reverses the order.
void SortFileList(VolumeList& list, u32 key, std::vector<u32>& ids, SortColumn column, bool ascending);

// Long sorts are announced: from this many items on, the text of
// "WaitSortMinute" (with the items / 10000) comes before the sort and that of
// "SortOK" after it.
inline constexpr std::size_t kSortNoticeItems = 110000;
// The minutes the announcement names (items / 10000); 0, no announcement,
// below kSortNoticeItems.
u32 SortWaitMinutes(std::size_t items);
// The announcement before sorting items; empty below kSortNoticeItems.
std::u16string SortWaitNotice(std::size_t items);

// Which way the next click on a column sorts: descending after an ascending
// sort of the same column, else ascending.
class FileListOrder {
 public:
  bool Click(SortColumn column);
  SortColumn column() const { return column_; }
  bool ascending() const { return ascending_; }

 private:
  SortColumn column_ = SortColumn::kNone;
  bool ascending_ = true;
};

}  // namespace solvane
