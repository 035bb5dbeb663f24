/*
 * Tests the compound-file readers: the length, kind and need-more answers of CompoundSizeAndKind,
 * plus ExcelFirstText, WordFirstText, CompoundDetails and CleanTextForName. CompoundBuilder lays
 * out a small compound file in memory. A test adds stream entries, may edit the public fat vector
 * before Build, and may change bytes of the built result afterwards. Record, Bof, SummaryStream,
 * Lpstr and FileTimeValue build the stream contents passed to AddStreamEntry. Sample tests use
 * public files or files made with a Python library, and skip when those are absent.
 */
#include "filetypes/readers/ole2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "fixture_tools.h"

namespace solvane {
namespace {

using testing::View;

// FAT values: a free sector, the end of a chain, and a sector that itself holds FAT entries.
constexpr u32 kFree = 0xFFFFFFFF;
constexpr u32 kEnd = 0xFFFFFFFE;
constexpr u32 kFatMark = 0xFFFFFFFD;

// A compound file laid out by hand: sector 0 holds the FAT, sectors 1 and 2
// the directory (up to 8 entries at 512 bytes per sector), streams follow in
// whole sectors. Tests change the FAT or the header bytes afterwards to make
// the faults they need.
class CompoundBuilder {
 public:
  explicit CompoundBuilder(u32 sectorBytes = 512) : sectorBytes_(sectorBytes) {
    // The FAT is a single sector of 4-byte entries: 128 at 512 bytes, 1024 at 4096. This caps how
    // many sectors AddStream can chain before fat.at throws.
    fat.assign(sectorBytes / 4, kFree);
    // Sector 0 is marked as the FAT itself, and sectors 1 then 2 form the directory chain that
    // Build fills with entries.
    fat[0] = kFatMark;
    fat[1] = 2;
    fat[2] = kEnd;
    sectors_.resize(3, std::vector<u8>(sectorBytes, 0));
  }

  // Stores data in consecutive sectors chained in the FAT; streams of 4096
  // bytes or more are read through the FAT, so short data is padded.
  u32 AddStream(std::vector<u8> data, bool padToFatStream = true) {
    // 4096 matches the mini stream cutoff Build writes at header offset 56, so padded streams sit
    // in regular sectors; the header also says there is no mini FAT.
    if (padToFatStream && data.size() < 4096) data.resize(4096, 0);
    const u32 first = static_cast<u32>(sectors_.size());
    // Rounds up: a padded 4096-byte stream takes 8 sectors of 512 bytes, or 1 sector of 4096.
    const std::size_t count = (data.size() + sectorBytes_ - 1) / sectorBytes_;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<u8> sector(sectorBytes_, 0);
      for (std::size_t k = 0; k < sectorBytes_ && i * sectorBytes_ + k < data.size(); ++k) {
        sector[k] = data[i * sectorBytes_ + k];
      }
      const u32 index = static_cast<u32>(sectors_.size());
      sectors_.push_back(sector);
      // Each sector links to the next one just appended, and the last ends with kEnd, so a
      // stream's chain is always consecutive.
      fat.at(index) = i + 1 < count ? index + 1 : kEnd;
    }
    return first;
  }

  void AddEntry(std::u16string name, u8 type, u32 start, u32 size) {
    entries_.push_back({std::move(name), type, start, size});
  }
  // A stream entry for data added with AddStream (padded size recorded).
  void AddStreamEntry(const std::u16string& name, std::vector<u8> data) {
    // The recorded size is the padded size, so Bytes("x") is entered as a 4096-byte stream.
    const u32 size = static_cast<u32>(std::max<std::size_t>(data.size(), 4096));
    const u32 start = AddStream(std::move(data));
    // Type 2 marks a stream entry; Build gives the root entry type 5.
    AddEntry(name, 2, start, size);
  }

