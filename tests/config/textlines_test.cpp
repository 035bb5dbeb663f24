/*
 * Checks how SplitTextLines turns UTF-16LE file bytes into configuration lines and how
 * KeyValueTable stores keys. The splitter skips the first two bytes, ends lines only at CR LF,
 * drops empty, comment and over-long lines, and cuts a // comment that follows a space or tab.
 * Utf16File builds the input bytes so cases can be written as text. The table lower-cases keys and
 * keeps the first position of a replaced key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "config/kvtable.h"
#include "config/textlines.h"
#include "packer.h"

namespace solvane {
namespace {

// The file bytes of a UTF-16LE text with a byte-order mark (line ends as
// given, no conversion).
std::vector<u8> Utf16File(std::u16string_view text) {
  // Low byte first, so 'a' becomes 0x61 then 0x00.
  std::vector<u8> bytes{0xFF, 0xFE};
  for (char16_t c : text) {
    bytes.push_back(static_cast<u8>(c & 0xFF));
    bytes.push_back(static_cast<u8>(c >> 8));
  }
  return bytes;
}

std::vector<std::u16string> Split(std::u16string_view text) {
  auto bytes = Utf16File(text);
  return SplitTextLines(ByteView(bytes.data(), bytes.size()));
}

TEST(SplitTextLines, CommentAndLineRules) {
  struct Case {
    const char* name;
    std::u16string input;
    std::vector<std::u16string> lines;
  };
  const std::vector<Case> cases = {
      {"crlf ends lines, last line may lack it", u"a\r\nb\r\nc", {u"a", u"b", u"c"}},
      {"lone CR or LF stays in the line", u"a\rb\nc\r\nd", {u"a\rb\nc", u"d"}},
      {"empty lines dropped", u"\r\n\r\na\r\n\r\n", {u"a"}},
      {"line starting with // dropped", u"//Default-SaveDir: X\r\nk: v", {u"k: v"}},
      {"comment after a space is cut", u"Default-SaveDir:Recovered  // note", {u"Default-SaveDir:Recovered  "}},
      {"comment after a tab is cut", u"k: v\t// note", {u"k: v\t"}},
      {"// after another character stays", u"Default-HelpSoft: help//index", {u"Default-HelpSoft: help//index"}},
      {"search goes on after a kept //", u"a: x//y // z", {u"a: x//y "}},
      {"address with scheme stays", u"W: https://example.org/a", {u"W: https://example.org/a"}},
      {"comment only after indentation leaves the blank", u"  // note", {u"  "}},
      {"trailing CR without LF stays", u"a\r", {u"a\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.input), c.lines) << c.name;
  }
}

// The first two bytes are skipped whatever they hold, so 'X' and 'Y' act as the mark.
TEST(SplitTextLines, ByteOrderMarkIsSkippedUnchecked) {
  std::vector<u8> bytes = {'X', 'Y', 'a', 0, '\r', 0, '\n', 0, 'b', 0};
  EXPECT_EQ(SplitTextLines(ByteView(bytes.data(), bytes.size())), (std::vector<std::u16string>{u"a", u"b"}));
}

// A lone CR LF after the mark gives an empty line, which is dropped like any other.
TEST(SplitTextLines, DegenerateInputsGiveNoLines) {
  for (std::vector<u8> bytes : {std::vector<u8>{}, std::vector<u8>{0xFF}, std::vector<u8>{0xFF, 0xFE},
                                std::vector<u8>{0xFF, 0xFE, 0x0D, 0x00, 0x0A, 0x00}}) {
    EXPECT_TRUE(SplitTextLines(ByteView(bytes.data(), bytes.size())).empty());
  }
  // A trailing odd byte is ignored.
  std::vector<u8> odd = {0xFF, 0xFE, 'a', 0, 'b'};
  EXPECT_EQ(SplitTextLines(ByteView(odd.data(), odd.size())), (std::vector<std::u16string>{u"a"}));
}

// The over-long line at the end is dropped too, though no CR LF follows it.
TEST(SplitTextLines, OverlongLinesAreDroppedWhole) {
  std::u16string exact(kMaxTextLineChars, u'x');
  std::u16string over(kMaxTextLineChars + 1, u'y');
  auto lines = Split(exact + u"\r\n" + over + u"\r\nnext\r\n" + over);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], exact);
  EXPECT_EQ(lines[1], u"next");
}

TEST(SplitTextLines, PackerTextsRoundTrip) {
  // A bare LF in the packer's input ends a line in the stored text, unlike a lone LF read by the
  // splitter, and the comment after a space is cut.
  auto stored = packer::ToStoredText("first\nsecond // comment\r\n\xE4\xB8\xAD\xE6\x96\x87: text\n");
  EXPECT_EQ(stored[0], 0xFF);
  EXPECT_EQ(stored[1], 0xFE);
  auto lines = SplitTextLines(ByteView(stored.data(), stored.size()));
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"first", u"second ", u"\u4E2D\u6587: text"}));
}

TEST(KeyValueTable, KeysLowerCasedReplacedInPlaceAndMatchedExactly) {
  KeyValueTable table;
  table.Insert(u"Alpha:", u"1");
  table.Insert(u"Beta:", u"2");
  table.Insert(u"ALPHA:", u"3");
  auto entries = table.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, u"alpha:");
  EXPECT_EQ(entries[0].second, u"3");
  // TableKey lower-cases and adds the colon, so "BETA" and "beta:" both find "beta:"; a raw "beta"
  // or a prefix does not.
  EXPECT_EQ(table.Find(TableKey(u"BETA")), u"2");
  EXPECT_EQ(table.Find(TableKey(u"beta:")), u"2");
  EXPECT_FALSE(table.Find(u"beta").has_value());
  EXPECT_FALSE(table.Find(TableKey(u"bet")).has_value());
}

}  // namespace
}  // namespace solvane
