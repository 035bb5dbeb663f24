// The orders of the file list: by name, size, creation or modification time,
// and (on the command line) by file type.
#pragma once

#include <string_view>

#include "catalogue/records.h"

namespace solvane {

// The file list's columns; kType (by file type, then name) is the command
// line's.
enum class SortColumn : int { kName = 0, kSize = 1, kCreated = 2, kModified = 3, kNone = 4, kType = 5 };

// Whether a sorts before b in the column's ascending order (false for equal
// keys). Name and type: folders first.
bool RecordLess(const FoundFileInfo& a, const FoundFileInfo& b, SortColumn column);

// Name order of two names (negative, 0, positive) as the file list compares
// them: code unit by code unit, ASCII letters without case.
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace solvane