  std::vector<u8> Build() const {
    // One header block plus one block per sector; a sector n lands at byte sectorBytes_ * (n + 1).
    std::vector<u8> out(sectorBytes_ * (sectors_.size() + 1), 0);
    const u8 signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(signature, signature + 8, out.begin());
    PutU16(out, 24, 0x3E);
    // These two fields follow the sector size: a shift of 9 gives 512 bytes and a shift of 12
    // gives 4096; 6 gives 64-byte mini sectors.
    PutU16(out, 26, sectorBytes_ == 4096 ? 4 : 3);
    PutU16(out, 28, 0xFFFE);
    PutU16(out, 30, sectorBytes_ == 4096 ? 12 : 9);
    PutU16(out, 32, 6);
    PutU32(out, 44, 1);     // FAT sectors
    PutU32(out, 48, 1);     // first directory sector
    PutU32(out, 56, 4096);  // mini stream cutoff
    PutU32(out, 60, kEnd);  // no mini FAT
    PutU32(out, 68, kEnd);  // no DIFAT
    PutU32(out, 76, 0);     // FAT sector 0
    // The header's remaining 108 DIFAT slots, up to byte 512, are marked free, so only sector 0 is
    // listed as a FAT sector.
    for (std::size_t i = 1; i < 109; ++i) PutU32(out, 76 + 4 * i, kFree);

    std::vector<u8> fatSector(sectorBytes_, 0);
    for (std::size_t i = 0; i < fat.size(); ++i) PutU32(fatSector, 4 * i, fat[i]);
    std::vector<u8> dir(2 * sectorBytes_, 0);
    std::vector<Entry> all = entries_;
    // The root entry is always entry 0, with no start sector and size 0; the tests rename its
    // first byte to make a broken file.
    all.insert(all.begin(), Entry{u"Root Entry", 5, kEnd, 0});
    // Each entry takes 128 bytes and the loop stops when the two directory sectors are full: 8
    // entries at 512 bytes, the root included.
    for (std::size_t e = 0; e < all.size() && 128 * (e + 1) <= dir.size(); ++e) {
      const std::size_t at = 128 * e;
      for (std::size_t c = 0; c < all[e].name.size() && c < 31; ++c) PutU16(dir, at + 2 * c, all[e].name[c]);
      // The name length is in bytes including the terminating zero: "Root Entry" has 10 characters
      // and gives 22.
      PutU16(dir, at + 64, static_cast<u16>(2 * all[e].name.size() + 2));
      dir[at + 66] = all[e].type;
      // The left, right and child links are all set to kFree, so the entries form no tree.
      PutU32(dir, at + 68, kFree);
      PutU32(dir, at + 72, kFree);
      PutU32(dir, at + 76, kFree);
      PutU32(dir, at + 116, all[e].start);
      PutU32(dir, at + 120, all[e].size);
    }
    auto place = [&](std::size_t sector, const u8* data) {
      std::copy(data, data + sectorBytes_, out.begin() + static_cast<std::ptrdiff_t>(sectorBytes_ * (sector + 1)));
    };
    // Sectors 0 to 2 of sectors_ are only zero placeholders; their bytes come from the FAT and
    // directory buffers built here.
    place(0, fatSector.data());
    place(1, dir.data());
    place(2, dir.data() + sectorBytes_);
    for (std::size_t s = 3; s < sectors_.size(); ++s) place(s, sectors_[s].data());
    return out;
  }

  std::vector<u32> fat;

