/*
 * Tests small platform helpers on their own: the INI reader over text and files, the uppercase MD5
 * hex digest, and the https address check together with a fetch that must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/httpfetch.h"
#include "platform/inifile.h"
#include "platform/md5.h"

namespace solvane::platform {
namespace {

// Section and key names match regardless of case and surrounding spaces; values are trimmed and
// lose their quotes; lines starting with ; or # are skipped; CRLF endings are accepted; and the
// first Brand in the section wins, giving Pavrel rather than Second.
TEST(IniReader, SectionsKeysAndValues) {
  const std::string text =
      "; comment\r\n"
      "[Other]\r\n"
      "Brand=Wrong\r\n"
      "[ setting ]\r\n"
      "  BRAND =  Pavrel  \r\n"
      "Version=\"Quoted Value\"\r\n"
      "# another comment\r\n"
      "language=EN\r\n"
      "Brand=Second\r\n"
      "Empty=\r\n";
  EXPECT_EQ(ReadIniStringFromText(text, "Setting", "Brand"), "Pavrel");
  EXPECT_EQ(ReadIniStringFromText(text, "Setting", "version"), "Quoted Value");
  EXPECT_EQ(ReadIniStringFromText(text, "Setting", "Language"), "EN");
  EXPECT_EQ(ReadIniStringFromText(text, "Setting", "Empty"), "");
  EXPECT_EQ(ReadIniStringFromText(text, "Setting", "Owner"), "");
  EXPECT_EQ(ReadIniStringFromText(text, "Missing", "Brand"), "");
  EXPECT_EQ(ReadIniStringFromText("", "Setting", "Brand"), "");
}

TEST(IniReader, Utf16AndUtf8Files) {
  // Builds UTF-16LE text by putting a byte-order mark first and a zero byte after each ASCII
  // character.
  std::string utf16 = std::string("\xFF\xFE", 2);
  for (char c : std::string("[Setting]\r\nBrand=Pavrel\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_EQ(ReadIniStringFromText(utf16, "Setting", "Brand"), "Pavrel");
  // A UTF-8 byte-order mark is skipped, and a multi-byte value comes back as the same bytes; a
  // missing file reads as empty.
  EXPECT_EQ(ReadIniStringFromText("\xEF\xBB\xBF[Setting]\nOwner=\xE4\xB8\xAD\n", "Setting", "Owner"), "\xE4\xB8\xAD");
  EXPECT_EQ(ReadIniString("/nonexistent/Base.dat", "Setting", "Brand"), "");
}

// Digests of "abc" and of no bytes, in uppercase hex.
TEST(Md5, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(Md5HexUpper(ByteView(reinterpret_cast<const u8*>(abc.data()), abc.size())),
            "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5HexUpper(ByteView{}), "D41D8CD98F00B204E9800998ECF8427E");
}

// Only an https scheme, in any case, followed by a host without spaces counts.
TEST(HttpFetch, OnlyHttpsAddresses) {
  EXPECT_TRUE(IsHttpsAddress("https://example.org/cfg.txt"));
  EXPECT_TRUE(IsHttpsAddress("HTTPS://example.org/"));
  EXPECT_FALSE(IsHttpsAddress("http://example.org/"));
  EXPECT_FALSE(IsHttpsAddress("file:///etc/passwd"));
  EXPECT_FALSE(IsHttpsAddress("https://"));
  EXPECT_FALSE(IsHttpsAddress("https://a b/"));
  EXPECT_FALSE(IsHttpsAddress(""));
  // A fetch of a plain http address returns ok false with status 0.
  auto result = FetchHttpsText("http://127.0.0.1:1/");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace solvane::platform
