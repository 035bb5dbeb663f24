// A reader for small INI files ("[Section]" headers, "key=value" lines, ";"
// or "#" comments). Section and key names compare without regard to ASCII
// case; the value is trimmed of spaces and tabs, and one pair of enclosing
// double quotes is removed. The file may be UTF-8 (with or without a
// byte-order mark) or UTF-16LE with a byte-order mark.
#pragma once

#include <string>
#include <string_view>

namespace solvane::platform {

// Largest INI file read; a larger file reads as empty.
inline constexpr std::size_t kMaxIniFileBytes = 256 * 1024;

// The value (UTF-8) of key in section, or an empty text when the file, the
// section or the key is missing. The first matching line wins.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key);

// The same lookup over the file's text already in memory (for tests).
std::string ReadIniStringFromText(std::string_view fileBytes, std::string_view section, std::string_view key);

}  // namespace solvane::platform
