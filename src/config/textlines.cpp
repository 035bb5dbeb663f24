/*
 * Splits the UTF-16LE configuration and language files into lines, skipping the leading unit and
 * applying the comment and length rules promised for SplitTextLines.
 */
#include "config/textlines.h"

namespace solvane {

namespace {

// Applies the comment rules to one line; false when the whole line goes.
bool StripComment(std::u16string& line) {
  // A line starting with "//" is dropped whole. That lets the search below start at index 1, which
  // keeps line[at - 1] in range.
  if (line.size() >= 2 && line[0] == u'/' && line[1] == u'/') return false;
  std::size_t from = 1;
  while (true) {
    std::size_t at = line.find(u"//", from);
    if (at == std::u16string::npos) break;
    // Only a "//" after a space or tab starts a comment. For example, "a //b" becomes "a " with
    // its trailing space, while in "help//index" the search moves one unit past the match and the
    // line stays whole.
    char16_t before = line[at - 1];
    if (before == u' ' || before == u'\t') {
      line.resize(at);
      break;
    }
    from = at + 1;
  }
  return !line.empty();
}

}  // namespace

std::u16string_view TrimSpaceTab(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::u16string> SplitTextLines(ByteView fileBytes) {
  std::vector<std::u16string> lines;
  if (fileBytes.size() < 2) return lines;
  // Integer division drops a trailing odd byte.
  const std::size_t unitCount = fileBytes.size() / 2;
  std::u16string current;
  bool tooLong = false;
  auto finishLine = [&]() {
    if (!tooLong && StripComment(current)) lines.push_back(std::move(current));
    current.clear();
    tooLong = false;
  };
  // Unit 0 is the byte-order mark.
  for (std::size_t i = 1; i < unitCount; ++i) {
    auto unit = static_cast<char16_t>(fileBytes.U16(i * 2));
    // Only a CR LF pair ends a line, and ++i skips the LF. A lone CR or LF is kept as part of the
    // line.
    if (unit == u'\r' && i + 1 < unitCount && fileBytes.U16((i + 1) * 2) == u'\n') {
      finishLine();
      ++i;
      continue;
    }
    // Once 1023 units are held, further units are not stored. The line is marked instead, so
    // finishLine drops it whole.
    if (current.size() >= kMaxTextLineChars) {
      tooLong = true;
      continue;
    }
    current += unit;
  }
  // The last line needs no CR LF. It is finished here if anything is pending.
  if (!current.empty() || tooLong) finishLine();
  return lines;
}

}  // namespace solvane
