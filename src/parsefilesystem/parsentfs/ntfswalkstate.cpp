/*
 * Holds four shared collections for a run's NTFS listings, each behind its own mutex, so work on
 * one never waits on another. The index-entry list works as a queue of candidates. The scan adds
 * to it, a listing takes copies with CopyIndxItems, and afterwards DropIndxItems removes only the
 * copies it used, so entries added in between survive. The folder map, cluster set and MFT run
 * list only grow until they are cleared, and they are read by lookups and snapshots.
 */
#include "parsefilesystem/parsentfs/ntfswalkstate.h"

#include <algorithm>

namespace solvane {

namespace {

// Extents and flags are not compared, so two candidates that differ only in those count as the
// same one.
bool SameCandidate(const FoundFileInfo& a, const FoundFileInfo& b) {
  return a.id == b.id && a.parentId == b.parentId && a.size == b.size && a.name.view() == b.name.view();
}

}  // namespace

void NtfsWalkState::AddIndxItem(FoundFileInfo&& candidate) {
  std::lock_guard lock(itemLock_);
  items_.push_back(std::move(candidate));
}

// The copies are made under the lock, so a concurrent AddIndxItem waits until the snapshot is
// finished.
std::vector<FoundFileInfo> NtfsWalkState::CopyIndxItems() const {
  std::lock_guard lock(itemLock_);
  std::vector<FoundFileInfo> copy;
  copy.reserve(items_.size());
  for (const FoundFileInfo& item : items_) {
    FoundFileInfo c;
    // An item that CopyFileRecord rejects is left out of the copy. The id is set afterwards so the
    // copy still matches its stored item under SameCandidate when it is later passed to
    // DropIndxItems.
    if (CopyFileRecord(c, item)) {
      c.id = item.id;
      copy.push_back(std::move(c));
    }
  }
  return copy;
}

std::size_t NtfsWalkState::IndxItemCount() const {
  std::lock_guard lock(itemLock_);
  return items_.size();
}

std::size_t NtfsWalkState::DropIndxItems(std::span<const FoundFileInfo> spent) {
  std::lock_guard lock(itemLock_);
  std::vector<FoundFileInfo> keep;
  // This is O(items × spent). Duplicate stored items matching one spent entry are all dropped. For
  // example, with five items of which two match, keep holds three and the method returns 2.
  for (FoundFileInfo& item : items_) {
    const bool gone =
        std::any_of(spent.begin(), spent.end(), [&](const FoundFileInfo& s) { return SameCandidate(s, item); });
    if (!gone) keep.push_back(std::move(item));
  }
  const std::size_t dropped = items_.size() - keep.size();
  items_ = std::move(keep);
  return dropped;
}

void NtfsWalkState::ClearIndxItems() {
  std::lock_guard lock(itemLock_);
  items_.clear();
}

void NtfsWalkState::ReplaceIndxItems(std::vector<FoundFileInfo> items) {
  std::lock_guard lock(itemLock_);
  items_ = std::move(items);
}

void NtfsWalkState::NoteIndxFolder(u32 record, std::u16string_view name) {
  // Record 0 and empty names are ignored, and emplace keeps the first name seen for a record.
  if (record == 0 || name.empty()) return;
  std::lock_guard lock(folderLock_);
  folders_.emplace(record, std::u16string(name));
}

std::u16string NtfsWalkState::IndxFolderName(u32 record) const {
  std::lock_guard lock(folderLock_);
  auto it = folders_.find(record);
  // An unknown record gives an empty string.
  return it == folders_.end() ? std::u16string() : it->second;
}

void NtfsWalkState::ClearIndxFolders() {
  std::lock_guard lock(folderLock_);
  folders_.clear();
}

void NtfsWalkState::NoteIndexClusters(std::span<const u64> lbas) {
  std::lock_guard lock(clusterLock_);
  clusters_.insert(lbas.begin(), lbas.end());
}

bool NtfsWalkState::IsKnownIndexCluster(u64 lba) const {
  std::lock_guard lock(clusterLock_);
  return clusters_.count(lba) != 0;
}

std::vector<u64> NtfsWalkState::IndxClusterSnapshot() const {
  std::lock_guard lock(clusterLock_);
  return {clusters_.begin(), clusters_.end()};
}

void NtfsWalkState::ClearIndxClusters() {
  std::lock_guard lock(clusterLock_);
  clusters_.clear();
}

void NtfsWalkState::AddKnownMftRun(const FileFrag& run) {
  std::lock_guard lock(mftLock_);
  // The run is only added if no equal run is already listed, so repeated notes leave one copy.
  if (std::find(mftRuns_.begin(), mftRuns_.end(), run) == mftRuns_.end()) mftRuns_.push_back(run);
}

bool NtfsWalkState::InKnownMftRun(u64 lba) const {
  std::lock_guard lock(mftLock_);
  // The subtraction avoids the overflow that startLba + sectorCount could cause. For the run
  // {1000, 8}, 1007 is inside and 1008 is not. A run of zero sectors never matches.
  return std::any_of(mftRuns_.begin(), mftRuns_.end(),
                     [&](const FileFrag& r) { return lba >= r.startLba && lba - r.startLba < r.sectorCount; });
}

std::vector<FileFrag> NtfsWalkState::KnownMftRuns() const {
  std::lock_guard lock(mftLock_);
  return mftRuns_;
}

void NtfsWalkState::ClearKnownMftRuns() {
  std::lock_guard lock(mftLock_);
  mftRuns_.clear();
}

}  // namespace solvane
