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

// The search itself once the filter is set: parses its keywords, applies it
// and, when some volume matched, puts the filter in force (marker -1) and
// returns the slots whose root matched, the carved-file volume included.
// With no match the marker stays as it was and the result is empty.
std::vector<u32> SearchVolumes(VolumeList& list, FileFilter& filter);

// ---------------------------------------------------------------------------
// The search dialog's values

struct FormDate {
  int year = 1980;
  int month = 1;
  int day = 1;
};

struct FilterForm {
  std::u16string keywords;
  std::u16string minSizeKb;  // as typed
  std::u16string maxSizeKb;
  FormDate createdFrom, createdTo;
  FormDate modifiedFrom, modifiedTo;
  FormDate accessedFrom, accessedTo;
};

// The form of a filter (its values as the dialog shows them).
FilterForm FormOfFilter(const FileFilter& filter);

// Checks the form and, when it is good, stores it in filter (start dates at
// 00:00:00, end dates at 23:59:59; a month outside 1-12 or a day outside
// 1-31 becomes 1). Returns the language key of the problem, or null.
const char* FilterFromForm(const FilterForm& form, FileFilter& filter);

// A size in KB as the label under a size edit shows it: "%.2f(GB)" above
// 1,048,576 KB, "%.2f(MB)" above 1024 KB, else "%u(KB)".
std::string SizeKbLabel(u32 kb);

// Parses an unsigned decimal number of KB (no sign, no blanks, at most
// 4,294,967,295); false when the text is not one.
bool ParseSizeKb(std::u16string_view text, u32& kb);

}  // namespace solvane
