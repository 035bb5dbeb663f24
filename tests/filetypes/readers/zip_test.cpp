/*
 * Exercises the ZIP size walk, the whole-archive check, the ZIP and RAR member listings and the
 * OOXML detail readers. The archives are either assembled byte by byte or, where python3 or zip is
 * installed, made by those tools. StoredZip writes stored members, a central directory and an end
 * record, optionally with false central sizes, garbage after the first member or an archive
 * comment; Named fills it with 37-byte members. Most size tests pad the archive so the reported
 * size must come from its own structure. They then repeat the walk through WalkInWindows, checking
 * that ZipWalkState kept between 8 KiB windows gives the same answer as one call on everything.
 */
#include "filetypes/readers/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "fixture_tools.h"

namespace solvane {
namespace {

using testing::View;

// One archive member: its name and the bytes StoredZip writes uncompressed. When set, listedSizes
// replaces only the central directory's compressed and uncompressed sizes (first, second); the
// local header keeps the real length.
struct Member {
  std::string name;
  std::vector<u8> data;
  // Sizes written into the central directory instead of the real ones.
  std::optional<std::pair<u32, u32>> listedSizes;
};

// Appends the characters with no terminator or length prefix.
void Append(std::vector<u8>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Little-endian, low byte first: 0x0102 becomes 02 01.
void Append16(std::vector<u8>& out, u16 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}
// Two little-endian halves, low half first, so 0x04034B50 is written as 50 4B 03 04.
void Append32(std::vector<u8>& out, u32 v) {
  Append16(out, static_cast<u16>(v));
  Append16(out, static_cast<u16>(v >> 16));
}

// A ZIP of stored members, written field by field; garbage bytes may stand
// after the first member.
std::vector<u8> StoredZip(const std::vector<Member>& members, std::string_view comment = "",
                          std::size_t garbageAfterFirst = 0) {
  // DOS time packs hour << 11 | minute << 5 | seconds / 2: 14 * 2048 + 30 * 32 = 29632.
  constexpr u16 kDosTime = (14 << 11) | (30 << 5);                // 14:30:00
  // DOS date packs (year - 1980) << 9 | month << 5 | day: 41 * 512 + 6 * 32 + 15 = 21199, which
  // the listings show as 2021-06-15.
  constexpr u16 kDosDate = ((2021 - 1980) << 9) | (6 << 5) | 15;  // 2021-06-15
  std::vector<u8> out;
  std::vector<u32> offsets;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // Each local header's offset is kept for the matching central directory entry.
    offsets.push_back(static_cast<u32>(out.size()));
    // zlib crc32 seeded with 0; both headers carry this CRC.
    const u32 crc = static_cast<u32>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
    // Local file header: signature, version 20, flags 0, method 0 (stored), time, date, CRC, then
    // compressed and uncompressed sizes, equal because the data is stored.
    Append32(out, 0x04034B50);
    Append16(out, 20);
    Append16(out, 0);
    Append16(out, 0);
    Append16(out, kDosTime);
    Append16(out, kDosDate);
    Append32(out, crc);
    Append32(out, static_cast<u32>(m.data.size()));
    Append32(out, static_cast<u32>(m.data.size()));
    // Name length, then an extra-field length of 0, so the data starts 30 + name bytes after the
    // header.
    Append16(out, static_cast<u16>(m.name.size()));
    Append16(out, 0);
    Append(out, m.name);
    out.insert(out.end(), m.data.begin(), m.data.end());
    // Garbage lands only between the first member's data and the second local header, which the
    // central directory still locates by its recorded offset.
    if (i == 0) out.insert(out.end(), garbageAfterFirst, 0x33);
  }
  // The central directory starts right after the last member's data and any garbage.
  const u32 directory = static_cast<u32>(out.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // Without listedSizes the real length goes into both size fields.
    const auto sizes =
        m.listedSizes.value_or(std::pair<u32, u32>{static_cast<u32>(m.data.size()), static_cast<u32>(m.data.size())});
    // Central directory header: signature, versions made by and needed, flags, method, time, date,
    // CRC, the listed sizes, name, extra and comment lengths, disk number, internal and external
    // attributes, then the local header offset.
    Append32(out, 0x02014B50);
    Append16(out, 20);
    Append16(out, 20);
    Append16(out, 0);
    Append16(out, 0);
    Append16(out, kDosTime);
    Append16(out, kDosDate);
    Append32(out, static_cast<u32>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size()))));
    Append32(out, sizes.first);
    Append32(out, sizes.second);
    Append16(out, static_cast<u16>(m.name.size()));
    Append16(out, 0);
    Append16(out, 0);
    Append16(out, 0);
    Append16(out, 0);
    Append32(out, 0);
    Append32(out, offsets[i]);
    Append(out, m.name);
  }
  // Byte count of all central entries, stored in the end record.
  const u32 directoryBytes = static_cast<u32>(out.size()) - directory;
  // End of central directory record: both disk numbers 0, entry counts on this disk and in total,
  // directory size and offset, then the comment length and comment; without a comment it is 22
  // bytes long.
  Append32(out, 0x06054B50);
  Append16(out, 0);
  Append16(out, 0);
  Append16(out, static_cast<u16>(members.size()));
  Append16(out, static_cast<u16>(members.size()));
  Append32(out, directoryBytes);
  Append32(out, directory);
  Append16(out, static_cast<u16>(comment.size()));
  Append(out, comment);
  return out;
}

