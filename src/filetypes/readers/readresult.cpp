/*
 * Helpers behind the naming texts the readers hand out: CleanTextForName filters and shortens a
 * document's first text, LocalTimeText formats Unix seconds, and NarrowToUtf8 turns 8-bit text
 * into UTF-8. NarrowToUtf8 relies on Utf8SequenceLength to decide whether its input is already
 * UTF-8.
 */
#include "filetypes/readers/readresult.h"

#include <cstdio>
#include <ctime>

namespace solvane {

namespace {

constexpr std::size_t kCleanLookChars = 128;
constexpr std::size_t kCleanKeepChars = 48;

bool IsNameSafe(char16_t c) {
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|': return false;
    default: break;
  }
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
}

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t Utf8SequenceLength(ByteView text, std::size_t i) {
  const u8 lead = text.U8(i);
  std::size_t length = 0;
  u32 minimum = 0;
  u32 value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (!text.Has(i, length)) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const u8 next = text.U8(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF and
  // UTF-16 surrogate values.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::u16string CleanTextForName(std::u16string_view text) {
  std::u16string out;
  const std::size_t look = text.size() < kCleanLookChars ? text.size() : kCleanLookChars;
  // Stops at whichever comes first, 128 input characters or 48 kept ones; dropped spaces still
  // count toward the 128.
  for (std::size_t i = 0; i < look && out.size() < kCleanKeepChars; ++i) {
    const char16_t c = IsNameSafe(text[i]) ? text[i] : u'_';
    // Only real spaces collapse: "a   b" gives "a b", while a run of replaced characters stays as
    // "___".
    if (c == u' ' && !out.empty() && out.back() == u' ') continue;
    out.push_back(c);
  }
  return out;
}

std::u16string LocalTimeText(std::int64_t unixSeconds) {
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // localtime_r returns null when the seconds cannot be converted, and the text is then empty.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n <= 0) return {};
  std::u16string out;
  for (int i = 0; i < n && i < static_cast<int>(sizeof buffer); ++i) out.push_back(static_cast<char16_t>(buffer[i]));
  return out;
}

std::string NarrowToUtf8(ByteView bytes) {
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      valid = false;
      break;
    }
    i += n;
  }
  // One bad sequence anywhere sends the whole text down the Latin-1 path, not just that byte.
  if (valid) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const u8 c = bytes.U8(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte 0x80..0xFF becomes two bytes, e.g. 0xE9 gives C3 A9 (U+00E9), hence the doubled
      // reserve.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace solvane