 private:
  struct Entry {
    std::u16string name;
    u8 type;
    u32 start;
    u32 size;
  };
  u32 sectorBytes_;
  std::vector<std::vector<u8>> sectors_;
  std::vector<Entry> entries_;
};

std::vector<u8> Bytes(std::string_view text) { return std::vector<u8>(text.begin(), text.end()); }

// A BIFF record.
void Record(std::vector<u8>& out, u16 type, const std::vector<u8>& data) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  PutU16(out, at, type);
  PutU16(out, at + 2, static_cast<u16>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A 16-byte record body holding a version word, then the kind word; the remaining bytes are zero.
std::vector<u8> Bof(u16 kind) {
  std::vector<u8> data(16, 0);
  PutU16(data, 0, 0x0600);
  PutU16(data, 2, kind);
  return data;
}

// A SummaryInformation stream with the given properties: (id, VT type,
// value bytes after the type word).
std::vector<u8> SummaryStream(const std::vector<std::tuple<u32, u16, std::vector<u8>>>& props) {
  // A 48-byte header with the byte-order word at 0, a section count of 1 at 24, and the section's
  // offset (48) at 44.
  std::vector<u8> out(48, 0);
  PutU16(out, 0, 0xFFFE);
  PutU32(out, 24, 1);   // one section
  PutU32(out, 44, 48);  // at 48
  const std::size_t section = 48;
  // The section starts with its size and its property count, then one (id, offset) pair per
  // property; values follow these pairs.
  const std::size_t pairs = 8 + 8 * props.size();
  std::vector<u8> sec(pairs, 0);
  PutU32(sec, 4, static_cast<u32>(props.size()));
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [id, type, value] = props[i];
    PutU32(sec, 8 + 8 * i, id);
    // Offsets are taken from the section start, which is the vector's length before the value is
    // appended.
    PutU32(sec, 12 + 8 * i, static_cast<u32>(sec.size()));
    std::vector<u8> head(4, 0);
    PutU16(head, 0, type);
    sec.insert(sec.end(), head.begin(), head.end());
    sec.insert(sec.end(), value.begin(), value.end());
    while (sec.size() % 4 != 0) sec.push_back(0);
  }
  // The size is written last, once every value is in. For one Lpstr("Bob") property: 16 bytes of
  // pairs, a 4-byte type word and 8 value bytes give 28.
  PutU32(sec, 0, static_cast<u32>(sec.size()));
  out.resize(section);
  out.insert(out.end(), sec.begin(), sec.end());
  return out;
}

std::vector<u8> Lpstr(std::string_view text) {
  std::vector<u8> v(4, 0);
  // The count includes the terminating zero, so "Bob" is stored as 4 then four bytes.
  PutU32(v, 0, static_cast<u32>(text.size() + 1));
  v.insert(v.end(), text.begin(), text.end());
  v.push_back(0);
  return v;
}

std::vector<u8> FileTimeValue(u64 fileTime) {
  std::vector<u8> v(8, 0);
  PutU64(v, 0, fileTime);
  return v;
}

// ---------------------------------------------------------------------------

TEST(CompoundSize, TheFirstKnownStreamNameDecidesTheKind) {
  struct Case {
    std::vector<std::u16string> names;
    u32 type;
  };
  // The names are added in order; the expected kind comes from the first name the reader accepts,
  // and 0 means the file must be invalid.
  const Case cases[] = {
      {{u"\u0005SummaryInformation", u"WordDocument"}, 36},
      {{u"Workbook", u"WordDocument"}, 87},
      {{u"Book"}, 87},
      {{u"Props"}, 91},
      {{u"VisioDocument"}, 96},
      {{u"PowerPoint Document"}, 90},
      {{u"Pictures", u"WordDocument"}, 90},
      {{u"Word\u0001Document", u"Workbook"}, 87},  // a name with a control character is not usable
      {{u"Contents", u"Data"}, 0},                 // nothing known: no found file
  };
  for (const Case& c : cases) {
    CompoundBuilder b;
    for (const auto& name : c.names) b.AddStreamEntry(name, Bytes("x"));
    const std::vector<u8> file = b.Build();
    const SizeResult r = CompoundSizeAndKind(View(file));
    if (c.type == 0) {
      EXPECT_EQ(r.status, SizeStatus::kInvalid) << ToUtf8(c.names[0]);
    } else {
      ASSERT_EQ(r.status, SizeStatus::kValid) << ToUtf8(c.names[0]);
      EXPECT_EQ(r.type, c.type) << ToUtf8(c.names[0]);
      // The built file ends right after its last sector, so the reported size equals its length.
      EXPECT_EQ(r.size, file.size());
    }
  }
}

TEST(CompoundSize, EndsAfterTheLastSectorInUseAndWaitsForIt) {
  CompoundBuilder b;
  b.AddStreamEntry(u"WordDocument", Bytes("text"));
  // Sector 99 starts at byte 512 * 100 and ends at 51712, well past the 6144 bytes Build writes on
  // its own.
  b.fat[99] = kEnd;  // a lone sector far out, as a stream the table still holds
  std::vector<u8> file = b.Build();
  // Bytes beyond the FAT's last sector are added, so the size must come from the table and not
  // from the buffer's length.
  file.resize(51712 + 4096, 0);  // the disk goes on after the file
  const SizeResult whole = CompoundSizeAndKind(View(file));
  ASSERT_EQ(whole.status, SizeStatus::kValid);
  EXPECT_EQ(whole.size, 51712u);  // 512 x (2 + 99)

  // Only 40000 of the 51712 bytes are present, so the reader reports the full length it needs
  // while already giving size and kind.
  const std::vector<u8> part(file.begin(), file.begin() + 40000);
  const SizeResult early = CompoundSizeAndKind(View(part));
  ASSERT_EQ(early.status, SizeStatus::kNeedMore);
  EXPECT_EQ(early.needOffset, 0u);
  EXPECT_EQ(early.needLength, 51712u);
  EXPECT_EQ(early.size, 51712u);
  EXPECT_EQ(early.type, 36u);

  // With only the header, the next bytes it asks for end with FAT sector 0, which is the block at
  // 512 to 1024.
  const std::vector<u8> header(file.begin(), file.begin() + 512);
  const SizeResult bare = CompoundSizeAndKind(View(header));
  ASSERT_EQ(bare.status, SizeStatus::kNeedMore);
  EXPECT_EQ(bare.needLength, 1024u);  // the FAT sector
}

TEST(CompoundSize, FourKilobyteSectors) {
  CompoundBuilder b(4096);
  b.AddStreamEntry(u"Workbook", Bytes("x"));
  const std::vector<u8> file = b.Build();
  const SizeResult r = CompoundSizeAndKind(View(file));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 87u);
  EXPECT_EQ(r.size, file.size());
}

