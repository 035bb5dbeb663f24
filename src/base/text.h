// Text at the edges of the engine. Names and labels from disks are UTF-16
// (char16_t) inside the engine; the terminal, file names and Qt get UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16. A malformed sequence becomes U+FFFD.
std::u16string ToUtf16(std::string_view text);
// A UTF-16LE run of code units read from a disk, up to the first 0 unit.
std::u16string Utf16FromLe(ByteView bytes, std::size_t unitCount);
// ASCII bytes (space or 0 padded on disk) with the padding cut off at the end.
std::u16string AsciiTrimmed(ByteView bytes);

// "1.5 GB" style sizes (base 1024) and counts of sectors as sizes.
std::string FormatSize(u64 bytes);

}  // namespace solvane
