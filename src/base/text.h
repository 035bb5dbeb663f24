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

// Whether text is well-formed UTF-8: no stray continuation bytes, cut
// sequences, overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(std::string_view text);
// text as well-formed UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD, one for each byte.
std::string Utf8Lossy(std::string_view text);
// Whether text holds a surrogate without its partner.
bool HasUnpairedSurrogate(std::u16string_view text);
// As ToUtf8, except that an unpaired surrogate is written as the three bytes
// UTF-8 would give it (ED A0..BF xx), so FromWtf8 gives the same UTF-16 back.
std::string ToWtf8(std::u16string_view text);
// As ToUtf16, except that the three-byte form of a surrogate gives that unit.
std::u16string FromWtf8(std::string_view text);
// Standard base64 (RFC 4648) with padding.
std::string Base64(std::string_view bytes);

// A name or label shown on a terminal, made harmless and unambiguous:
// control characters (C0, DEL, C1) as \xNN or \uNNNN, the characters that
// turn or break lines (bidirectional controls, U+2028, U+2029) as \uNNNN,
// bytes that are not UTF-8 as \xNN, an unpaired surrogate as \uDNNN, and the
// backslash itself as \\. Everything else stays as it is.
std::string EscapeForTerminal(std::string_view text);
std::string EscapeForTerminal(std::u16string_view text);
// A message the program composed, for the terminal: as EscapeForTerminal,
// except that its line feeds stay and backslashes are left alone (a name in
// it was escaped with EscapeForTerminal when it was put in).
std::string EscapeMessageForTerminal(std::string_view text);
std::string EscapeMessageForTerminal(std::u16string_view text);

// "1.5 GB" style sizes (base 1024) and counts of sectors as sizes.
std::string FormatSize(u64 bytes);

}  // namespace solvane
