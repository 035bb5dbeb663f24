// Text lines of the configuration and language files: UTF-16LE text whose
// first unit (a byte-order mark) is skipped unchecked, cut at CR LF pairs.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// Longest line kept, in UTF-16 units; a longer line is dropped whole (a cut
// line could turn an address or a format text into a different one).
inline constexpr std::size_t kMaxTextLineChars = 1023;

// The lines of a file in order, with:
// - lines that begin with "//" dropped;
// - the rest of a line cut off at the first "//" preceded by a space or a tab
//   (a "//" after any other character, as in "help//index", stays);
// - empty lines dropped.
// A trailing odd byte is ignored. No line at all means the file is unusable.
std::vector<std::u16string> SplitTextLines(ByteView fileBytes);

// Spaces and tabs removed at both ends.
std::u16string_view TrimSpaceTab(std::u16string_view text);

}  // namespace solvane
