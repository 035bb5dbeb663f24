/*
 * Stores key-value pairs of UTF-16 text in insertion order behind a reader-writer lock. Insert
 * lower-cases its key, but Find compares the key as given, so callers put keys into TableKey form
 * first. Insert and Find scan the whole list.
 */
#include "config/kvtable.h"

#include <mutex>

namespace solvane {

// Only A to Z change.
std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::u16string TableKey(std::u16string_view key) {
  std::u16string out = LowerAscii(key);
  // "Name" and "Name:" both become "name:". An empty key becomes ":".
  if (out.empty() || out.back() != u':') out += u':';
  return out;
}

// The key is lowered before the lock is taken. A duplicate key replaces its value and keeps its
// position.
void KeyValueTable::Insert(std::u16string_view key, std::u16string value) {
  std::u16string lowered = LowerAscii(key);
  std::unique_lock lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.first == lowered) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(lowered), std::move(value));
}

// Returns a copy of the value, so it stays valid after the lock is released.
std::optional<std::u16string> KeyValueTable::Find(std::u16string_view key) const {
  std::shared_lock lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  return std::nullopt;
}

void KeyValueTable::Clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

std::size_t KeyValueTable::Size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// Copies all pairs under the shared lock.
std::vector<std::pair<std::u16string, std::u16string>> KeyValueTable::Entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

}  // namespace solvane