// Table spoilers edit the FAT before Build; byte spoilers edit the built file afterwards.
TEST(CompoundSize, BrokenTablesAreInvalid) {
  using TableSpoiler = void (*)(CompoundBuilder&);
  using ByteSpoiler = void (*)(std::vector<u8>&);
  struct Case {
    const char* what;
    TableSpoiler table;
    ByteSpoiler bytes;
  };
  const Case cases[] = {
      {"two links to one sector", [](CompoundBuilder& b) { b.fat[3] = 5, b.fat[4] = 5; }, nullptr},
      {"link past the table", [](CompoundBuilder& b) { b.fat[3] = 100000; }, nullptr},
      {"directory chain loops", [](CompoundBuilder& b) { b.fat[2] = 1; }, nullptr},
      {"no sector in use", [](CompoundBuilder& b) { b.fat.assign(b.fat.size(), kFree); }, nullptr},
      {"wrong signature", nullptr, [](std::vector<u8>& f) { f[7] = 0; }},
      {"FAT count disagrees", nullptr, [](std::vector<u8>& f) { PutU32(f, 44, 2); }},
      {"FAT sector listed twice", nullptr, [](std::vector<u8>& f) { PutU32(f, 80, 0), PutU32(f, 44, 2); }},
      {"FAT sector past 128 MiB", nullptr, [](std::vector<u8>& f) { PutU32(f, 76, 300000); }},
      {"root entry renamed", nullptr, [](std::vector<u8>& f) { f[1024] = 'X'; }},
      // DIFAT sector 3 ends in a link to itself, and the header claims four
      // billion of them: the walk must notice that it comes back.
      {"DIFAT chain loops", nullptr,
       [](std::vector<u8>& f) {
         // DIFAT sector 3 is at byte 512 * 4; its 127 slots are free and its last 4 bytes, at 508,
         // link back to sector 3.
         PutU32(f, 68, 3);
         PutU32(f, 72, 0xFFFFFFFF);
         for (std::size_t i = 0; i < 127; ++i) PutU32(f, 512 * 4 + 4 * i, kFree);
         PutU32(f, 512 * 4 + 508, 3);
       }},
  };
  for (const Case& c : cases) {
    CompoundBuilder b;
    b.AddStreamEntry(u"WordDocument", Bytes("text"));
    if (c.table != nullptr) c.table(b);
    std::vector<u8> file = b.Build();
    if (c.bytes != nullptr) c.bytes(file);
    EXPECT_EQ(CompoundSizeAndKind(View(file)).status, SizeStatus::kInvalid) << c.what;
  }
}