// The fixed 37-byte length keeps offsets predictable, as the 72 and 68 in later tests rely on.
std::vector<Member> Named(const std::vector<std::string>& names) {
  std::vector<Member> out;
  for (const std::string& name : names) out.push_back({name, std::vector<u8>(37, 'z'), std::nullopt});
  return out;
}

// The walk as carving drives it: each answer for more data brings a window
// of 8 KiB that starts at the wanted offset.
SizeResult WalkInWindows(const std::vector<u8>& disk) {
  // One state carries the walk across calls; each window starts at the offset last asked for and
  // passes that offset to the ByteView as its position.
  ZipWalkState state;
  u64 start = 0;
  // The round cap turns a walk that never settles into an invalid result instead of an endless
  // loop.
  for (int round = 0; round < 100000; ++round) {
    // A request past the end is clamped, so the last window is empty and the walk has to decide
    // without more data.
    const std::size_t from = static_cast<std::size_t>(std::min<u64>(start, disk.size()));
    const std::size_t length = std::min<std::size_t>(8192, disk.size() - from);
    const SizeResult r = ZipSizeStep(state, ByteView(disk.data() + from, length, from));
    // Any final status, valid or invalid, is returned as is; only kNeedMore goes on to another
    // window.
    if (r.status != SizeStatus::kNeedMore) return r;
    EXPECT_GE(r.needOffset, from);  // never asks again for what it had
    start = r.needOffset;
  }
  return SizeInvalid();
}

// The 129th and 130th cases show that member names decide the type only within the first 129 local
// headers.
TEST(ZipSize, MemberNamesTellTheKind) {
  std::vector<std::string> filler;
  // 128 filler names, so the next name added is the 129th local header.
  for (int i = 0; i < 128; ++i) filler.push_back("f" + std::to_string(i));
  std::vector<std::string> late128 = filler;
  late128.push_back("word/_rels/document.xml.rels");  // the 129th header
  std::vector<std::string> late129 = filler;
  late129.push_back("x");
  late129.push_back("word/_rels/document.xml.rels");  // the 130th header

  struct Case {
    const char* what;
    std::vector<std::string> names;
    u32 type;
  };
  // The 118 type needs content/riffData.cdr or content/dataFileList.dat together with links.xml,
  // at the root or under META-INF. The '.bak' case shows names are compared whole, not by prefix,
  // and word/document.xml without the rels file stays plain.
  const Case cases[] = {
      {"docx", {"[Content_Types].xml", "word/_rels/document.xml.rels", "word/document.xml"}, 37},
      {"xlsx", {"xl/_rels/workbook.xml.rels"}, 38},
      {"pptx", {"ppt/_rels/presentation.xml.rels"}, 89},
      {"cdr, links first", {"links.xml", "content/riffData.cdr"}, 118},
      {"cdr, links last", {"content/riffData.cdr", "META-INF/links.xml"}, 118},
      {"cdr, data list", {"content/dataFileList.dat", "links.xml"}, 118},
      {"riff data alone", {"content/riffData.cdr"}, 61},
      {"plain", {"readme.txt", "word/document.xml"}, 61},
      {"name with a longer tail", {"word/_rels/document.xml.rels.bak"}, 61},
      {"129th header", late128, 37},
      {"130th header", late129, 61},
  };
  for (const Case& c : cases) {
    std::vector<u8> file = StoredZip(Named(c.names));
    const u64 size = file.size();
    // 4096 zero bytes after the end record stand for whatever follows on disk; the result must
    // still be the unpadded size.
    file.resize(file.size() + 4096, 0);
    ZipWalkState state;
    const SizeResult r = ZipSizeStep(state, View(file));
    ASSERT_EQ(r.status, SizeStatus::kValid) << c.what;
    EXPECT_EQ(r.type, c.type) << c.what;
    EXPECT_EQ(r.size, size) << c.what;
    // The windowed walk must agree with the single call on type and size.
    const SizeResult windows = WalkInWindows(file);
    EXPECT_EQ(windows.type, c.type) << c.what;
    EXPECT_EQ(windows.size, size) << c.what;
  }
}

