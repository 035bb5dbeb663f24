#include "catalogue/filefilter.h"

#include <ctime>

#include "catalogue/volumelist.h"

namespace solvane {

namespace {

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool ContainsFolded(std::u16string_view text, std::u16string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && FoldAscii(text[at + i]) == FoldAscii(word[i])) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// One bracket expression at pattern[p] ('[' already seen at p - 1); sets
// matched and returns the index after ']', or npos when the bracket is open.
std::size_t MatchBracket(std::u16string_view pattern, std::size_t p, char16_t c, bool& matched) {
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == u'!' || pattern[p] == u'^')) {
    negate = true;
    ++p;
  }
  bool any = false;
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != u']')) {
    first = false;
    char16_t lo = FoldAscii(pattern[p]);
    char16_t hi = lo;
    if (p + 2 < pattern.size() && pattern[p + 1] == u'-' && pattern[p + 2] != u']') {
      hi = FoldAscii(pattern[p + 2]);
      p += 2;
    }
    if (c >= lo && c <= hi) any = true;
    ++p;
  }
  if (p >= pattern.size()) return std::u16string_view::npos;
  matched = any != negate;
  return p + 1;
}

}  // namespace

FileFilter DefaultFileFilter() {
  FileFilter filter;
  filter.minSizeKb = 0;
  filter.maxSizeKb = kFilterMaxSizeKb;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const PackedTime today = MakePackedTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 23, 59, 59);
  for (PackedTimeRange* range : {&filter.created, &filter.modified, &filter.accessed})
    *range = {kFilterEarliest, today};
  return filter;
}

void ParseFilterKeywords(FileFilter& filter) {
  filter.keywords.clear();
  std::u16string text = filter.keywordText;
  for (char16_t& c : text) {
    if (c == u'*' || c == u';' || c == u'?') c = u' ';
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(u' ', at);
    const std::size_t end = space == std::u16string::npos ? text.size() : space;
    if (end > at) filter.keywords.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

bool NameMatchesPattern(std::u16string_view name, std::u16string_view pattern) {
  // Iterative matching with one backtrack point for the last '*'.
  std::size_t n = 0, p = 0;
  std::size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    bool step = false;
    std::size_t nextP = p + 1;
    if (p < pattern.size()) {
      const char16_t pc = pattern[p];
      if (pc == u'*') {
        starP = p++;
        starN = n;
        continue;
      }
      if (pc == u'?') {
        step = true;
      } else if (pc == u'[') {
        bool matched = false;
        const std::size_t after = MatchBracket(pattern, p + 1, FoldAscii(name[n]), matched);
        if (after == std::u16string_view::npos) {
          step = name[n] == u'[';  // an open bracket stands for itself
        } else {
          step = matched;
          nextP = after;
        }
      } else {
        step = FoldAscii(pc) == FoldAscii(name[n]);
      }
    }
    if (step) {
      p = nextP;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool FileMatchesFilter(const FileFilter& filter, const FoundFileInfo& record) {
  if (!record.IsFile()) return false;
  const u64 kb = record.size / 1024;
  if (kb < filter.minSizeKb || kb > filter.maxSizeKb) return false;
  const std::u16string_view name = record.name.view();
  for (const std::u16string& keyword : filter.keywords) {
    if (!ContainsFolded(name, keyword)) return false;
  }
  if (!filter.namePatterns.empty()) {
    bool any = false;
    for (const std::u16string& pattern : filter.namePatterns) any = any || NameMatchesPattern(name, pattern);
    if (!any) return false;
  }
  // A file of unknown creation time passes both ranges.
  if (record.createTime != 0) {
    if (!filter.created.Contains(record.createTime) || !filter.modified.Contains(record.modifyTime)) return false;
  }
  return true;
}

void MatchFilter(const FileFilter& filter, FoundFileInfo& record) {
  record.flags = static_cast<u16>(record.flags & ~kFlagFilterMatch);
  if (FileMatchesFilter(filter, record)) record.flags = static_cast<u16>(record.flags | kFlagFilterMatch);
}

bool ApplyFilter(VolumeList& list, const FileFilter& filter) {
  bool rootMatched = false;
  const u32 count = list.SlotCount();
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) {
    PartInfo* volume = list.Slot(slot);
    if (!volume || !volume->FileTable) continue;
    FoundFileTable& table = *volume->FileTable;
    for (u32 id = 1; id < table.nextId; ++id) {
      if (FoundFileInfo* record = GetFileRecordRaw(table, id, false)) MatchFilter(filter, *record);
    }
    // Folders above a matching file match; the walk stops at a folder already
    // marked, so every folder is marked once and a parent loop ends.
    for (u32 id = 1; id < table.nextId; ++id) {
      const FoundFileInfo* record = GetFileRecordRaw(table, id, false);
      if (!record || !record->IsFile() || (record->flags & kFlagFilterMatch) == 0) continue;
      u32 parent = record->parentId;
      while (FoundFileInfo* folder = GetFileRecordRaw(table, parent, false)) {
        if (!folder->IsFolder() || (folder->flags & kFlagFilterMatch) != 0) break;
        folder->flags = static_cast<u16>(folder->flags | kFlagFilterMatch);
        if (parent == kRootId) break;
        parent = folder->parentId;
      }
    }
    const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
    if (root && (root->flags & kFlagFilterMatch) != 0) rootMatched = true;
  }
  return rootMatched;
}

}  // namespace solvane