TEST(CompoundText, ExcelSheetNamesAndSharedStringsSkipABadIndex) {
  std::vector<u8> book;
  Record(book, 0x0809, Bof(0x0005));
  // The sheet name "Data" follows a 4-byte position, 2 more bytes, a length byte of 4 and a zero
  // flag byte.
  std::vector<u8> sheet = {0, 0, 0, 0, 0, 0, 4, 0, 'D', 'a', 't', 'a'};
  Record(book, 0x0085, sheet);
  std::vector<u8> sst(8, 0);
  // The total and unique string counts are both 2.
  PutU32(sst, 0, 2);
  PutU32(sst, 4, 2);
  for (std::string_view s : {"Alpha", "Beta"}) {
    const std::size_t at = sst.size();
    // Each string has a 2-byte length and a third, zero flag byte before its 8-bit characters.
    sst.resize(at + 3);
    PutU16(sst, at, static_cast<u16>(s.size()));
    sst.insert(sst.end(), s.begin(), s.end());
  }
  Record(book, 0x00FC, sst);
  Record(book, 0x000A, {});
  Record(book, 0x0809, Bof(0x0010));
  // The string index sits at byte 6 of each label. Index 1 gives Beta and 0 gives Alpha; 7 and
  // 0xFFFFFFFF are past the two strings and must be skipped, as the expected text shows.
  for (u32 index : {1u, 7u, 0xFFFFFFFFu, 0u}) {
    std::vector<u8> label(10, 0);
    PutU32(label, 6, index);
    Record(book, 0x00FD, label);
  }
  Record(book, 0x000A, {});

  CompoundBuilder b;
  b.AddStreamEntry(u"Workbook", book);
  const std::vector<u8> file = b.Build();
  EXPECT_EQ(ExcelFirstText(View(file), 48), u"Data | Beta | Alpha");
}

TEST(CompoundText, WordPiecesOfBothWidths) {
  std::vector<u8> word(4096, 0);
  // The 0x07 in the 12-character piece comes out as a space in the expected text, hence the two
  // spaces before "world".
  const std::string narrow = "Hello\x07 world";
  std::copy(narrow.begin(), narrow.end(), word.begin() + 1024);
  const std::u16string wide = u" \u4E2D\u6587";
  for (std::size_t i = 0; i < wide.size(); ++i) PutU16(word, 2048 + 2 * i, wide[i]);
  // The piece table is at offset 0 of the table stream.
  PutU32(word, 418, 0);  // fcClx

  std::vector<u8> table(4096, 0);
  table[0] = 0x02;
  // 40 bytes: four 4-byte character positions and three 8-byte piece descriptors.
  PutU32(table, 1, 4 + 12 * 3);
  // The pieces cover positions 0 to 12, 12 to 15, and 15 to 115.
  const u32 cps[] = {0, static_cast<u32>(narrow.size()), static_cast<u32>(narrow.size() + wide.size()),
                     static_cast<u32>(narrow.size() + wide.size() + 100)};
  for (std::size_t i = 0; i < 4; ++i) PutU32(table, 5 + 4 * i, cps[i]);
  const std::size_t pcd = 5 + 16;
  // With the 0x40000000 flag set, the stored value is twice the byte offset, so this piece reads
  // 8-bit text from byte 1024; the next piece, without the flag, reads UTF-16 at 2048.
  PutU32(table, pcd + 2, 0x40000000u | (1024 * 2));        // 8-bit piece
  PutU32(table, pcd + 8 + 2, 2048);                        // UTF-16 piece
  PutU32(table, pcd + 16 + 2, 0x40000000u | 0x7FFFFF00u);  // outside the stream: ends the text

  CompoundBuilder b;
  b.AddStreamEntry(u"WordDocument", word);
  b.AddStreamEntry(u"1Table", table);
  const std::vector<u8> file = b.Build();
  EXPECT_EQ(WordFirstText(View(file)), u"Hello  world \u4E2D\u6587");
}

