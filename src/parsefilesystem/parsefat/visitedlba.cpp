/*
 * Every operation holds the set's mutex for its whole body, so walks on several threads can share
 * one set.
 */
#include "parsefilesystem/parsefat/visitedlba.h"

namespace solvane {

bool VisitedLbaSet::Contains(u64 lba) const {
  std::lock_guard guard(lock_);
  return lbas_.contains(lba);
}

bool VisitedLbaSet::ContainsOrInsert(u64 lba) {
  std::lock_guard guard(lock_);
  // Test and insert happen under one lock, so of callers racing on one LBA exactly one gets false.
  return !lbas_.insert(lba).second;
}

void VisitedLbaSet::Insert(u64 lba) {
  std::lock_guard guard(lock_);
  lbas_.insert(lba);
}

void VisitedLbaSet::Clear() {
  std::lock_guard guard(lock_);
  lbas_.clear();
}

std::size_t VisitedLbaSet::Size() const {
  std::lock_guard guard(lock_);
  return lbas_.size();
}

}  // namespace solvane
