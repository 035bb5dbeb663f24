#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace solvane {

namespace {

// Expects cp at most 0x10FFFF and writes surrogate values as three bytes without complaint. For
// example, U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at text[i] (with its code
// point in cp), or 0 when the byte at i begins none. withSurrogates takes the
// three-byte form of a surrogate (ED A0..BF xx) as well.
std::size_t DecodeUtf8At(std::string_view text, std::size_t i, char32_t& cp, bool withSurrogates) {
  const auto at = [&](std::size_t k) -> unsigned char {
    // Past the end this yields 0, which is never a continuation byte, so a sequence cut by the end
    // of text returns 0.
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // Leads C0 and C1 could only start overlong two-byte forms of ASCII, so the range begins at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!IsContinuation(at(1))) return 0;
    cp = ((char32_t{lead} & 0x1F) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = 0x80, high = 0xBF;
    // After E0 a second byte below A0 would be an overlong form; after ED a second byte above 9F
    // encodes a surrogate, which only the WTF-8 path accepts.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && !withSurrogates) high = 0x9F;
    if (!IsContinuation(at(1), low, high) || !IsContinuation(at(2))) return 0;
    cp = ((char32_t{lead} & 0x0F) << 12) | ((char32_t{at(1)} & 0x3F) << 6) | (at(2) & 0x3Fu);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = 0x80, high = 0xBF;
    // F0 needs 90 or more to avoid overlong forms, and F4 stops at 8F so nothing past U+10FFFF
    // decodes; F5 and above fall through to 0.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (!IsContinuation(at(1), low, high) || !IsContinuation(at(2)) || !IsContinuation(at(3))) return 0;
    cp = ((char32_t{lead} & 0x07) << 18) | ((char32_t{at(1)} & 0x3F) << 12) | ((char32_t{at(2)} & 0x3F) << 6) |
         (at(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Characters that move the cursor, change the terminal's state, or reorder
// or break the line as it is shown.
bool NeedsEscape(char32_t cp) {
  // C0 controls, DEL and the C1 range 0x80..0x9F.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (IsSurrogate(cp)) return true;
  switch (cp) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:
    case 0x200F:  // left-to-right, right-to-left marks
    case 0x2028:
    case 0x2029:  // line and paragraph separators
    case 0x202A:
    case 0x202B:
    case 0x202C:
    case 0x202D:
    case 0x202E:  // embeddings and overrides
    case 0x2066:
    case 0x2067:
    case 0x2068:
    case 0x2069:  // isolates
      return true;
    default: return false;
  }
}

// message: a composed message, whose line feeds and backslashes stay.
void AppendEscaped(std::string& out, char32_t cp, bool message = false) {
  char buffer[16];
  // In message mode only the line feed and backslash pass through raw; other controls are still
  // escaped.
  if (message && (cp == '\n' || cp == '\\')) {
    out.push_back(static_cast<char>(cp));
  } else if (cp == '\\') {
    out += "\\\\";
  } else if (cp < 0x20 || cp == 0x7F) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
    out += buffer;
  } else if (NeedsEscape(cp)) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
    out += buffer;
  } else {
    AppendUtf8(out, cp);
  }
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // A high surrogate is combined only with an immediately following low one. For example, D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        char32_t low = text[++i];
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      } else {
        AppendUtf8(out, kReplacement);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t extra;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // On a cut or broken sequence only the lead byte is consumed; the bytes after it are read
    // again as new leads.
    if (!ok) {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    i += extra + 1;
    // Overlong forms consume all their bytes but give a single U+FFFD, so C0 80 yields one
    // replacement, where Utf8Lossy gives two. Leads F5..F7 decode past 0x10FFFF and are replaced
    // the same way.
    const bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    // Code points above the BMP are split into a pair, e.g. U+1F600 into D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string Utf16FromLe(ByteView bytes, std::size_t unitCount) {
  std::u16string out;
  // Stops at unitCount, at the first 0 unit, or when the view has no two bytes left at the next
  // offset.
  for (std::size_t i = 0; i < unitCount && bytes.Has(i * 2, 2); ++i) {
    const char16_t unit = bytes.U16(i * 2);
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

std::u16string AsciiTrimmed(ByteView bytes) {
  std::size_t end = bytes.size();
  // Cuts at the first 0 byte and then strips trailing spaces, so "DISK  " followed by 0 and more
  // bytes gives "DISK". Bytes above 0x7F are widened as they are, to U+0080..U+00FF.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.U8(i) == 0) {
      end = i;
      break;
    }
  }
  while (end > 0 && bytes.U8(end - 1) == ' ') --end;
  std::u16string out;
  for (std::size_t i = 0; i < end; ++i) out.push_back(static_cast<char16_t>(bytes.U8(i)));
  return out;
}

bool IsUtf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = DecodeUtf8At(text, i, cp, false);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8Lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = DecodeUtf8At(text, i, cp, false);
    // One U+FFFD per rejected byte, then decoding resumes at the very next byte; well-formed
    // sequences are copied unchanged.
    if (n == 0) {
      AppendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool HasUnpairedSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A proper high-low pair is skipped as a unit; any other surrogate, high or low, counts as
    // unpaired.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (IsSurrogate(unit)) {
      return true;
    }
  }
  return false;
}

std::string ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const char32_t low = text[++i];
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      AppendUtf8(out, unit);  // an unpaired surrogate as its three bytes
    }
  }
  return out;
}

std::u16string FromWtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    // withSurrogates lets ED A0..BF xx decode to a lone surrogate unit. Two such encoded halves in
    // a row give two units that form a valid pair again in the UTF-16 result.
    const std::size_t n = DecodeUtf8At(text, i, cp, true);
    if (n == 0) {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Each group of up to three bytes gives four characters, padded with '=' for a short last group;
  // "ab" gives "YWI=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    u32 group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    out.push_back(kDigits[(group >> 18) & 0x3F]);
    out.push_back(kDigits[(group >> 12) & 0x3F]);
    out.push_back(n > 1 ? kDigits[(group >> 6) & 0x3F] : '=');
    out.push_back(n > 2 ? kDigits[group & 0x3F] : '=');
  }
  return out;
}

namespace {

std::string EscapeBytes(std::string_view text, bool message) {
  std::string out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = DecodeUtf8At(text, i, cp, true);
    if (n == 0) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buffer;
      ++i;
      continue;
    }
    AppendEscaped(out, cp, message);
    i += n;
  }
  return out;
}

std::string EscapeUnits(std::u16string_view text, bool message) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const char32_t low = text[++i];
      AppendEscaped(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), message);
    } else {
      AppendEscaped(out, unit, message);
    }
  }
  return out;
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) { return EscapeBytes(text, false); }
std::string EscapeForTerminal(std::u16string_view text) { return EscapeUnits(text, false); }
std::string EscapeMessageForTerminal(std::string_view text) { return EscapeBytes(text, true); }
std::string EscapeMessageForTerminal(std::u16string_view text) { return EscapeUnits(text, true); }

std::string FormatSize(u64 bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The value is divided by 1024 until it drops below 1024 or the unit reaches PB. For example,
  // 1536 gives "1.50 KB"; anything under 1024 is printed exactly, as in "512 B".
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f %s", value, kUnits[unit]);
  }
  return buffer;
}

}  // namespace solvane
