/*
 * Looks up one key of one section in a small INI file. ReadIniString reads the file with a size
 * cap and hands the bytes to ReadIniStringFromText, which turns them into UTF-8 with AsUtf8, then
 * walks the lines keeping whether the current section matches.
 */
#include "platform/inifile.h"

#include <fstream>

#include "base/bytes.h"
#include "base/text.h"

namespace solvane::platform {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The file's text as UTF-8.
std::string AsUtf8(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<u8>(bytes[0]) == 0xFF && static_cast<u8>(bytes[1]) == 0xFE) {
    ByteView view(reinterpret_cast<const u8*>(bytes.data()) + 2, bytes.size() - 2);
    // The unit count is the byte count halved, so an odd last byte is not read.
    return ToUtf8(Utf16FromLe(view, view.size() / 2));
  }
  if (bytes.size() >= 3 && static_cast<u8>(bytes[0]) == 0xEF && static_cast<u8>(bytes[1]) == 0xBB &&
      static_cast<u8>(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
  }
  return std::string(bytes);
}

}  // namespace

std::string ReadIniStringFromText(std::string_view fileBytes, std::string_view section, std::string_view key) {
  // An oversized buffer gives the same empty answer as a missing key.
  if (fileBytes.size() > kMaxIniFileBytes) return {};
  std::string text = AsUtf8(fileBytes);
  std::string_view rest = text;
  bool inSection = false;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // A header without a closing bracket ends the current section; "[ Main ]" matches "main".
      inSection = close != std::string_view::npos && EqualNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    // Lines before any header, or in other sections, are never matched.
    if (!inSection) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualNoCase(Trim(line.substr(0, eq)), key)) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // Only a matching pair is removed: "\"x\"" gives x, while a lone quote is kept as written.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  char buffer[4096];
  // The gcount test keeps the last short read, which fails the read but still holds bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Stops reading as soon as the cap is passed, so a huge file is never held whole.
    if (bytes.size() > kMaxIniFileBytes) return {};
  }
  return ReadIniStringFromText(bytes, section, key);
}

}  // namespace solvane::platform
