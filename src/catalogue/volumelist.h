// The process-wide list of scanned volumes: 1024 slots, each a PartInfo with
// its FoundFileTable, and the three view tables of nodes that point at records
// of the real volumes. A record is addressed from outside by (volume key, id):
// the key is a slot index below the slot count, or 0x10000 | v for view v.
//
// Slots 0-2 hold the folder skeletons of the views, slot 3 the files found by
// signature, the volumes parsed from file systems follow. Listener windows
// (the Qt window, the command line) register to hear about changes.
//
// The list takes no lock around records: a volume is built by one worker and
// published by AddVolume; afterwards only check, filter and content bits
// change. Slots are never moved, and the slot count is published after the
// slot is filled, so a reader never sees a half-copied volume.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/records.h"
#include "storage/partinfo.h"

namespace solvane {

// ---------------------------------------------------------------------------
// Listeners

// Notification codes of the catalogue (key and id travel with each).
enum class CatalogueNotice : u32 {
  kShowFolder = 1224,      // (key, id): show that folder
  kCheckChanged = 1225,    // (key, id): a check state changed
  kScanFinished = 1226,    // (slot of the first scanned volume)
  kPaneSwitched = 1227,    // (pane code)
  kSearchMatched = 1228,   // (last matching slot)
  kVolumeAdded = 1229,     // (slot)
  kCarvedGrew = 1230,      // the carved-file volume grew
  kRenamed = 1231,         // (key, id): a record was renamed
  kContentChecked = 1233,  // (key, id): a content check finished good
};

class CatalogueListener {
 public:
  virtual ~CatalogueListener() = default;
  // Called on the thread that caused the change; a window that must act on
  // its own thread queues it.
  virtual void OnCatalogueNotice(CatalogueNotice notice, u32 key, u32 id) = 0;
};

// ---------------------------------------------------------------------------
// View tables

// One node of a view tree: 16 bytes, so that the three views of a million
// files stay well under 100 MB. Only folder nodes have children; their child
// lists live beside the nodes in the table (ViewTable::Children).
struct VirtualNode {
  u32 id = 0;
  u32 parentId = 0;
  u32 volumeSlot = 0;  // VolumeList slot of the record shown
  u32 recordId = 0;    // its id in that slot
};
static_assert(sizeof(VirtualNode) == 16);

// The child list of one folder node; grows as a record's (AddChildId).
struct ViewChildList {
  u32 childCapacity = 0;
  u32 childCount = 0;
  ChildIdArray childIds;
};

struct ViewTable {
  SegmentedSlots<VirtualNode> nodes;
  // Child lists by parent id: folder ids are few (at most the 23,100 date
  // folders, or the class and type folders), so one vector covers them and
  // a map takes any other parent.
  std::vector<ViewChildList> folderChildren;  // indexed by id below kDenseChildIds
  std::unordered_map<u32, ViewChildList> otherChildren;
  u32 nextId = 0;
  u32 fileTotal = 0;

  static constexpr u32 kDenseChildIds = 25080;

  // The node with id (0 < id < nextId, slot holding that id), or null.
  VirtualNode* GetNode(u32 id) const;
  // The children of node id, in the order they were added (empty for none).
  std::span<const u32> Children(u32 id) const;
  std::span<u32> MutableChildren(u32 id);
  // Appends child to the list of parent; false when memory ran out.
  bool AddChild(u32 parent, u32 child);
  void ClearChildren(u32 id);
  void Clear();
};

// Stores a node (id 0 takes nextId; an older node of that id is replaced) and
// links it under its parent node when that exists. Returns the id, 0 when it
// cannot be stored.
u32 AddViewNode(ViewTable& view, VirtualNode&& node);

// ---------------------------------------------------------------------------
// Keys and constants

inline constexpr u32 kViewKeyBit = 0x10000;
inline constexpr u32 kViewCount = 3;
inline constexpr u32 kMaxVolumeSlots = 1024;
inline constexpr u32 kCarvedSlot = 3;
inline constexpr u32 kFirstRealSlot = 3;
inline constexpr u32 kCarvedFirstFreeId = 233;  // ids below: type and class folders
inline constexpr int kFilterInForce = -1;
inline constexpr int kFilterReset = -2;

constexpr u32 ViewKey(u32 view) { return kViewKeyBit | view; }
constexpr bool IsViewKey(u32 key) { return (key & kViewKeyBit) != 0; }

struct FileTally {
  u32 files = 0;
  u64 bytes = 0;
  bool operator==(const FileTally&) const = default;
};

class VolumeList;

// What the view layer supplies. Unset hooks leave the views empty.
struct ViewHooks {
  // ResetVolumeList: build the skeleton slots 0-2 (through AddVolume) and set
  // up the view tables. Unset: three skeleton volumes holding only roots.
  std::function<void(VolumeList& list)> initViews;
  // AddVolume, for a real volume not of kind 14 while the views are enabled.
  std::function<void(VolumeList& list, u32 slot)> addVolumeToViews;
  // AddVolume: the label that becomes a real volume's root name. Unset: the
  // number, label, mode and file count of the volume.
  std::function<std::u16string(VolumeList& list, u32 slot)> rootLabel;
};

// ---------------------------------------------------------------------------

class VolumeList {
 public:
  VolumeList();
  VolumeList(const VolumeList&) = delete;
  VolumeList& operator=(const VolumeList&) = delete;

  u32 SlotCount() const { return slotCount_.load(std::memory_order_acquire); }
  // The volume in a slot below the slot count, or null.
  PartInfo* Slot(u32 index);
  ViewTable* View(u32 view);

