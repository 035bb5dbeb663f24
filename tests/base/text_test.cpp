/*
 * Tests the text conversions: UTF-16 to and from UTF-8, replacement of broken input, fixed-size
 * strings read from disk, UTF-8 checking, the WTF-8 form that keeps lone surrogates, Base64, and
 * escaping for terminal output. Each test feeds a table of inputs through a single function or
 * round trip and compares against literal byte strings.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>

namespace solvane {
namespace {

TEST(Text, RoundTripsBetweenUtf16AndUtf8) {
  // The cases cover the empty string, plain ASCII, two-byte and three-byte characters, and a
  // character outside the BMP that needs a surrogate pair.
  const std::u16string cases[] = {u"", u"IMG_0001.JPG", u"\u00e9t\u00e9", u"\u6587\u6863", u"\U0001F600x"};
  for (const auto& text : cases) EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
  // U+6587 lies above U+07FF, so it takes the three-byte form E6 96 87.
  EXPECT_EQ(ToUtf8(u"\u6587"), "\xe6\x96\x87");
}

// Every malformed unit or byte turns into U+FFFD, which is EF BF BD in UTF-8, and never into an
// error.
TEST(Text, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");  // lone high surrogate
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");  // lone low surrogate
  EXPECT_EQ(ToUtf16("\xff"), u"\ufffd");
  // The cut E6 96 sequence yields one U+FFFD for each of its two leftover bytes, not one for the
  // whole sequence.
  EXPECT_EQ(ToUtf16("a\xe6\x96"), u"a\ufffd\ufffd");  // truncated sequence
  EXPECT_EQ(ToUtf16("\xc0\xaf"), u"\ufffd");          // overlong '/'
}

TEST(Text, DiskStringsStopAtZeroAndPadding) {
  const std::array<u8, 8> utf16{'A', 0, 'B', 0, 0, 0, 'C', 0};
  // The eight bytes hold four little-endian units 'A','B',0,'C'; reading stops at the zero unit,
  // so 'C' is never reached.
  EXPECT_EQ(Utf16FromLe(ByteView(utf16.data(), utf16.size()), 4), u"AB");
  EXPECT_EQ(Utf16FromLe(ByteView(utf16.data(), 3), 4), u"A");  // odd length: half a unit dropped
  const std::array<u8, 11> label{'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // The label's trailing spaces are removed, so the eleven-byte field gives the four letters.
  EXPECT_EQ(AsciiTrimmed(ByteView(label.data(), label.size())), u"DATA");
}

// IsUtf8 rejects overlong forms, encoded surrogates and code points above U+10FFFF; Utf8Lossy
// writes one EF BF BD for each byte it cannot use.
TEST(Text, Utf8CheckAndLossyFormOneReplacementPerBadByte) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"IMG_0001.JPG", true, "IMG_0001.JPG"},
      {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},
      {"\xe6\x96", false, "\xef\xbf\xbd\xef\xbf\xbd"},                                  // cut sequence
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong '/'
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(Utf8Lossy(c.in), c.lossy) << c.in;
    // Whatever the input, the lossy form always passes the validity check.
    EXPECT_TRUE(IsUtf8(Utf8Lossy(c.in)));
  }
}

// ToWtf8 writes a lone surrogate as its own three-byte sequence instead of U+FFFD, so FromWtf8 can
// bring back the exact UTF-16.
TEST(Text, UnpairedSurrogatesSurviveTheTripThroughBytes) {
  const std::u16string cases[] = {u"plain", std::u16string(u"a") + char16_t(0xD800) + u"b",
                                  std::u16string(1, char16_t(0xDC01)), u"\U0001F600"};
  for (const auto& text : cases) EXPECT_EQ(FromWtf8(ToWtf8(text)), text);
  EXPECT_FALSE(HasUnpairedSurrogate(u"\U0001F600"));
  EXPECT_TRUE(HasUnpairedSurrogate(cases[1]));
  // D800 becomes ED A0 80, the same bytes that IsUtf8 rejects above, so WTF-8 output is not always
  // valid UTF-8.
  EXPECT_EQ(ToWtf8(cases[1]),
            "a\xed\xa0\x80"
            "b");
}

TEST(Text, Base64) {
  // Lengths 1, 2, 3 and 4 exercise the padding: one byte left over gives two '=' signs, two bytes
  // give one, and a full group of three gives none.
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x80", "//6A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out);
}

TEST(Text, TerminalEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"Donn\xc3\xa9"
       "es",
       "Donn\xc3\xa9"
       "es"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // retitles the terminal
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                 // clears it
      {"x\ny\rz\x7f", "x\\x0ay\\x0dz\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // CSI as one C1 character
      {"\xe2\x80\xae"
       "gpj.exe",
       "\\u202egpj.exe"},  // right-to-left override
      {"a\\b", "a\\\\b"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"\xed\xa0\x80", "\\ud800"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeForTerminal(in), out);
  EXPECT_EQ(EscapeForTerminal(std::u16string(u"a\x1b") + char16_t(0xDC00)), "a\\x1b\\udc00");
  // A composed message keeps its line feeds and the escapes of its names.
  EXPECT_EQ(EscapeMessageForTerminal("name \\x1b[2J\nnext\x1b[2J"), "name \\x1b[2J\nnext\\x1b[2J");
}

}  // namespace
}  // namespace solvane