TEST(ZipSize, CommentAndGarbageBetweenHeaders) {
  // A 10-byte archive comment and 200 bytes of 0x33 after the first member: the size must include
  // the comment, and the garbage must neither stop the walk nor change the plain type.
  std::vector<u8> file = StoredZip(Named({"a.txt", "b.txt"}), "0123456789", 200);
  const u64 size = file.size();
  file.resize(size + 4096, 0);
  ZipWalkState state;
  const SizeResult r = ZipSizeStep(state, View(file));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.size, size);  // the end record's offset + 22 + 10
  EXPECT_EQ(r.type, 61u);
}

TEST(ZipSize, NoRecordAndNoPkIsInvalidButAShortWindowWaits) {
  std::vector<u8> file = StoredZip(Named({"a.txt"}));
  // The first 72 bytes are the single member's local header (30), name 'a.txt' (5) and data (37),
  // with no central directory or end record, followed by 5000 bytes of 0x11 that hold no
  // signature.
  std::vector<u8> junk(file.begin(), file.begin() + 30 + 5 + 37);
  junk.resize(junk.size() + 5000, 0x11);
  ZipWalkState state;
  // With 5072 bytes at hand and nothing found, the walk gives up.
  EXPECT_EQ(ZipSizeStep(state, View(junk)).status, SizeStatus::kInvalid);
  // With only 1000 bytes the archive cannot be ruled out yet, so the walk asks for more from
  // offset 72, right after the member's data.
  std::vector<u8> shortJunk(junk.begin(), junk.begin() + 1000);
  ZipWalkState again;
  const SizeResult wait = ZipSizeStep(again, View(shortJunk));
  EXPECT_EQ(wait.status, SizeStatus::kNeedMore);
  EXPECT_EQ(wait.needOffset, 72u);
}

TEST(ZipArchive, WholeArchiveCheck) {
  // Each member with a one-byte name takes 30 + 1 + 37 = 68 bytes, so the second local header
  // starts at 68.
  const std::vector<u8> file = StoredZip(Named({"a", "b"}));
  EXPECT_EQ(ZipArchiveComplete(View(file)), SizeStatus::kValid);
  // 60 bytes end inside the first member, which counts as incomplete rather than wrong.
  const std::vector<u8> cut(file.begin(), file.begin() + 60);
  EXPECT_EQ(ZipArchiveComplete(View(cut)), SizeStatus::kNeedMore);
  std::vector<u8> bad = file;
  bad[68] = 'Q';  // the second local header's signature
  EXPECT_EQ(ZipArchiveComplete(View(bad)), SizeStatus::kInvalid);
}

// Each row shows compressed * 100 / uncompressed from the central sizes as a whole percent, e.g.
// 50 of 100 gives 50%. The DOS date and time and the name follow, after the given header line,
// each line ending in CRLF.
TEST(ZipListing, RatioColumnsAndEmptyMembers) {
  std::vector<Member> members = {
      {"stored.bin", std::vector<u8>(100, 1), std::pair<u32, u32>{100, 100}},
      {"half.txt", std::vector<u8>(10, 1), std::pair<u32, u32>{50, 100}},
      {"small.txt", std::vector<u8>(10, 1), std::pair<u32, u32>{5, 100}},
      // An empty file deflated to two bytes: no ratio, and no division by 0.
      {"empty.txt", {}, std::pair<u32, u32>{2, 0}},
      {"nothing.txt", {}, std::pair<u32, u32>{0, 0}},
      {"tiny.txt", {}, std::pair<u32, u32>{1, 1000}},  // ratio 0: left out
      // 32-bit products would wrap; the ratio is exact.
      {"odd.bin", {}, std::pair<u32, u32>{0xFFFFFFFFu, 1}},
  };
  const std::vector<u8> file = StoredZip(members);
  const std::string listing = ZipMemberListing(View(file), "Ratio  Date  Name");
  // Rows with no ratio (uncompressed 0) or a ratio of 0 (1 * 100 / 1000 = 0) are dropped entirely;
  // odd.bin gives 4294967295 * 100 = 429496729500.
  EXPECT_EQ(listing,
            "Ratio  Date  Name\r\n"
            "100%    2021-06-15 14:30   stored.bin\r\n"
            "50%     2021-06-15 14:30   half.txt\r\n"
            "5%      2021-06-15 14:30   small.txt\r\n"
            "429496729500%    2021-06-15 14:30   odd.bin\r\n");
}