  bool ViewsEnabled() const { return viewsEnabled_; }
  void SetViewsEnabled(bool enabled) { viewsEnabled_ = enabled; }
  int FilterMarker() const { return filterMarker_.load(std::memory_order_relaxed); }
  void SetFilterMarker(int marker) { filterMarker_.store(marker, std::memory_order_relaxed); }
  void SetViewHooks(ViewHooks hooks) { hooks_ = std::move(hooks); }
  // The state cell the views poll while a volume is added to them (adding
  // ends early once it says "stopped"); null: never stopped.
  void SetViewStopFlag(const std::atomic<u32>* flag) { viewStop_.store(flag, std::memory_order_release); }
  const std::atomic<u32>* ViewStopFlag() const { return viewStop_.load(std::memory_order_acquire); }

  // Listeners are held weakly: one that no longer exists is skipped and
  // forgotten.
  void AddListener(const std::shared_ptr<CatalogueListener>& listener);
  void RemoveListener(const CatalogueListener* listener);

  // A record that the user interface may see (for a view key: the record
  // behind the view node); with needChildren, only one that has children.
  FoundFileInfo* GetFileRecord(u32 key, u32 id, bool needChildren);
  // The view node of a view key, or null.
  VirtualNode* GetViewNode(u32 key, u32 id);
  // Ids of the children GetFileRecord accepts, in child-list order, 5 skipped.
  bool ListChildren(u32 key, u32 id, bool needChildren, std::vector<u32>& out);
  bool HasSubfolders(u32 key, u32 id);
  // The ids from the record up to and including the root 5; false when a step
  // is missing or the chain loops.
  bool GetPathIds(u32 key, u32 id, std::vector<u32>& out);

  // Appends a volume (sharing its table); false when all 1024 slots are used.
  bool AddVolume(const PartInfo& volume, bool notify);
  void ResetVolumeList();

  void ToggleCheck(const CatalogueListener* sender, u32 key, u32 id);
  // which 0-2: view which; -1 or -2: every real volume.
  void RecomputeChecks(int which);
  FileTally CountChecked(u32 key, u32 id);
  FileTally CountFiles(u32 key, u32 id);
  std::vector<u32> CheckedVolumes();
  void SetContentState(u32 key, u32 id, u32 state);

  void BroadcastToListeners(const CatalogueListener* sender, CatalogueNotice notice, u32 key, u32 id);
  void OpenFolder(u32 key, u32 id);
  bool RenameFileRecord(u32 key, u32 id, std::u16string_view newName);
  // Names the root of a published volume afresh (its label with the file
  // count it has now): a volume published before its files were in, as the
  // carved files are while scanning, is recounted and relabelled at the end.
  void RelabelRoot(u32 slot);

  // Records refused by the tables of the listed volumes (id space full or no
  // memory), for the front end's warning.
  u64 RefusedRecords() const;

 private:
  struct Item {
    FoundFileInfo* record = nullptr;
    VirtualNode* node = nullptr;  // view keys only
  };
  Item Resolve(u32 key, u32 id, bool needChildren);
  FoundFileInfo* SlotRecord(u32 slot, u32 id);
  u32 IdEnd(u32 key);
  u32 ParentOf(const Item& item) const;
  // Check state a folder gets from its visible children; its own when it has none.
  u32 StateFromChildren(u32 key, u32 id, u32 own);
  void RecomputeTree(u32 key);
  template <class Visit>
  void WalkBelow(u32 key, u32 id, Visit&& visit);
  std::u16string DefaultRootLabel(u32 slot);

  std::unique_ptr<PartInfo[]> slots_;
  std::atomic<u32> slotCount_{0};
  std::array<ViewTable, kViewCount> views_;
  bool viewsEnabled_ = false;
  std::atomic<int> filterMarker_{kFilterReset};
  ViewHooks hooks_;
  std::atomic<const std::atomic<u32>*> viewStop_{nullptr};
  std::mutex listenerLock_;
  std::vector<std::weak_ptr<CatalogueListener>> listeners_;
};

// ---------------------------------------------------------------------------
// Normal and deleted files of a listed file system

// Whether the listings of all modes are split into a volume of normal files
// and one of deleted files (the desktop program's path view); off, only the
// deleted-files mode splits and keeps the deleted files. Off until set.
void SetSplitListings(bool split);
bool SplitListings();

// Which kinds of files a pruning keeps below a folder.
enum class FileState { kNormal, kDeleted, kNone };

// Keeps below folderId only the files of one state and returns whether the
// folder stays: a deleted folder keeps everything below it for kDeleted and
// nothing for kNormal; files that do not stay and folders left empty (the
// root excepted) are released. Folder counts are left to FinishFileTree.
bool PruneByState(PartInfo& volume, u32 folderId, FileState kind);

// Makes copy a deep copy of volume, then prunes volume to its normal files
// (volume mode 1) and the copy to its deleted files (mode 2).
bool SplitByState(PartInfo& volume, PartInfo& copy);

// What is handed on of a listed file system.
enum class ListingPick {
  kWhole,        // the listing as it is
  kSplit,        // the normal files, then the deleted files
  kDeletedOnly,  // the deleted files alone (the deleted-files mode)
};
void PickVolumeListing(ListingPick pick, PartInfo& listed, std::vector<PartInfo>& out);

// A file found by its content whose data starts where a deleted file of a
// deleted-files volume starts is the same file found twice: it leaves the
// carved-file volume (slot 3), which is recounted. Returns the files taken
// out.
u32 DropCarvedCopiesOfDeleted(VolumeList& list);

// The process's list.
VolumeList& GetVolumeList();

// Prepares the volume of files found by signature: kind 14, label the
// language text "FindFile", roots 5 and 4, ids from 233 on free.
void PrepareCarvedVolume(PartInfo& volume);

}  // namespace solvane
