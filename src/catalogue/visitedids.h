// A set of ids for walks that must end on a cycle: a short list while the walk
// is short (parent chains are a few steps deep), a hash set beyond.
#pragma once

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"

namespace solvane {

class VisitedIds {
 public:
  // Adds id; false when it was already there.
  bool Insert(u32 id) {
    if (!large_.empty()) return large_.insert(id).second;
    if (std::find(small_.begin(), small_.end(), id) != small_.end()) return false;
    small_.push_back(id);
    if (small_.size() > kSmallLimit) {
      large_.insert(small_.begin(), small_.end());
      small_.clear();
    }
    return true;
  }

 private:
  static constexpr std::size_t kSmallLimit = 32;
  std::vector<u32> small_;
  std::unordered_set<u32> large_;
};

// One bit per id of a table, for walks over whole trees.
class IdBitmap {
 public:
  explicit IdBitmap(u32 idEnd) : bits_(idEnd, false) {}
  // Marks id; false when it was already marked or lies outside the table.
  bool Insert(u32 id) {
    if (id >= bits_.size() || bits_[id]) return false;
    bits_[id] = true;
    return true;
  }
  bool Contains(u32 id) const { return id < bits_.size() && bits_[id]; }

 private:
  std::vector<bool> bits_;
};

}  // namespace solvane