TEST(ZipListing, ListingIsCutAt16KiB) {
  std::vector<Member> members;
  // 600 rows of about 56 bytes each, over 33000 in all, run well past 16 KiB.
  for (int i = 0; i < 600; ++i) members.push_back({"member-with-a-long-name-" + std::to_string(i), {1, 2, 3}, {}});
  const std::string listing = ZipMemberListing(View(StoredZip(members)), "L");
  // At most 16384 bytes, yet above 16000, so the listing is filled close to the cap rather than
  // stopped early.
  EXPECT_LE(listing.size(), 16384u);
  EXPECT_GT(listing.size(), 16000u);
}

// A RAR 2.9 archive: marker, archive header, one file, end of archive.
std::vector<u8> SmallRar(u16 fileHeadBytes) {
  // The seven-byte marker block.
  std::vector<u8> out = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  // Archive header: head type 's' at byte 2 and head size 13 at byte 5.
  const std::vector<u8> archive = {0, 0, 's', 0, 0, 13, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), archive.begin(), archive.end());
  const std::string name = "photos/img_0001.jpg";
  // The 32-byte fixed part of the file header: type 't', flags 0x8000, head size as given, packed
  // and unpacked sizes, DOS time and date, and name length at 26; the name follows at 32.
  std::vector<u8> file(32, 0);
  file[2] = 't';
  PutU16(file, 3, 0x8000);
  PutU16(file, 5, fileHeadBytes);
  PutU32(file, 7, 250);                                     // packed
  PutU32(file, 11, 1000);                                   // unpacked
  PutU16(file, 20, (9 << 11) | (5 << 5));                   // 09:05
  PutU16(file, 22, ((2019 - 1980) << 9) | (12 << 5) | 24);  // 2019-12-24
  PutU16(file, 26, static_cast<u16>(name.size()));
  file.insert(file.end(), name.begin(), name.end());
  // 250 bytes matching the packed size, which the walk steps over to reach the end block.
  file.insert(file.end(), 250, 0x77);  // packed data
  out.insert(out.end(), file.begin(), file.end());
  // End-of-archive block: type '{', head size 7.
  const std::vector<u8> end = {0, 0, '{', 0, 0, 7, 0};
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

TEST(RarListing, FileBlocksAndAHeadSizeOfZero) {
  // Head size 51 = 32 + 19, the fixed part plus the 19-character name; 250 packed of 1000 gives
  // 25%.
  EXPECT_EQ(RarMemberListing(View(SmallRar(32 + 19)), "L"), "L\r\n25%     2019-12-24 09:05   photos/img_0001.jpg\r\n");
  // A head size of 0 would never move the walk on: the walk ends.
  EXPECT_EQ(RarMemberListing(View(SmallRar(0)), "L").substr(0, 3), "L\r\n");
}

// ---------------------------------------------------------------------------
// Documents made by real tools.

std::optional<std::vector<u8>> MakeDocx() {
  // Returns nullopt when python3 lacks the docx module. Author and last modifier differ, as do the
  // created and modified times, so the test can tell which one each detail reports.
  if (!testing::HavePython({"docx"})) return std::nullopt;
  return testing::MadeFile(
      "report.docx",
      "/usr/bin/python3 -c \"import docx,sys,datetime; d=docx.Document(); "
      "d.add_paragraph('Quarterly report: north/south'); d.add_paragraph('Second paragraph'); "
      "p=d.core_properties; p.author='Alice Writer'; p.last_modified_by='Bob Editor'; "
      "p.created=datetime.datetime(2021,3,4,5,6,7); p.modified=datetime.datetime(2022,8,9,10,11,12); "
      "d.save(sys.argv[1])\" {out}");
}

