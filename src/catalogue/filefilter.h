// The file search: a filter of name keywords or patterns, size and dates that
// marks the matching files (flag bit 5) of the listed volumes and the folders
// above them.
#pragma once

#include <string>
#include <vector>

#include "catalogue/records.h"

namespace solvane {

class VolumeList;

inline constexpr u32 kFilterMaxSizeKb = 0x8000000;       // 128 GiB
inline constexpr PackedTime kFilterEarliest = 0x420000;  // 1980-01-01 00:00:00

struct PackedTimeRange {
  PackedTime from = 0;
  PackedTime to = 0xFFFFFFFF;
  bool Contains(PackedTime time) const { return time >= from && time <= to; }
};

struct FileFilter {
  // Keywords typed by the user; ';', '*' and '?' separate them. Each must
  // occur in the name (ASCII letters without regard to case).
  std::u16string keywordText;
  // Name patterns ('*', '?', '[...]'): a file matches when its name matches
  // one of them, ASCII letters without regard to case. Empty: any name.
  std::vector<std::u16string> namePatterns;
  // Size in whole KiB (bytes / 1024).
  u32 minSizeKb = 0;
  u32 maxSizeKb = 0xFFFFFFFF;
  PackedTimeRange created;
  PackedTimeRange modified;
  PackedTimeRange accessed;  // kept for the dialog; not matched

  // Filled by ParseFilterKeywords.
  std::vector<std::u16string> keywords;
};

// The search dialog's starting values: sizes 0 to 128 GiB, every range from
// 1980-01-01 00:00:00 to today 23:59:59.
FileFilter DefaultFileFilter();

// Rebuilds filter.keywords from filter.keywordText.
void ParseFilterKeywords(FileFilter& filter);

// Whether a name matches a pattern ('*', '?', '[...]'), ASCII letters
// without regard to case.
bool NameMatchesPattern(std::u16string_view name, std::u16string_view pattern);

// Whether a file record passes the filter (folders never do): size, every
// keyword, a pattern, and, when its creation time is known, both time ranges.
bool FileMatchesFilter(const FileFilter& filter, const FoundFileInfo& record);

// Sets or clears flag bit 5 of one record.
void MatchFilter(const FileFilter& filter, FoundFileInfo& record);

// Marks every visible record of the real volumes, then the folders above
// matching files. True when some volume's root matched.
bool ApplyFilter(VolumeList& list, const FileFilter& filter);

}  // namespace solvane
