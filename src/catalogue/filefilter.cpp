/*
 * Searches the found-file records of the listed volumes for a user's filter and converts the
 * search dialog's text and dates to and from that filter. SearchVolumes is the entry point:
 * ParseFilterKeywords splits the typed keywords, ApplyFilter runs FileMatchesFilter on each
 * visible record of the real volumes, then sets the match bit on the folders above every matching
 * file, and the slots whose root ended up marked are returned. FilterFromForm checks the dialog's
 * values and writes them into the FileFilter that a search then reads, while FormOfFilter turns a
 * filter back into dialog text.
 */
#include "catalogue/filefilter.h"

#include <cstdio>
#include <ctime>

#include "catalogue/volumelist.h"

namespace solvane {

namespace {

// Only A-Z are lowered, so non-ASCII letters are compared exactly as stored.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool ContainsFolded(std::u16string_view text, std::u16string_view word) {
  if (word.size() > text.size()) return false;
  // A plain scan at every start position, so the cost is name length times keyword length; an
  // empty word matches at position 0.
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
  // Either '!' or '^' negates the set.
  if (p < pattern.size() && (pattern[p] == u'!' || pattern[p] == u'^')) {
    negate = true;
    ++p;
  }
  bool any = false;
  bool first = true;
  // The first member is read even when it is ']', so "[]a]" is the set of ']' and 'a'.
  while (p < pattern.size() && (first || pattern[p] != u']')) {
    first = false;
    char16_t lo = FoldAscii(pattern[p]);
    char16_t hi = lo;
    // A '-' counts as a range only when a member follows it; in "[a-]" the '-' is literal. A
    // reversed range such as "z-a" matches nothing.
    if (p + 2 < pattern.size() && pattern[p + 1] == u'-' && pattern[p + 2] != u']') {
      hi = FoldAscii(pattern[p + 2]);
      p += 2;
    }
    // The caller passes c already folded and both bounds are folded here, so "[A-Z]" also matches
    // lower-case letters.
    if (c >= lo && c <= hi) any = true;
    ++p;
  }
  // With no closing ']' the caller treats the '[' as an ordinary character.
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
  // localtime_r is the POSIX form, so "today" is the local calendar day.
  localtime_r(&now, &local);
  // The end of the day, so files changed later today still fall inside every range.
  const PackedTime today = MakePackedTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 23, 59, 59);
  for (PackedTimeRange* range : {&filter.created, &filter.modified, &filter.accessed})
    *range = {kFilterEarliest, today};
  return filter;
}

void ParseFilterKeywords(FileFilter& filter) {
  filter.keywords.clear();
  std::u16string text = filter.keywordText;
  for (char16_t& c : text) {
    // All three separators become spaces, so "foo;*bar" splits into "foo" and "bar".
    if (c == u'*' || c == u';' || c == u'?') c = u' ';
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(u' ', at);
    const std::size_t end = space == std::u16string::npos ? text.size() : space;
    // Neighbouring separators leave empty pieces, which are skipped, so a keyword is never empty.
    // Only u' ' splits; tabs stay inside a keyword.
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
        // Remember this star and the name position it began at; later mismatches come back here.
        starP = p++;
        starN = n;
        continue;
      }
      if (pc == u'?') {
        // '?' consumes exactly one name character.
        step = true;
      } else if (pc == u'[') {
        bool matched = false;
        // The bracket is matched against the folded name character; after is the pattern index
        // past its ']'.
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
    // When the pattern runs out but name characters remain, step stays false and control falls
    // through to backtracking.
    if (step) {
      p = nextP;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      // The last star absorbs one more name character. For "a*c" against "abbc", 'c' fails on each
      // 'b' until n reaches the final 'c', and then the whole pattern is used up.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Trailing stars match an empty rest, so "abc*" matches "abc".
  return p == pattern.size();
}

bool FileMatchesFilter(const FileFilter& filter, const FoundFileInfo& record) {
  if (!record.IsFile()) return false;
  // Sizes are truncated to whole KiB, so a 1023-byte file counts as 0 KB.
  const u64 kb = record.size / 1024;
  if (kb < filter.minSizeKb || kb > filter.maxSizeKb) return false;
  const std::u16string_view name = record.name.view();
  // All keywords must occur, but only one pattern has to match.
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
  // The bit is cleared first, so a record that matched an earlier search loses the mark.
  record.flags = static_cast<u16>(record.flags & ~kFlagFilterMatch);
  if (FileMatchesFilter(filter, record)) record.flags = static_cast<u16>(record.flags | kFlagFilterMatch);
}

bool ApplyFilter(VolumeList& list, const FileFilter& filter) {
  bool rootMatched = false;
  const u32 count = list.SlotCount();
  // Slots below kFirstRealSlot are not searched.
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) {
    PartInfo* volume = list.Slot(slot);
    if (!volume || !volume->FileTable) continue;
    FoundFileTable& table = *volume->FileTable;
    // The first pass leaves every folder unmarked, because FileMatchesFilter rejects non-files, so
    // the second pass starts from a clean state.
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
        // The root's parentId is itself, so the walk stops here explicitly.
        if (parent == kRootId) break;
        parent = folder->parentId;
      }
    }
    const FoundFileInfo* root = GetFileRecordRaw(table, kRootId, false);
    // The root is marked only when the climb from some matching file reaches it.
    if (root && (root->flags & kFlagFilterMatch) != 0) rootMatched = true;
  }
  return rootMatched;
}