TEST(OoxmlDocuments, DocxFromPythonDocx) {
  const auto file = MakeDocx();
  if (!file) GTEST_SKIP() << "python3-docx is not installed";
  std::vector<u8> disk = *file;
  disk.resize(disk.size() + 8192, 0);
  ZipWalkState state;
  const SizeResult r = ZipSizeStep(state, View(disk));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 37u);
  EXPECT_EQ(r.size, file->size());
  const SizeResult windows = WalkInWindows(disk);
  EXPECT_EQ(windows.size, file->size());

  // As carving calls it: on the data at hand, the file and what follows it.
  const auto details = OoxmlDetails(37, View(disk));
  ASSERT_TRUE(details.has_value());
  // a holds the last modifier, not the author.
  EXPECT_EQ(details->a, u"Bob Editor");
  // Paragraph texts are joined with nothing between them, and ':' and '/' become '_'.
  EXPECT_EQ(details->c, u"Quarterly report_ north_southSecond paragraph");
  struct tm utc {};
  // The modified time 2022-08-09 10:11:12: tm_year counts from 1900 (122) and tm_mon from 0 (7);
  // timegm reads it as UTC before LocalTimeText formats it.
  utc.tm_year = 122, utc.tm_mon = 7, utc.tm_mday = 9, utc.tm_hour = 10, utc.tm_min = 11, utc.tm_sec = 12;
  EXPECT_EQ(details->d, LocalTimeText(timegm(&utc)));

  const std::string listing = ZipMemberListing(View(disk), "L");
  // Each row ends with three spaces, the member name and CRLF.
  EXPECT_NE(listing.find("   word/document.xml\r\n"), std::string::npos);
}

TEST(OoxmlDocuments, XlsxFromOpenpyxlWithNamespacedCreator) {
  if (!testing::HavePython({"openpyxl"})) GTEST_SKIP() << "python3-openpyxl is not installed";
  const auto file = testing::MadeFile(
      "stock.xlsx",
      "/usr/bin/python3 -c \"import openpyxl,sys; b=openpyxl.Workbook(); s=b.active; s['A1']='Inventory'; "
      "b.properties.creator='Carol'; b.properties.lastModifiedBy='Dave'; b.save(sys.argv[1])\" {out}");
  ASSERT_TRUE(file.has_value());
  std::vector<u8> disk = *file;
  disk.resize(disk.size() + 8192, 0);
  ZipWalkState state;
  const SizeResult r = ZipSizeStep(state, View(disk));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 38u);
  EXPECT_EQ(r.size, file->size());
  // Runs on the file alone, without the padding the size walk got.
  const auto core = OoxmlCoreProperties(View(*file));
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ(core->creator, u"Carol");
  EXPECT_EQ(core->lastModifiedBy, u"Dave");
  // 19 characters, the length of a date and time given to the second.
  EXPECT_EQ(core->modified.size(), 19u);
}

