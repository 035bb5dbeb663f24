// The code page of 8.3 names and volume labels on FAT volumes: the OEM code
// page of the systems that wrote them. CP936 for the Chinese variant, CP437
// otherwise, unless set explicitly.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

// Sets the code page by its iconv name ("CP437", "CP936", "CP850", ...). An
// empty name goes back to the variant's default. Not thread-safe against
// running walks: set it at start.
void SetFatCodePage(std::string_view name);
// The code page in force: the one set, else CP936 when the variant's language
// ("language" of Base.dat) is CN, else CP437.
std::string FatCodePage();

// Decodes code-page bytes to UTF-16. ASCII stays as it is; a byte sequence the
// code page cannot decode becomes U+FFFD, never an error.
std::u16string DecodeOemText(ByteView bytes);

// The lower-case form of a decoded 8.3 name, as the flags of a short entry ask
// for it: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals (the
// letters the OEM code pages hold); other characters stay as they are.
std::u16string LowerOemText(std::u16string text);

}  // namespace solvane
