// The key-value table behind "Base.dat", the variant configuration and the
// language texts: an ordered list of (key, value) pairs of wide texts. Keys
// are stored lower-cased (ASCII letters) and end with ":"; inserting a key
// that is present replaces its value in place, a new key is appended, and
// lookup compares the lower-cased key exactly.
//
// The tables are filled at start; the variant table takes a few more values
// from the online refresh while other threads read it, so every access goes
// through a reader-writer lock and lookups return copies.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane {

// ASCII letters lower-cased; every other unit unchanged.
std::u16string LowerAscii(std::u16string_view text);
// The form keys take in a table: ":" appended unless present, lower-cased.
std::u16string TableKey(std::u16string_view key);

class KeyValueTable {
 public:
  // Stores value under key, lower-casing the key (which the caller gives
  // with its ":").
  void Insert(std::u16string_view key, std::u16string value);
  // The value of a key given in table form (see TableKey), or nothing.
  std::optional<std::u16string> Find(std::u16string_view key) const;
  void Clear();
  std::size_t Size() const;
  // A copy of every pair in order.
  std::vector<std::pair<std::u16string, std::u16string>> Entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

}  // namespace solvane