std::vector<u32> SearchVolumes(VolumeList& list, FileFilter& filter) {
  // Keywords must be rebuilt before ApplyFilter, because FileMatchesFilter reads filter.keywords
  // and not keywordText.
  ParseFilterKeywords(filter);
  if (!ApplyFilter(list, filter)) return {};
  const int previous = list.FilterMarker();
  // The marker is set before the collection loop, so list.GetFileRecord is asked while the filter
  // is already in force.
  list.SetFilterMarker(kFilterInForce);
  std::vector<u32> slots;
  const u32 count = list.SlotCount();
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) {
    if (list.GetFileRecord(slot, kRootId, false)) slots.push_back(slot);
  }
  // When nothing is returned, the marker the list had before the search is restored.
  if (slots.empty()) list.SetFilterMarker(previous);
  return slots;
}

// ---------------------------------------------------------------------------
// The dialog's values

namespace {

// Only the date parts are kept; the dialog has no time fields.
FormDate DateOf(PackedTime time) {
  const CalendarTime when = UnpackTime(time);
  return {when.year, when.month, when.day};
}

PackedTime PackDate(const FormDate& date, bool endOfDay) {
  const int month = date.month < 1 || date.month > 12 ? 1 : date.month;
  // The day is only clamped to 1-31, so 31 February passes through as given.
  const int day = date.day < 1 || date.day > 31 ? 1 : date.day;
  // A start date packs to 00:00:00 and an end date to 23:59:59, so equal start and end dates cover
  // one whole day.
  return endOfDay ? MakePackedTime(date.year, month, day, 23, 59, 59) : MakePackedTime(date.year, month, day, 0, 0, 0);
}

bool DateAfter(const FormDate& a, const FormDate& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.month != b.month) return a.month > b.month;
  // Equal dates are not "after", so a range of a single day is accepted.
  return a.day > b.day;
}

}  // namespace

FilterForm FormOfFilter(const FileFilter& filter) {
  FilterForm form;
  form.keywords = filter.keywordText;
  const auto number = [](u32 value) {
    const std::string text = std::to_string(value);
    // to_string gives only ASCII digits, so widening each char to char16_t keeps the text intact.
    return std::u16string(text.begin(), text.end());
  };
  form.minSizeKb = number(filter.minSizeKb);
  form.maxSizeKb = number(filter.maxSizeKb);
  form.createdFrom = DateOf(filter.created.from);
  form.createdTo = DateOf(filter.created.to);
  form.modifiedFrom = DateOf(filter.modified.from);
  form.modifiedTo = DateOf(filter.modified.to);
  form.accessedFrom = DateOf(filter.accessed.from);
  form.accessedTo = DateOf(filter.accessed.to);
  return form;
}

bool ParseSizeKb(std::u16string_view text, u32& kb) {
  // Ten digits cannot overflow u64 (at most 9,999,999,999), so the limit check can run after the
  // loop.
  if (text.empty() || text.size() > 10) return false;
  u64 value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<u64>(c - u'0');
  }
  // For example, "4294967296" has ten digits but is one above the u32 limit and is refused.
  if (value > 0xFFFFFFFFu) return false;
  kb = static_cast<u32>(value);
  return true;
}

const char* FilterFromForm(const FilterForm& form, FileFilter& filter) {
  u32 minKb = 0;
  u32 maxKb = 0;
  // The checks run in this order and the first failure decides the key. The filter is written only
  // after every check has passed, so a rejected form leaves it unchanged.
  if (!ParseSizeKb(form.minSizeKb, minKb) || !ParseSizeKb(form.maxSizeKb, maxKb)) return "InputFileSizeErr";
  if (maxKb < minKb) return "FileSizeErr";
  if (DateAfter(form.createdFrom, form.createdTo)) return "FileCreateTimeErr";
  if (DateAfter(form.modifiedFrom, form.modifiedTo)) return "FileFixTimeErr";
  if (DateAfter(form.accessedFrom, form.accessedTo)) return "FileAccessTimeErr";
  // Only the text is stored here; SearchVolumes splits it into keywords.
  filter.keywordText = form.keywords;
  filter.minSizeKb = minKb;
  filter.maxSizeKb = maxKb;
  filter.created = {PackDate(form.createdFrom, false), PackDate(form.createdTo, true)};
  filter.modified = {PackDate(form.modifiedFrom, false), PackDate(form.modifiedTo, true)};
  filter.accessed = {PackDate(form.accessedFrom, false), PackDate(form.accessedTo, true)};
  return nullptr;
}

std::string SizeKbLabel(u32 kb) {
  char text[48];
  // The bounds are strict: 1024 gives "1024(KB)", 1025 gives "1.00(MB)" and 1048576 gives
  // "1024.00(MB)".
  if (kb > 1048576u) {
    std::snprintf(text, sizeof text, "%.2f(GB)", kb / 1048576.0);
  } else if (kb > 1024u) {
    std::snprintf(text, sizeof text, "%.2f(MB)", kb / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%u(KB)", kb);
  }
  return text;
}

}  // namespace solvane
