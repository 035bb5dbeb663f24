// What the NTFS listings of one run share with each other and with the deep
// scan around them: the index-entry list that the scan's index records feed
// and the listings consume, the clusters that hold index records of listed
// volumes, and the MFT extents of listed volumes. A run (one deep scan, one
// command's listing of its volumes) owns one and hands it to every listing;
// the scan's worker and its listings use it at once, so every access holds a
// lock.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"

namespace solvane {

class NtfsWalkState {
 public:
  // ---- The index-entry list: candidates taken from index records.
  void AddIndxItem(FoundFileInfo&& candidate);
  // Copies of the items (their names and extents copied too).
  std::vector<FoundFileInfo> CopyIndxItems() const;
  std::size_t IndxItemCount() const;
  // Drops every item that is one of spent (same id, parent, size and name);
  // items added since spent was copied stay. Returns the number dropped.
  std::size_t DropIndxItems(std::span<const FoundFileInfo> spent);
  void ClearIndxItems();
  // Puts items in place of the whole list (the pairing keeps the matched).
  void ReplaceIndxItems(std::vector<FoundFileInfo> items);
  // Whether the deep scan's file handling is under way; the listings add no
  // index-entry candidates otherwise.
  void SetIndxMatchingActive(bool active) { matching_.store(active); }
  bool IndxMatchingActive() const { return matching_.load(); }

  // ---- Folder names that index entries give: record number -> name (the
  // first one seen), so that files filed by their parent's record number can
  // show the parent's name.
  void NoteIndxFolder(u32 record, std::u16string_view name);
  std::u16string IndxFolderName(u32 record) const;
  void ClearIndxFolders();

  // ---- The clusters that hold index records of listed volumes.
  void NoteIndexClusters(std::span<const u64> lbas);
  bool IsKnownIndexCluster(u64 lba) const;
  std::vector<u64> IndxClusterSnapshot() const;
  void ClearIndxClusters();

  // ---- Extents (absolute LBA, sectors) that hold MFT records of listed
  // volumes.
  void AddKnownMftRun(const FileFrag& run);
  bool InKnownMftRun(u64 lba) const;
  std::vector<FileFrag> KnownMftRuns() const;
  void ClearKnownMftRuns();

 private:
  mutable std::mutex itemLock_;
  std::vector<FoundFileInfo> items_;
  std::atomic<bool> matching_{false};
  mutable std::mutex folderLock_;
  std::map<u32, std::u16string> folders_;
  mutable std::mutex clusterLock_;
  std::set<u64> clusters_;
  mutable std::mutex mftLock_;
  std::vector<FileFrag> mftRuns_;
};

}  // namespace solvane
