// The LBAs already taken by the FAT walks of this run: every FAT copy loaded
// and every directory cluster read. A directory cluster is never read twice
// (which ends every directory cycle) and a FAT is never taken for a directory.
// One set for the process, emptied when a recovery or a deep scan starts.
#pragma once

#include <mutex>
#include <unordered_set>

#include "base/bytes.h"

namespace solvane {

class VisitedLbaSet {
 public:
  bool Contains(u64 lba) const;
  // True when lba was already present; inserts it when not.
  bool ContainsOrInsert(u64 lba);
  void Insert(u64 lba);
  void Clear();
  std::size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<u64> lbas_;
};

VisitedLbaSet& GetVisitedLbaSet();

}  // namespace solvane