// Slides and shared strings written with the standard zipfile module.
TEST(OoxmlDocuments, SlidesPastTheBudgetAreLeftOutAndSharedStringsAreRead) {
  if (!testing::HavePython({"zipfile"})) GTEST_SKIP() << "python3 is not installed";
  // Slide 2 carries over 20000 bytes of XML (5000 '<x/>'), slides 1 and 3 are small; core.xml has
  // a creator but no last modifier.
  const auto pptx = testing::MadeFile(
      "deck.pptx",
      "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
      "z.writestr('[Content_Types].xml','<Types/>'); z.writestr('ppt/_rels/presentation.xml.rels','<R/>'); "
      "z.writestr('ppt/slides/slide1.xml','<p:sld><a:t>Welcome</a:t></p:sld>'); "
      "z.writestr('ppt/slides/slide2.xml','<p:sld><a:t>Big</a:t>'+'<x/>'*5000+'</p:sld>'); "
      "z.writestr('ppt/slides/slide3.xml','<p:sld><a:t> aboard</a:t></p:sld>'); "
      "z.writestr('docProps/core.xml','<cp:coreProperties><dc:creator>Eve</dc:creator>"
      "<dcterms:modified "
      "xsi:type=\\\"dcterms:W3CDTF\\\">2020-01-02T03:04:05Z</dcterms:modified></cp:coreProperties>'); "
      "z.close()\" {out}");
  ASSERT_TRUE(pptx.has_value());
  ZipWalkState state;
  std::vector<u8> disk = *pptx;
  disk.resize(disk.size() + 4096, 0);
  const SizeResult r = ZipSizeStep(state, View(disk));
  EXPECT_EQ(r.type, 89u);
  EXPECT_EQ(r.size, pptx->size());
  // Slide 2's 'Big' is left out while slide 3 after it still counts; texts are joined as they are,
  // so ' aboard' keeps its leading space.
  EXPECT_EQ(OoxmlFirstText(89, View(*pptx)), u"Welcome aboard");
  const auto details = OoxmlDetails(89, View(disk));  // the data at hand: the file and what follows
  ASSERT_TRUE(details.has_value());
  // With no last modifier, a holds the creator.
  EXPECT_EQ(details->a, u"Eve");
  EXPECT_EQ(details->c, u"Welcome aboard");
  // 1577934245 is 2020-01-02T03:04:05Z: 1577836800 for 2020-01-01 plus 86400 + 3 * 3600 + 4 * 60 +
  // 5.
  EXPECT_EQ(details->d, LocalTimeText(1577934245));

  const auto xlsx = testing::MadeFile(
      "strings.xlsx",
      "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
      "z.writestr('xl/_rels/workbook.xml.rels','<R/>'); "
      "z.writestr('xl/sharedStrings.xml','<?xml "
      "version=\\\"1.0\\\"?>\\r\\n<sst><si><t>Caf\\u00e9</t></si><si><t>Menu</t></si></sst>'); "
      "z.close()\" {out}");
  ASSERT_TRUE(xlsx.has_value());
  // The <t> texts of the shared strings are joined in order, the declaration and CRLF before <sst>
  // add nothing, and é arrives as U+00E9.
  EXPECT_EQ(OoxmlFirstText(38, View(*xlsx)), u"Caf\u00E9Menu");
}

// A document member that inflates to 512 MiB: only the part whose text is
// used is inflated.
TEST(OoxmlDocuments, HugeMemberIsInflatedOnlyAsFarAsUsed) {
  if (!testing::HavePython({"zipfile"})) GTEST_SKIP() << "python3 is not installed";
  // Each write is 11 * 95325 = 1048575 bytes; 512 of them give 536870400 bytes once inflated,
  // written with force_zip64.
  const auto bomb = testing::MadeFile(
      "bomb.docx",
      "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
      "z.writestr('word/_rels/document.xml.rels','<R/>'); f=z.open('word/document.xml','w', force_zip64=True); "
      "[f.write(b'<a>word</a>'*95325) for i in range(512)]; f.close(); z.close()\" {out}");
  ASSERT_TRUE(bomb.has_value());
  const auto text = OoxmlFirstText(37, View(*bomb));
  ASSERT_TRUE(text.has_value());
  // The text is cut at exactly 16384 characters.
  EXPECT_EQ(text->size(), 16384u);
}