TEST(CompoundDetailsTest, LastAuthorAndLastSaveTimeComeFirst) {
  const std::int64_t saved = 1397211300;  // 2014-04-11 10:15:00 UTC
  // Converts Unix seconds to FILETIME ticks: the seconds between 1601 and 1970 are added, then the
  // sum is scaled to 100-nanosecond units.
  const u64 fileTime2014 = (static_cast<u64>(saved) + 11644473600ull) * 10000000ull;
  // Property 4 is left empty and 8 holds "Bob"; the value for 12 is 3600 seconds (36000000000
  // ticks) before the one for 13.
  const std::vector<u8> summary = SummaryStream({
      {4, 0x1E, Lpstr("")},
      {8, 0x1E, Lpstr("Bob")},
      {12, 0x40, FileTimeValue(fileTime2014 - 36000000000ull)},
      {13, 0x40, FileTimeValue(fileTime2014)},
  });
  CompoundBuilder b;
  // This stream comes first in the directory, and its value "Wrong" must not be taken as the
  // author.
  b.AddStreamEntry(u"\u0005DocumentSummaryInformation", SummaryStream({{4, 0x1E, Lpstr("Wrong")}}));
  b.AddStreamEntry(u"\u0005SummaryInformation", summary);
  b.AddStreamEntry(u"PowerPoint Document", Bytes("slides"));
  const std::vector<u8> file = b.Build();
  // The two summary streams ahead of it do not set the kind; the presentation stream does.
  ASSERT_EQ(CompoundSizeAndKind(View(file)).type, 90u);
  const auto details = CompoundDetails(90, View(file));
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->a, u"Bob");
  EXPECT_TRUE(details->b.empty());
  EXPECT_TRUE(details->c.empty());  // a presentation gives no first text
  EXPECT_EQ(details->d, LocalTimeText(saved));
}

TEST(CompoundDetailsTest, NameTextIsCleaned) {
  EXPECT_EQ(CleanTextForName(u"a/b:c*d?  e\"f<g>h|i\\j   k\u00E9\u4E2D"), u"a_b_c_d_ e_f_g_h_i_j k_\u4E2D");
  EXPECT_EQ(CleanTextForName(std::u16string(200, u'x')).size(), 48u);
  // Only the first 128 characters are looked at.
  EXPECT_EQ(CleanTextForName(std::u16string(127, u' ') + u"abc"), u" a");
}

