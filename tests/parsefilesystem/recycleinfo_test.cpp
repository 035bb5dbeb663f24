// The readers of recycle-bin companions: both $I layouts and .trashinfo
// files, and what they make of hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "parsefilesystem/recycleinfo.h"

namespace solvane {
namespace {

using Bytes = std::vector<u8>;

// Writes value little-endian into bytes count bytes. Bytes past the eighth are written as zero
// rather than shifted, so PutLe(b, 0, 16) gives 16 zero bytes.
void PutLe(Bytes& out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<u8>(value >> (8 * i)) : u8{0});
}
// Each UTF-16 code unit goes out as two little-endian bytes.
void PutUtf16(Bytes& out, std::u16string_view text) {
  for (char16_t c : text) PutLe(out, c, 2);
}

// A fixed timestamp that the tests expect to come back unchanged as deletionTime.
constexpr u64 kFiletime = 133480000000000000ull;

// Version 1: header 1, size, FILETIME, 520-byte path field.
Bytes V1(u64 size, std::u16string_view path, bool terminated = true) {
  // The header takes 8 + 8 + 8 = 24 bytes, and at most 260 path units are written. Padding to 24 +
  // 520 adds zero units after the path. With terminated false and a path of 260 or more units, the
  // field is exactly 260 units with no terminator.
  Bytes b;
  PutLe(b, 1, 8);
  PutLe(b, size, 8);
  PutLe(b, kFiletime, 8);
  PutUtf16(b, path.substr(0, 260));
  if (terminated || path.size() < 260) b.resize(24 + 520, 0);
  return b;
}

// Version 2: header 2, size, FILETIME, u32 unit count, path.
Bytes V2(u64 size, std::u16string_view path, u32 units, bool terminated = true) {
  // The unit count is written as given, independent of the path, so tests can make it disagree
  // with the text. The terminator is optional.
  Bytes b;
  PutLe(b, 2, 8);
  PutLe(b, size, 8);
  PutLe(b, kFiletime, 8);
  PutLe(b, units, 4);
  PutUtf16(b, path);
  if (terminated) PutLe(b, 0, 2);
  return b;
}
// The plain form counts the terminator, so a 3-unit path stores 4.
Bytes V2(u64 size, std::u16string_view path) { return V2(size, path, static_cast<u32>(path.size() + 1)); }

std::vector<std::string> Components(const FormerPath& p) {
  std::vector<std::string> out;
  for (const auto& c : p.components) out.push_back(ToUtf8(c));
  return out;
}

std::optional<RecycleInfo> ParseI(const Bytes& b) { return ParseRecycleInfo(ByteView(b.data(), b.size())); }

TEST(RecycleInfo, BothLayoutsGiveTheFormerPathWithoutTheDrive) {
  // The drive and the backslash after it are dropped from the components.
  const auto v1 = ParseI(V1(2440, u"C:\\Users\\User1\\Documents\\plan.txt"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1u);
  EXPECT_EQ(v1->size, 2440u);
  EXPECT_EQ(v1->deletionTime, kFiletime);
  EXPECT_EQ(Components(v1->path), (std::vector<std::string>{"Users", "User1", "Documents", "plan.txt"}));

  const auto v2 = ParseI(V2(70000, u"D:\\Work\\2019\\budget.xlsx"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2u);
  EXPECT_EQ(v2->size, 70000u);
  EXPECT_EQ(Components(v2->path), (std::vector<std::string>{"Work", "2019", "budget.xlsx"}));
  // The text keeps the leading backslash but not the drive.
  EXPECT_EQ(ToUtf8(v2->path.text), "\\Work\\2019\\budget.xlsx");

  // A non-ASCII name survives; a file at the root is one component.
  const auto root = ParseI(V2(1, u"E:\\Données été.txt"));
  ASSERT_TRUE(root);
  EXPECT_EQ(Components(root->path), (std::vector<std::string>{"Données été.txt"}));
}

TEST(RecycleInfo, ASizeFieldThatLooksLikeColonBackslashIsNotThePath) {
  // Bytes 3A 00 5C 00 (":\") in the size field: the layout decides, not a search.
  const auto info = ParseI(V2(0x005C003Aull, u"C:\\Real\\file.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(Components(info->path), (std::vector<std::string>{"Real", "file.txt"}));
}

TEST(RecycleInfo, AnotherHeaderFallsBackToTheFirstColonBackslash) {
  // Header 7 with 16 zero bytes, so the path starts at offset 24. The layout is unknown, so
  // version comes back as 0.
  Bytes b;
  PutLe(b, 7, 8);
  PutLe(b, 0, 16);
  PutUtf16(b, u"C:\\Old\\layout.doc");
  PutLe(b, 0, 2);
  const auto info = ParseI(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 0u);
  EXPECT_EQ(Components(info->path), (std::vector<std::string>{"Old", "layout.doc"}));
}

struct BadCase {
  const char* what;
  Bytes bytes;
};

TEST(RecycleInfo, HostileCompanionsGiveNoPath) {
  const std::u16string longName(261, u'a');
  const std::u16string fine260(260, u'b');
  std::u16string deep = u"C:";
  // Builds 200 components of "d" under the drive.
  for (int i = 0; i < 200; ++i) deep += u"\\d";
  Bytes oversized = V2(1, u"C:\\a.txt");
  // One byte past kMaxRecycleInfoBytes, even though the content is valid.
  oversized.resize(kMaxRecycleInfoBytes + 1, 0);
  const std::vector<BadCase> cases = {
      {"empty", {}},
      {"header only", V2(1, u"", 0, false)},
      {"no drive", V2(1, u"\\\\server\\share\\a.txt")},
      {"dot dot", V2(1, u"C:\\..\\..\\etc\\passwd")},
      {"dot dot inside", V2(1, u"C:\\Work\\..\\..\\x.txt")},
      {"dot", V2(1, u"C:\\Work\\.\\x.txt")},
      {"slash in a name", V2(1, u"C:\\Work\\a/../../x.txt")},
      {"second colon", V2(1, u"C:\\Work\\a.txt:stream")},
      {"control character", V2(1, u"C:\\Work\\a\x01.txt")},
      {"newline", V2(1, u"C:\\Work\\a\n.txt")},
      {"trailing backslash", V2(1, u"C:\\Work\\")},
      {"drive alone", V2(1, u"C:\\")},
      {"name over 260", V2(1, u"C:\\" + longName)},
      {"too deep", V2(1, deep)},
      {"larger than 10240 bytes", oversized},
  };
  // Every case must give no result, and the message names the case that failed.
  for (const BadCase& c : cases) EXPECT_FALSE(ParseI(c.bytes)) << c.what;
  EXPECT_TRUE(ParseI(V2(1, u"C:\\" + fine260)));
}

TEST(RecycleInfo, CountsAndFieldsThatOverrunTheFileAreCut) {
  // A unit count far past the file: the path ends with the file.
  const auto big = ParseI(V2(1, u"C:\\Work\\a.txt", 0xFFFFFFFFu, false));
  ASSERT_TRUE(big);
  EXPECT_EQ(Components(big->path), (std::vector<std::string>{"Work", "a.txt"}));
  // A count shorter than the text: only what it covers.
  const auto cut = ParseI(V2(1, u"C:\\Work\\abc.txt", 10, false));
  ASSERT_TRUE(cut);
  EXPECT_EQ(Components(cut->path), (std::vector<std::string>{"Work", "ab"}));
  // Version 1 with its field cut short and unterminated.
  Bytes v1 = V1(1, u"C:\\Short\\cut.txt", false);
  // 24 + 24 bytes leaves 12 units, "C:\Short\cut", with no terminator.
  v1.resize(24 + 2 * 12);
  const auto shortV1 = ParseI(v1);
  ASSERT_TRUE(shortV1);
  EXPECT_EQ(Components(shortV1->path), (std::vector<std::string>{"Short", "cut"}));
  // Version 1 with all 260 units used and no terminator.
  const std::u16string full = u"C:\\" + std::u16string(257, u'f');
  const auto fullV1 = ParseI(V1(1, full, false));
  ASSERT_TRUE(fullV1);
  EXPECT_EQ(fullV1->path.components.back().size(), 257u);
}

// Hands the bytes of the string to the parser without copying them.
std::optional<TrashInfo> ParseT(std::string_view text) {
  return ParseTrashInfo(ByteView(reinterpret_cast<const u8*>(text.data()), text.size()));
}

TEST(TrashInfo, PathIsPercentDecodedAndTakenBelowTheRoot) {
  const auto rel =
      ParseT("[Trash Info]\nPath=Pictures/Holiday%20Trip/caf%C3%A9.jpg\nDeletionDate=2024-03-05T10:20:30\n");
  ASSERT_TRUE(rel);
  EXPECT_EQ(Components(rel->path), (std::vector<std::string>{"Pictures", "Holiday Trip", "café.jpg"}));
  // The deletion date is converted field by field into a packed time.
  EXPECT_EQ(rel->deletionTime, MakePackedTime(2024, 3, 5, 10, 20, 30));

  // An absolute path keeps its components below the root; CR LF lines, a
  // comment, another group and a date that is not one are all fine.
  const auto abs = ParseT(
      "# made by hand\r\n[Other]\r\nPath=ignored\r\n[Trash Info]\r\nPath=/media/u/STICK/a.txt\r\n"
      "DeletionDate=yesterday\r\n");
  ASSERT_TRUE(abs);
  EXPECT_EQ(Components(abs->path), (std::vector<std::string>{"media", "u", "STICK", "a.txt"}));
  // A date that cannot be parsed gives 0 but does not reject the file.
  EXPECT_EQ(abs->deletionTime, 0u);
  // A colon is a plain character in a Linux name.
  ASSERT_TRUE(ParseT("[Trash Info]\nPath=Shot 12:30.png\n"));
}

TEST(TrashInfo, HostileFilesGiveNoPath) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no group", "Path=a.txt\n"},
      {"no path", "[Trash Info]\nDeletionDate=2024-03-05T10:20:30\n"},
      {"path in another group", "[Desktop Entry]\nPath=a.txt\n"},
      {"dot dot", "[Trash Info]\nPath=../outside/evil.txt\n"},
      {"encoded dot dot", "[Trash Info]\nPath=a/%2E%2E/%2e%2e/evil.txt\n"},
      {"encoded slash makes dot dot", "[Trash Info]\nPath=..%2Fevil.txt\n"},
      {"encoded zero", "[Trash Info]\nPath=a%00b.txt\n"},
      {"encoded control", "[Trash Info]\nPath=a%0Ab.txt\n"},
      {"broken escape", "[Trash Info]\nPath=a%G1.txt\n"},
      {"escape cut at the end", "[Trash Info]\nPath=a.txt%4\n"},
      {"not UTF-8", "[Trash Info]\nPath=a%FF.txt\n"},
      {"overlong UTF-8 slash", "[Trash Info]\nPath=a%C0%AF..%C0%AFb\n"},
      {"backslash", "[Trash Info]\nPath=a\\..\\b.txt\n"},
      {"root alone", "[Trash Info]\nPath=/\n"},
      {"trailing slash", "[Trash Info]\nPath=folder/\n"},
      {"too large", "[Trash Info]\nPath=a.txt\n" + std::string(kMaxRecycleInfoBytes, '#')},
  };
  // Each case must give no result, and the message names the case that failed.
  for (const auto& [what, text] : cases) EXPECT_FALSE(ParseT(text)) << what;
}

}  // namespace
}  // namespace solvane