TEST(ZipTools, ArchiveFromTheZipProgram) {
  if (!testing::HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  const std::string dir = testing::WorkDir();
  // 3000 random bytes and 2000 number lines give two members of unlike content; -X leaves extra
  // attributes out.
  ASSERT_TRUE(testing::Run("cd '" + dir + "' && head -c 3000 /dev/urandom > rnd.bin && seq 1 2000 > seq.txt"));
  const auto file = testing::MadeFile("tool.zip", "cd '" + dir + "' && zip -q -X {out} rnd.bin seq.txt");
  ASSERT_TRUE(file.has_value());
  std::vector<u8> disk = *file;
  disk.resize(disk.size() + 4096, 0);
  ZipWalkState state;
  const SizeResult r = ZipSizeStep(state, View(disk));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  // No member name matches a document kind, so the type is the plain one.
  EXPECT_EQ(r.type, 61u);
  EXPECT_EQ(r.size, file->size());
  const std::string listing = ZipMemberListing(View(*file), "L");
  EXPECT_NE(listing.find("   rnd.bin\r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("   seq.txt\r\n"), std::string::npos) << listing;
}

}  // namespace
}  // namespace solvane

namespace solvane {
namespace {

// Bytes of the text, no terminator.
std::vector<u8> Text(std::string_view text) { return std::vector<u8>(text.begin(), text.end()); }

// However short, a whole document gives its details: here a docx of a few
// hundred bytes.
TEST(OoxmlDocuments, ATinyDocumentStillGivesItsDetails) {
  // Three stored members, under 1 KiB in all and with no padding after them, so the walk and the
  // details see exactly the file.
  const std::vector<u8> file = StoredZip({
      {"word/_rels/document.xml.rels", Text("<R/>"), std::nullopt},
      {"word/document.xml", Text("<w:t>Tiny note</w:t>"), std::nullopt},
      {"docProps/core.xml", Text("<dc:creator>Eve</dc:creator>"), std::nullopt},
  });
  ASSERT_LT(file.size(), 1024u);
  ZipWalkState state;
  const SizeResult r = ZipSizeStep(state, View(file));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 37u);
  const auto details = OoxmlDetails(37, View(file));
  ASSERT_TRUE(details.has_value());
  // Only a creator is set, so a holds it.
  EXPECT_EQ(details->a, u"Eve");
  EXPECT_EQ(details->c, u"Tiny note");
}

// Members written as a stream: the local headers carry no sizes, a data
// descriptor (with or without its signature) follows each member's data.
TEST(ZipSize, StreamedMembersArePassedByTheirDataDescriptors) {
  // The same archive is built twice: descriptors with and without their 0x08074B50 signature.
  for (bool signature : {true, false}) {
    SCOPED_TRACE(signature ? "with signature" : "without signature");
    std::vector<u8> file;
    std::vector<u32> offsets;
    // data.bin is longer than one 8 KiB window, and document.xml's text holds 'PK' as well.
    const std::vector<std::pair<std::string, std::vector<u8>>> members = {
        {"word/_rels/document.xml.rels", Text("<R/>")},
        // Data holding "PK" and no descriptor-like bytes right after it.
        {"word/media/data.bin", std::vector<u8>(9000, 'P')},
        {"word/document.xml", Text("<w:t>PK</w:t>")}};
    for (const auto& [name, data] : members) {
      offsets.push_back(static_cast<u32>(file.size()));
      Append32(file, 0x04034B50);
      Append16(file, 20);
      Append16(file, 0x0008);  // sizes in a data descriptor
      Append16(file, 0);
      // Time and date both 0.
      Append32(file, 0);
      Append32(file, 0);  // CRC
      Append32(file, 0);  // compressed size
      // Uncompressed size, also left 0 for the descriptor to give.
      Append32(file, 0);
      Append16(file, static_cast<u16>(name.size()));
      Append16(file, 0);
      Append(file, name);
      file.insert(file.end(), data.begin(), data.end());
      if (signature) Append32(file, 0x08074B50);
      // Descriptor body: CRC, then compressed and uncompressed sizes, equal since nothing is
      // compressed.
      Append32(file, static_cast<u32>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
      Append32(file, static_cast<u32>(data.size()));
      Append32(file, static_cast<u32>(data.size()));
    }
    const u32 directory = static_cast<u32>(file.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Central entries carry only signature, name and local header offset. Versions, flags,
      // method, time, date, CRC and sizes (24 bytes) and disk number and attributes (8 bytes) are
      // zero, so sizes can come only from the descriptors.
      Append32(file, 0x02014B50);
      file.resize(file.size() + 24, 0);
      Append16(file, static_cast<u16>(members[i].first.size()));
      Append16(file, 0);
      Append16(file, 0);
      file.resize(file.size() + 8, 0);
      Append32(file, offsets[i]);
      Append(file, members[i].first);
    }
    const u32 directoryBytes = static_cast<u32>(file.size()) - directory;
    Append32(file, 0x06054B50);
    // Both disk numbers in one 32-bit zero.
    Append32(file, 0);
    Append16(file, static_cast<u16>(members.size()));
    Append16(file, static_cast<u16>(members.size()));
    Append32(file, directoryBytes);
    Append32(file, directory);
    Append16(file, 0);
    std::vector<u8> disk = file;
    // Padding of 0x5A rather than zeros.
    disk.resize(disk.size() + 4096, 0x5A);
    ZipWalkState state;
    const SizeResult r = ZipSizeStep(state, View(disk));
    ASSERT_EQ(r.status, SizeStatus::kValid);
    EXPECT_EQ(r.size, file.size());
    EXPECT_EQ(r.type, 37u);
    EXPECT_EQ(ZipArchiveComplete(View(disk)), SizeStatus::kValid);
    // Fed in windows, the search goes on where it stopped.
    EXPECT_EQ(WalkInWindows(disk).size, file.size());
  }
}

}  // namespace
}  // namespace solvane