// Real files written by Excel, Word and other programs.
TEST(CompoundSamples, RealDocumentsGiveTheirLengthKindAndDetails) {
  struct Case {
    const char* path;
    u32 type;
    const char16_t* author;
    const char16_t* textStart;
  };
  const Case cases[] = {
      {"xlrd/Formate.xls", 87, u"Manfred Moitzi", u"Bl_tt1"},
      {"xlrd/formula_test_names.xls", 87, u"Thomas Kluyver", u"Sheet1Sheet2Sheet3 _ Description"},
      {"xlrd/formula_test_sjmachin.xls", 87, u"John Machin", u"Sheet1Sheet2Sheet3"},
      {"xlrd/namesdemo.xls", 87, u"John Machin", u"Sheet1Sheet2Sheet3Seamus O'Reilly"},
      {"xlrd/invalid_formula.xls", 87, u"huanglei", u"Sheet1Sheet2Sheet3"},
      {"xlrd/corrupted_error.xls", 87, u"Unknown Creator", u"_____"},
      {"xlrd/profiles.xls", 87, u"Manfred Moitzi", u"PROFILEDEF"},
      {"olefile/test-ole-file.doc", 36, u"Laurence Ipsum", u"Test OLE file, saved as Word 97-2003 Document."},
  };
  bool any = false;
  for (const Case& c : cases) {
    const auto bytes = testing::Sample(c.path);
    if (!bytes) continue;
    any = true;
    std::vector<u8> disk = *bytes;
    // Filler bytes follow the file, so the reported size must come from the file's own structure.
    disk.resize(disk.size() + 8192, 0x5A);  // whatever follows on the disk
    const SizeResult r = CompoundSizeAndKind(View(disk));
    ASSERT_EQ(r.status, SizeStatus::kValid) << c.path;
    EXPECT_EQ(r.type, c.type) << c.path;
    EXPECT_EQ(r.size, bytes->size()) << c.path;
    const auto details = CompoundDetails(r.type, View(*bytes));
    ASSERT_TRUE(details.has_value()) << c.path;
    EXPECT_EQ(details->a, c.author) << c.path;
    // rfind with position 0 checks that the text starts with the expected prefix.
    EXPECT_EQ(details->c.rfind(c.textStart, 0), 0u) << c.path << " " << ToUtf8(details->c);
    EXPECT_EQ(details->d.size(), 19u) << c.path;

    // Half the file: it asks for more, never for less than it has.
    const std::vector<u8> half(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(bytes->size() / 2));
    const SizeResult early = CompoundSizeAndKind(View(half));
    ASSERT_EQ(early.status, SizeStatus::kNeedMore) << c.path;
    EXPECT_GT(early.needLength, half.size()) << c.path;
  }
  if (!any) GTEST_SKIP() << "public samples not found under " << READERS_SAMPLES_DIR;
}

TEST(CompoundSamples, NonCompoundAndAlteredFilesAreInvalid) {
  // An older BIFF4 sheet is no compound file; the FlashPix sample's root
  // entry was renamed when its content was stripped.
  for (const char* path : {"xlrd/biff4_no_format_no_window2.xls", "exiftool/FlashPix.ppt"}) {
    const auto bytes = testing::Sample(path);
    // A missing sample ends the whole test here, including the checks for later paths.
    if (!bytes) GTEST_SKIP() << "public samples not found";
    EXPECT_EQ(CompoundSizeAndKind(View(*bytes)).status, SizeStatus::kInvalid) << path;
  }
}

// Workbooks written by a Python library (xlwt): shared strings and a sheet.
TEST(CompoundSamples, WorkbookMadeByXlwt) {
  if (!testing::HavePython({"xlwt"})) GTEST_SKIP() << "python3-xlwt is not installed";
  const auto file = testing::MadeFile(
      "xlwt.xls",
      "/usr/bin/python3 -c \"import xlwt,sys; b=xlwt.Workbook(); s=b.add_sheet('Ledger'); "
      "s.write(0,0,'Opening balance'); s.write(1,0,'Closing balance'); s.write(2,0,42); b.save(sys.argv[1])\" {out}");
  ASSERT_TRUE(file.has_value());
  std::vector<u8> disk = *file;
  disk.resize(disk.size() + 4096, 0);
  const SizeResult r = CompoundSizeAndKind(View(disk));
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 87u);
  EXPECT_EQ(r.size, file->size());
  // The sheet name comes first, then the two strings; the number 42 adds no text.
  EXPECT_EQ(ExcelFirstText(View(*file), 48), u"Ledger | Opening balance | Closing balance");
}

}  // namespace
}  // namespace solvane
