// What the FAT and exFAT walks of one listing run remember: the sectors they
// have already taken. A set lives as long as the run that owns it (a command's
// listing of its volumes, one deep scan) and is handed down to every walk.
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

// The walk state of one run.
struct FatWalkState {
  // Every FAT copy loaded and every FAT directory cluster read: a directory
  // cluster is never read twice (which ends every directory cycle) and a FAT
  // is never taken for a directory.
  VisitedLbaSet fatLbas;
  // The exFAT directory clusters already listed.
  VisitedLbaSet exfatDirLbas;
};

}  // namespace solvane
