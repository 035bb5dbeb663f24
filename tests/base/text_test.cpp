#include "base/text.h"

#include <gtest/gtest.h>

#include <array>

namespace solvane {
namespace {

TEST(Text, RoundTripsBetweenUtf16AndUtf8) {
  const std::u16string cases[] = {u"", u"IMG_0001.JPG", u"\u00e9t\u00e9", u"\u6587\u6863", u"\U0001F600x"};
  for (const auto& text : cases) EXPECT_EQ(ToUtf16(ToUtf8(text)), text);
  EXPECT_EQ(ToUtf8(u"\u6587"), "\xe6\x96\x87");
}

TEST(Text, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");  // lone high surrogate
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");  // lone low surrogate
  EXPECT_EQ(ToUtf16("\xff"), u"\ufffd");
  EXPECT_EQ(ToUtf16("a\xe6\x96"), u"a\ufffd\ufffd");  // truncated sequence
  EXPECT_EQ(ToUtf16("\xc0\xaf"), u"\ufffd");          // overlong '/'
}

TEST(Text, DiskStringsStopAtZeroAndPadding) {
  const std::array<u8, 8> utf16{'A', 0, 'B', 0, 0, 0, 'C', 0};
  EXPECT_EQ(Utf16FromLe(ByteView(utf16.data(), utf16.size()), 4), u"AB");
  EXPECT_EQ(Utf16FromLe(ByteView(utf16.data(), 3), 4), u"A");  // odd length: half a unit dropped
  const std::array<u8, 11> label{'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(AsciiTrimmed(ByteView(label.data(), label.size())), u"DATA");
}

}  // namespace
}  // namespace solvane
