/*
 * Tests for recognising disk structures one sector at a time and for the block classifier built on
 * that recognition. Helper functions build the sectors by hand: NTFS FILE and INDX records,
 * MBR-style tables, exFAT entry sets and GPT headers. Classification works in two steps, and tests
 * must keep their order. ClassifyBlock, or PrescanBlock followed by ClassifyCandidates, fills
 * BlockHits and the counters. FinishClassifiedBlock then moves those hits into the FoundStore
 * under their chunk, where ChunkHits, FileRecord, ExfatRun and CollectHits read them. Further
 * tests cover the summary packers, the tail map, option filtering and the FAT32 table walk.
 */
#include "parsediskfile/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "filetypes/carving/structuretests.h"
#include "filetypes/filetypes.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------------------
// Hand-made sectors.

// A 1024-byte FILE record: $STANDARD_INFORMATION, a Win32 $FILE_NAME, a
// non-resident $DATA and the end mark, with the update sequence 0x0005 at
// both sector ends (the real words, 0xA1A2 and 0xB1B2, in the array).
constexpr u64 kCreateFt = 132000000000000000ull;  // 2019
constexpr u64 kModifyFt = 132500000000000000ull;  // 2020
// Each offset is the previous one plus that attribute's length: 0x38+0x60=0x98, 0x98+0x70=0x108
// and 0x108+0x48=0x150. A walk by lengths therefore lands on every attribute and then on the end
// mark.
constexpr std::size_t kSiAt = 0x38;
constexpr std::size_t kFnAt = 0x98;
constexpr std::size_t kDataAt = 0x108;
constexpr std::size_t kEndAt = 0x150;

// `value` is the offset of a $FILE_NAME value. The name length in characters goes at +0x40, the
// namespace byte at +0x41 and the UTF-16 text from +0x42. Nothing is bounds-checked, so the caller
// must leave 0x42 + 2 × length bytes.
void PutName(Bytes& r, std::size_t value, std::u16string_view name, u8 space) {
  r[value + 0x40] = static_cast<u8>(name.size());
  r[value + 0x41] = space;
  for (std::size_t i = 0; i < name.size(); ++i) PutU16(r, value + 0x42 + 2 * i, name[i]);
}

// The returned record is in its on-disk form, with 0x0005 still in the last word of both sectors.
// FixedUp gives the form a reader sees after the fix-up.
Bytes FileRecord(u32 number = 77) {
  Bytes r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  PutU16(r, 4, 48);  // update-sequence array at 48
  // The count of 3 is one sequence number plus one stored word for each of the two 512-byte
  // sectors.
  PutU16(r, 6, 3);
  PutU16(r, 0x14, 0x38);
  PutU16(r, 0x16, 1);  // in use
  // Used size 0x158 is the end mark at 0x150 plus 8, which keeps it a multiple of 8. The structure
  // test rejects the same record with 0x15C.
  PutU32(r, 0x18, 0x158);
  PutU32(r, 0x1C, 0x400);
  PutU32(r, 0x2C, number);
  PutU16(r, 48, 0x0005);
  PutU16(r, 50, 0xA2A1);
  PutU16(r, 52, 0xB2B1);
  PutU16(r, 510, 0x0005);
  PutU16(r, 1022, 0x0005);
  // $STANDARD_INFORMATION
  PutU32(r, kSiAt, 0x10);
  // The length 0x60 carries an attribute walk from kSiAt to kFnAt.
  PutU32(r, kSiAt + 4, 0x60);
  PutU32(r, kSiAt + 0x10, 0x48);
  // The value starts at attribute + 0x18 and is 0x48 bytes long, so it ends exactly at the
  // attribute length 0x60. The two times are the value's first and second 8-byte words.
  PutU16(r, kSiAt + 0x14, 0x18);
  PutU64(r, kSiAt + 0x18, kCreateFt);
  PutU64(r, kSiAt + 0x20, kModifyFt);
  // $FILE_NAME
  PutU32(r, kFnAt, 0x30);
  PutU32(r, kFnAt + 4, 0x70);
  // Value length 0x54 is the 0x42 header bytes plus 9 characters × 2 for "photo.jpg".
  PutU32(r, kFnAt + 0x10, 0x54);
  PutU16(r, kFnAt + 0x14, 0x18);
  PutU64(r, kFnAt + 0x18, 0x0001000000000023ull);  // parent 0x23
  PutName(r, kFnAt + 0x18, u"photo.jpg", 1);
  // $DATA, non-resident
  PutU32(r, kDataAt, 0x80);
  PutU32(r, kDataAt + 4, 0x48);
  // This marks $DATA non-resident. The summary then takes the allocation from +0x28, the data size
  // from +0x30 and the run list from the offset at +0x20.
  r[kDataAt + 8] = 1;
  PutU16(r, kDataAt + 0x20, 0x40);
  PutU64(r, kDataAt + 0x28, 0x10000);
  PutU64(r, kDataAt + 0x30, 0xF123);
  // The attribute ends at 0x48, so the summary keeps 8 run-list bytes from 0x40: these four and
  // four zeros.
  const u8 runs[] = {0x21, 0x10, 0x00, 0x01};
  std::memcpy(r.data() + kDataAt + 0x40, runs, sizeof runs);
  PutU32(r, kEndAt, 0xFFFFFFFF);
  return r;
}

// The same record with the update-sequence fix-up applied.
Bytes FixedUp(Bytes r) {
  // Copies the words kept in the array (bytes 50–53) over the 0x0005 at both sector ends.
  // SummarizeFileRecord is given records in this form directly.
  r[510] = r[50];
  r[511] = r[51];
  r[1022] = r[52];
  r[1023] = r[53];
  return r;
}

// A 4096-byte index record with one named entry whose parent is 0x23 and an
// end entry, update sequence 0x0007 at all eight sector ends.
Bytes IndexRecord() {
  Bytes r(4096, 0);
  std::memcpy(r.data(), "INDX", 4);
  PutU16(r, 4, 40);
  // The count of 9 is one sequence number plus one word for each of the eight sectors of 4096
  // bytes.
  PutU16(r, 6, 9);
  PutU16(r, 40, 0x0007);
  for (int j = 0; j < 8; ++j) PutU16(r, (j + 1) * 512 - 2, 0x0007);
  // The entries offset is relative to the node header at 24, so the first entry begins at 0x58.
  PutU32(r, 24, 0x40);  // entries at 24 + 0x40
  const std::size_t e = 24 + 0x40;
  // The entry holds a file reference, the entry length 0x68 at +8 and the key length at +10. Its
  // key is a $FILE_NAME value at +16, so PutName's offsets apply. The parent 0x23 becomes the
  // hit's details in the block test.
  PutU64(r, e, 0x0001000000000040ull);
  PutU16(r, e + 8, 0x68);
  PutU16(r, e + 10, 0x52);
  PutU64(r, e + 16, 0x0001000000000023ull);
  PutName(r, e + 16, u"abc.txt", 1);
  // The terminating entry sits right after the named one, 0x68 bytes on, with length 16 and flags
  // 2.
  PutU16(r, e + 0x68 + 8, 16);
  PutU16(r, e + 0x68 + 12, 2);
  return r;
}

// An MBR-style sector: a boot sector of kind `boot` (0 none) with one
// valid partition entry when withEntry.
testing::Sector TableSector(bool ntfsBoot, bool withEntry) {
  // Without an NTFS boot sector, a nonzero first byte stands for boot code. The structure test
  // clears it to show that a table is still taken at LBA 0.
  testing::Sector s = ntfsBoot ? testing::NtfsBoot(409600) : testing::Sector{};
  if (!ntfsBoot) s[0] = 0xFA;
  if (withEntry) testing::PutEntry(s, 0, 0x07, 2048, 409600);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// An exFAT directory sector of four complete entry sets (file, stream, two
// names): a file "IMG_nnnn.JPG" of cluster `cluster` created in 2021.
void PutExfatSet(u8* at, u32 cluster, bool directory, u32 length, const char16_t* name) {
  // One entry set is 128 bytes: a file entry (0x85) with three secondary entries, a stream entry
  // (0xC0) and two name entries (0xC1).
  at[0] = 0x85;
  at[1] = 3;
  PutU16(std::span<u8>(at, 32), 4, directory ? 0x10 : 0x20);
  PutU16(std::span<u8>(at, 32), 8, 0x6000);   // 12:00
  PutU16(std::span<u8>(at, 32), 10, 0x5221);  // 2021-01-01
  u8* stream = at + 32;
  stream[0] = 0xC0;
  stream[1] = 3;
  // The name length is counted in UTF-16 characters. The same length is written to both size
  // fields, at 8 and 24, and the first cluster goes at 20.
  stream[3] = static_cast<u8>(std::char_traits<char16_t>::length(name));
  PutU64(std::span<u8>(stream, 32), 8, length);
  PutU32(std::span<u8>(stream, 32), 20, cluster);
  PutU64(std::span<u8>(stream, 32), 24, length);
  // Two name entries hold 15 characters each. Filling stops at the end of the name, so "Folder"
  // leaves the second entry zero apart from its type byte.
  for (int part = 0; part < 2; ++part) {
    u8* n = at + 64 + 32 * part;
    n[0] = 0xC1;
    for (int c = 0; c < 15; ++c) {
      const std::size_t k = static_cast<std::size_t>(part) * 15 + c;
      if (k >= std::char_traits<char16_t>::length(name)) break;
      PutU16(std::span<u8>(n, 32), 2 + 2 * c, name[k]);
    }
  }
}

// Four sets fill the 512-byte sector: three 3000-byte files and a 4096-byte folder at clusters
// firstCluster to firstCluster+3. Stepping firstCluster by 4 per sector keeps the clusters of a
// run consecutive and unique.
void ExfatDirSector(u8* sector, u32 firstCluster) {
  for (int set = 0; set < 4; ++set) {
    const bool dir = set == 3;
    PutExfatSet(sector + set * 128, firstCluster + set, dir, dir ? 4096 : 3000, dir ? u"Folder" : u"IMG_0001.JPG");
  }
}

Bytes Block() { return Bytes(kBlockDataBytes, 0); }
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

// The copy is cut at the block's end, so data placed near the last sector is truncated rather than
// written past the block.
void Put(Bytes& block, std::size_t sector, const Bytes& data) {
  std::memcpy(block.data() + sector * 512, data.data(), std::min(data.size(), block.size() - sector * 512));
}

// Keeps the hits' order, so comparing vectors also checks the order in which hits were found.
std::vector<u32> Types(const std::vector<SignatureHit>& hits) {
  std::vector<u32> t;
  for (const SignatureHit& h : hits) t.push_back(h.type);
  return t;
}

class ClassifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildFileTypeCatalogue(); }
  // Each test starts with an empty classifier and store covering 64 chunks.
  void SetUp() override { classifier.Reset(64 * kChunkSectors); }

  // A default env gives no device, no known MFT runs and no chunk queue. Tests that need one of
  // these fill it in.
  u32 Classify(const Bytes& block, u64 lba, const ClassifyEnv& env = {}) {
    return classifier.ClassifyBlock(View(block), lba, env, counters);
  }

  SectorClassifier classifier;
  ScanCounters counters;
};

// ---------------------------------------------------------------------------
// The structure tests, one sector at a time.

TEST(TestFsStructureTest, TableOfSectors) {
  const Bytes record = FileRecord();
  Bytes badFirstAttr = record;
  // These are variants of the good record: a first attribute of type 0x40, a used size that is not
  // a multiple of 8, an end mark as the first attribute, and a sequence word at the first sector's
  // end that reads 55 AA.
  PutU32(badFirstAttr, 0x38, 0x40);
  Bytes oddUsed = record;
  PutU32(oddUsed, 0x18, 0x15C);
  Bytes endOnly = record;
  PutU32(endOnly, 0x38, 0xFFFFFFFF);
  Bytes recordAa55 = record;  // an update sequence number that reads 55 AA
  PutU16(recordAa55, 510, 0xAA55);
  const Bytes indx = IndexRecord();
  Bytes gpt(512, 0);
  std::memcpy(gpt.data(), "EFI PART", 8);
  const testing::Sector ntfsWithTable = TableSector(true, true);
  const testing::Sector plainTable = TableSector(false, true);
  testing::Sector bareTable = plainTable;
  bareTable[0] = 0;
  const testing::Sector ntfsAlone = TableSector(true, false);
  const testing::Sector bare55aa = TableSector(false, false);
  auto sv = [](const testing::Sector& s) { return Bytes(s.begin(), s.end()); };
  Bytes zeroFirst = record;
  std::memset(zeroFirst.data(), 0, 4);

  struct Case {
    const char* name;
    Bytes sector;
    u64 lba;
    u32 type;  // 234: nothing
  };
  // Rejection also writes 234 into `type`. The loop can therefore check both `type` and the
  // result, and found must be false exactly for the 234 cases.
  const Case cases[] = {
      {"MBR at LBA 0 even when it is also an NTFS boot sector", sv(ntfsWithTable), 0, 221},
      {"the same sector at 63 is an EBR", sv(ntfsWithTable), 63, 222},
      {"a table with boot code at 0", sv(plainTable), 0, 221},
      {"a table without boot code at 0", sv(bareTable), 0, 221},
      {"an EBR without boot code", sv(bareTable), 409600, 222},
      {"an NTFS boot sector without entries", sv(ntfsAlone), 0, 223},
      {"55 AA alone is nothing", sv(bare55aa), 5, 234},
      {"FILE record", record, 100, 224},
      {"FILE record whose first attribute is 0x40", badFirstAttr, 100, 234},
      {"FILE record with a used size not a multiple of 8", oddUsed, 100, 234},
      {"FILE record holding only the end mark", endOnly, 100, 224},
      {"FILE record ending 55 AA", recordAa55, 100, 224},
      {"INDX", indx, 100, 225},
      {"GPT header at LBA 1", gpt, 1, 232},
      {"GPT header elsewhere", gpt, 2, 234},
      {"first word zero", zeroFirst, 100, 234},
      {"first word zero ending 55 AA without a table",
       [] {
         Bytes b(512, 0);
         b[510] = 0x55;
         b[511] = 0xAA;
         return b;
       }(),
       0, 234},
  };
  for (const Case& c : cases) {
    u32 type = 0;
    // The last argument turns FAT directory detection on. It is off here, so no FAT directory type
    // can appear in this table.
    const bool found = TestFsStructure(View(c.sector), type, c.lba, false);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(found, c.type != 234) << c.name;
  }
}

TEST(TestFsStructureTest, FatDirectorySectorsOnlyWhenDetectionIsOn) {
  Bytes s(512, 0);
  const char* names[] = {"README  TXT", "PHOTO   JPG"};
  for (int i = 0; i < 2; ++i) {
    // Two 32-byte 8.3 entries with attribute 0x20, the same 2021 time and date in every time
    // field, start clusters 10 and 11, and size 1000.
    u8* e = s.data() + 32 * i;
    std::memcpy(e, names[i], 11);
    e[11] = 0x20;
    PutU16(s, 32 * i + 14, 0x6000);
    PutU16(s, 32 * i + 16, 0x5221);
    PutU16(s, 32 * i + 18, 0x5221);
    PutU16(s, 32 * i + 22, 0x6000);
    PutU16(s, 32 * i + 24, 0x5221);
    PutU16(s, 32 * i + 26, static_cast<u16>(10 + i));
    PutU32(s, 32 * i + 28, 1000);
  }
  u32 type = 0;
  EXPECT_TRUE(TestFsStructure(View(s), type, 500, true));
  EXPECT_EQ(type, 229u);
  // With detection off the same sector is rejected, and `type` is overwritten with 234 rather than
  // left at 229.
  EXPECT_FALSE(TestFsStructure(View(s), type, 500, false));
  EXPECT_EQ(type, 234u);
}

// ---------------------------------------------------------------------------
// Summaries.

TEST(FileRecordSummaryTest, TakesTheFieldsOfAFixedUpRecord) {
  FileRecordSummary s;
  // The record is passed fixed up. Summarising reads the record in place and does not apply the
  // fix-up itself.
  ASSERT_TRUE(SummarizeFileRecord(View(FixedUp(FileRecord())), s));
  EXPECT_EQ(s.recordNumber, 77u);
  EXPECT_EQ(s.parent, 0x23u);
  EXPECT_EQ(s.name, u"photo.jpg");
  EXPECT_EQ(s.createTime, PackedTimeFromFileTime(kCreateFt));
  EXPECT_EQ(s.modifyTime, PackedTimeFromFileTime(kModifyFt));
  EXPECT_EQ(s.dataSize, 0xF123u);
  EXPECT_EQ(s.allocatedSize, 0x10000u);
  EXPECT_EQ(s.runList.size(), 8u);  // from 0x40 to the attribute's end
  EXPECT_EQ(s.runList[0], 0x21);
  EXPECT_EQ(s.flags, kRecSumInUse);

  std::array<u8, kFileRecordSummaryBytes> packed{};
  PackFileRecordSummary(s, packed);
  u16 nameChars = 0;
  u16 runBytes = 0;
  const auto back = UnpackFileRecordSummary(ByteView(packed.data(), packed.size()), nameChars, runBytes);
  ASSERT_TRUE(back.has_value());
  // The name and run list are not in the packed form. Only their lengths come back, 9 characters
  // and 8 bytes, so the comparison uses a copy with both cleared.
  EXPECT_EQ(nameChars, 9);
  EXPECT_EQ(runBytes, 8);
  FileRecordSummary expect = s;
  expect.name.clear();
  expect.runList.clear();
  EXPECT_EQ(*back, expect);
  // A 44-byte view is too short to unpack and yields no value.
  EXPECT_FALSE(UnpackFileRecordSummary(ByteView(packed.data(), 44), nameChars, runBytes).has_value());
}

TEST(FileRecordSummaryTest, ReadsStayInsideTheAttributeAndTheRecord) {
  struct Case {
    const char* name;
    // `edit` changes a fresh fixed-up record. `check` runs only when the summary is accepted and
    // may be null.
    void (*edit)(Bytes&);
    bool accepted;
    void (*check)(const FileRecordSummary&);
  };
  const Case cases[] = {
      {"no FILE", [](Bytes& r) { r[0] = 'B'; }, false, nullptr},
      {"attribute of type 0 before $STANDARD_INFORMATION", [](Bytes& r) { PutU32(r, kSiAt, 0); }, false, nullptr},
      {"an extension record: names but no $STANDARD_INFORMATION", [](Bytes& r) { PutU32(r, kSiAt, 0x20); }, false,
       nullptr},
      {"attribute length 0", [](Bytes& r) { PutU32(r, kSiAt + 4, 0); }, false, nullptr},
      {"$STANDARD_INFORMATION value beyond 0x200", [](Bytes& r) { PutU16(r, kSiAt + 0x14, 0x208); }, false, nullptr},
      {"$STANDARD_INFORMATION value cut by its attribute: times unknown",
       [](Bytes& r) { PutU16(r, kSiAt + 0x14, 0x50); }, true,
       [](const FileRecordSummary& s) {
         // Offset 0x50 plus the value length 0x48 ends at 0x98, past the attribute's 0x60. The
         // record is still accepted, but both times are left at 0.
         EXPECT_EQ(s.createTime, 0u);
         EXPECT_EQ(s.modifyTime, 0u);
       }},
      {"a name longer than its attribute is not read", [](Bytes& r) { r[kFnAt + 0x18 + 0x40] = 200; }, false, nullptr},
      {"name value starting past the record", [](Bytes& r) { PutU16(r, kFnAt + 0x14, 0x400); }, false, nullptr},
      {"a DOS name alone is no name", [](Bytes& r) { r[kFnAt + 0x18 + 0x41] = 2; }, false, nullptr},
      {"POSIX name", [](Bytes& r) { r[kFnAt + 0x18 + 0x41] = 0; }, true,
       [](const FileRecordSummary& s) { EXPECT_EQ(s.name, u"photo.jpg"); }},
      {"run list offset beyond the attribute: no run list", [](Bytes& r) { PutU16(r, kDataAt + 0x20, 0x300); }, true,
       [](const FileRecordSummary& s) { EXPECT_TRUE(s.runList.empty()); }},
      {"data size above a smaller allocation from 4 GiB loses its high half",
       [](Bytes& r) { PutU64(r, kDataAt + 0x30, 0x123456789ull); }, true,
       [](const FileRecordSummary& s) { EXPECT_EQ(s.dataSize, 0x23456789u); }},
      {"resident $DATA",
       [](Bytes& r) {
         r[kDataAt + 8] = 0;
         PutU32(r, kDataAt + 0x10, 20);
         PutU16(r, kDataAt + 0x14, 0x18);
       },
       true,
       [](const FileRecordSummary& s) {
         EXPECT_EQ(s.dataSize, 20u);
         EXPECT_TRUE(s.runList.empty());
         EXPECT_EQ(s.flags & kRecSumResidentData, kRecSumResidentData);
       }},
      {"an $INDEX_ALLOCATION sets bit 3", [](Bytes& r) { PutU32(r, kDataAt, 0xA0); }, true,
       [](const FileRecordSummary& s) {
         EXPECT_EQ(s.flags & kRecSumIndexAlloc, kRecSumIndexAlloc);
         EXPECT_EQ(s.dataSize, 0u);
       }},
      {"an attribute running past the record is cut at its end", [](Bytes& r) { PutU32(r, kDataAt + 4, 0x400); }, true,
       [](const FileRecordSummary& s) { EXPECT_EQ(s.runList.size(), 1024u - kDataAt - 0x40); }},
  };
  for (const Case& c : cases) {
    Bytes r = FixedUp(FileRecord());
    c.edit(r);
    FileRecordSummary s;
    EXPECT_EQ(SummarizeFileRecord(View(r), s), c.accepted) << c.name;
    if (c.accepted && c.check != nullptr) c.check(s);
  }
}

TEST(ExfatRunSummaryTest, SummarisesTheEntrySetsOfARun) {
  Bytes run(10 * 512, 0);
  // Ten sectors with first clusters 100, 104, …, 136 give clusters 100 to 136+3 = 139.
  for (int k = 0; k < 10; ++k) ExfatDirSector(run.data() + k * 512, 100 + 4 * k);
  const ExfatDirRunSummary s = SummarizeExfatRun(View(run), 5000);
  EXPECT_EQ(s.kind, kExfatRunKindEntrySet);
  EXPECT_EQ(s.lba, 5000u);
  EXPECT_EQ(s.sectors, 10u);
  EXPECT_EQ(s.smallestCluster, 100u);
  EXPECT_EQ(s.largestCluster, 139u);
  EXPECT_EQ(s.earliestTime, MakePackedTime(2021, 1, 1, 12, 0, 0));
  EXPECT_EQ(s.smallestSubdirLength, 4096u);
  // There is one 4096-byte folder per sector, so all 10 subdirectories share the smallest length.
  EXPECT_EQ(s.subdirsOfThatLength, 10u);
  // Three files and a folder per sector: files are taken while fewer than
  // 18 items exist (14 of them), folders up to 24 items.
  ASSERT_EQ(s.itemCount, 24u);
  u32 files = 0;
  // Type 46 marks the file items here. Folders carry 231, as items[3], the first sector's folder,
  // shows.
  for (u32 i = 0; i < s.itemCount; ++i) files += s.items[i].type == 46 ? 1 : 0;
  EXPECT_EQ(files, 14u);
  EXPECT_EQ(s.items[0].firstCluster, 100u);
  EXPECT_EQ(s.items[0].dataLength, 3000u);
  EXPECT_EQ(s.items[3].type, 231);

  std::array<u8, kExfatDirRunSummaryBytes> packed{};
  PackExfatDirRunSummary(s, packed);
  EXPECT_EQ(ByteView(packed.data(), packed.size()).U32(runsum::kItemCount), 24u);
  const auto back = UnpackExfatDirRunSummary(ByteView(packed.data(), packed.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // A stored count of 200 still unpacks as 24 items.
  packed[runsum::kItemCount] = 200;
  EXPECT_EQ(UnpackExfatDirRunSummary(ByteView(packed.data(), packed.size()))->itemCount, 24u);
}

TEST(SectorTailMapTest, TailValues) {
  struct Case {
    std::size_t lastNonZeroByte;  // SIZE_MAX: all zero
    u8 value;
  };
  // Every pair fits min(255, (last + 2) / 2) with integer division. For example, byte 100 gives
  // 102 / 2 = 51, and byte 511 would give 256, so it is capped at 255.
  const Case cases[] = {{SIZE_MAX, 0}, {0, 1},     {1, 1},     {2, 2},     {63, 32},   {64, 33},
                        {100, 51},     {447, 224}, {448, 225}, {507, 254}, {508, 255}, {511, 255}};
  for (const Case& c : cases) {
    Bytes s(512, 0);
    if (c.lastNonZeroByte != SIZE_MAX) s[c.lastNonZeroByte] = 1;
    // Putting a nonzero byte at 0 shows that only the last nonzero byte decides the value.
    if (c.lastNonZeroByte != SIZE_MAX && c.lastNonZeroByte > 3) s[0] = 9;
    EXPECT_EQ(SectorTailMap::TailValue(View(s)), c.value) << c.lastNonZeroByte;
  }
  SectorTailMap map;
  // The map covers LBAs 1000 to 1009. LBA 1005's last nonzero byte 99 gives (99 + 2) / 2 = 50. LBA
  // 2000 lies outside and is ignored, so it reads 0 like any LBA never recorded.
  ASSERT_TRUE(map.Reset(1000, 10));
  Bytes s(512, 0);
  s[99] = 1;
  map.Record(1005, View(s));
  map.Record(2000, View(s));  // outside
  EXPECT_EQ(map.At(1005), 50);
  EXPECT_EQ(map.At(1004), 0);
  EXPECT_EQ(map.At(2000), 0);
}

// ---------------------------------------------------------------------------
// Blocks.

TEST_F(ClassifierTest, ARecordMidBlockIsSummarisedFromACopyAndTheBlockIsLeftAsRead) {
  Bytes block = Block();
  // The record is placed as on disk, before fix-up, at sector 200, and the 4096-byte index at
  // sector 400.
  Put(block, 200, FileRecord(77));
  Put(block, 400, IndexRecord());
  const Bytes before = block;
  EXPECT_EQ(Classify(block, 0), 1u);
  EXPECT_EQ(block, before);  // no fix-up in the shared block
  EXPECT_EQ(counters.fileRecords, 1u);
  EXPECT_EQ(counters.indexRecords, 1u);
  const auto& hits = classifier.BlockHits();
  ASSERT_EQ(Types(hits), (std::vector<u32>{224, 225}));
  EXPECT_EQ(hits[0].lba, 200u);
  EXPECT_EQ(hits[1].details, 0x23u);  // the parent of its first named entry
  // FinishClassifiedBlock files the block hits under chunk 0. Only after this call do ChunkHits
  // and the record summary exist in the store.
  classifier.FinishClassifiedBlock(View(block), 0, counters);
  const SignatureHit stored = classifier.Store().ChunkHits(0)[0];
  const FileRecordSummary* s = classifier.Store().FileRecord(stored);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->recordNumber, 77u);
  EXPECT_EQ(s->name, u"photo.jpg");
}

TEST_F(ClassifierTest, ARecordInTheLastSectorIsReadAgainFromTheDevice) {
  auto disk = std::make_shared<testing::SparseDisk>();
  disk->sectorCount = 3 * kChunkSectors;
  const Bytes record = FileRecord(91);
  // In the block that starts at kChunkSectors, sector 16383 is the last one. The record's second
  // 512 bytes therefore lie past the block, on the device only.
  const u64 lba = kChunkSectors + 16383;
  std::memcpy(disk->At(lba).data(), record.data(), 512);
  std::memcpy(disk->At(lba + 1).data(), record.data() + 512, 512);
  testing::Register("mem:classifier-reread", disk);
  PartInfo device;
  device.DevicePath = "mem:classifier-reread";
  device.SectorCount = device.DevSectors = disk->sectorCount;

  Bytes block = Block();
  // The block holds only the record's first half, as a read that ends at this sector would.
  Put(block, 16383, Bytes(record.begin(), record.begin() + 512));
  ClassifyEnv env;
  env.device = &device;
  EXPECT_EQ(Classify(block, kChunkSectors, env), 1u);
  ASSERT_EQ(classifier.BlockHits().size(), 1u);
  EXPECT_EQ(classifier.BlockHits()[0].lba, lba);
  bool reread = false;
  // The second half is fetched by a single request for the whole 1024-byte record, starting at its
  // own LBA.
  for (const auto& [offset, length] : disk->requests) reread |= offset == lba * 512 && length == 1024;
  EXPECT_TRUE(reread);
  classifier.FinishClassifiedBlock(View(block), kChunkSectors, counters);
  const FileRecordSummary* s = classifier.Store().FileRecord(classifier.Store().ChunkHits(1)[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->recordNumber, 91u);
  EXPECT_EQ(s->dataSize, 0xF123u);

  // Without a device to read, the record is dropped and not counted.
  counters = {};
  // Classifying the same block again, with no device in the env, leaves no hits and counts no file
  // record.
  EXPECT_EQ(Classify(block, kChunkSectors), 0u);
  EXPECT_TRUE(classifier.BlockHits().empty());
  EXPECT_EQ(counters.fileRecords, 0u);
  platform::RegisterTestSource("mem:classifier-reread", nullptr);
}

TEST_F(ClassifierTest, RecordsOfAnMftAlreadyListedAddNothing) {
  Bytes block = Block();
  Put(block, 100, FileRecord(1));
  Put(block, 102, FileRecord(2));
  Put(block, 300, FileRecord(3));
  NtfsWalkState walk;
  // The known run covers relative sectors 90 to 109. This holds the records at 100 and 102, so
  // only the one at 300 is reported and counted.
  walk.AddKnownMftRun(FileFrag{2 * kChunkSectors + 90, 20});
  ClassifyEnv env;
  env.ntfsWalk = &walk;
  EXPECT_EQ(Classify(block, 2 * kChunkSectors, env), 1u);
  ASSERT_EQ(classifier.BlockHits().size(), 1u);
  EXPECT_EQ(classifier.BlockHits()[0].lba, 2 * kChunkSectors + 300);
  EXPECT_EQ(counters.fileRecords, 1u);
}

TEST_F(ClassifierTest, TenConsecutiveExfatDirectorySectorsGiveOneHit) {
  Bytes block = Block();
  for (int k = 0; k < 10; ++k) ExfatDirSector(block.data() + (1000 + k) * 512, 200 + 4 * k);
  Classify(block, 0);
  classifier.FinishClassifiedBlock(View(block), 0, counters);
  // The first flag keeps only structure hits and the second, when set, limits them to the given
  // range; the store test below checks both.
  const std::vector<SignatureHit> structures = classifier.Store().CollectHits(true, false, PartInfo{});
  ASSERT_EQ(Types(structures), (std::vector<u32>{231}));
  EXPECT_EQ(structures[0].lba, 1000u);
  // The counter counts runs rather than sectors: ten directory sectors add one.
  EXPECT_EQ(counters.exfatDirSectors, 1u);
  const ExfatDirRunSummary* run = classifier.Store().ExfatRun(structures[0]);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->lba, 1000u);
  EXPECT_EQ(run->sectors, 10u);
  EXPECT_EQ(run->smallestCluster, 200u);
}

// A run of directory sectors across a block border is reported once, at its
// first sector, also when the blocks are prescanned apart (each prescan sees
// the second block's first sector as the start of a run).
TEST_F(ClassifierTest, AnExfatRunAcrossTwoBlocksGivesOneHitWithPrescannedBlocks) {
  Bytes first = Block();
  Bytes second = Block();
  // The first block's last three sectors use clusters 300 to 311. The second block's first two use
  // 320 to 327 and continue the same run.
  for (int k = 0; k < 3; ++k) ExfatDirSector(first.data() + (kChunkSectors - 3 + k) * 512, 300 + 4 * k);
  for (int k = 0; k < 2; ++k) ExfatDirSector(second.data() + k * 512, 320 + 4 * k);
  std::vector<SectorCandidate> a;
  std::vector<SectorCandidate> b;
  classifier.PrescanBlock(View(first), 0, false, false, a);
  classifier.PrescanBlock(View(second), kChunkSectors, false, false, b);
  // Prescanned alone, the second block sees its sector 0 as the start of a run. The checks below
  // show that it still yields no second hit.
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0].index, 0u);
  EXPECT_TRUE(b[0].signature);
  classifier.ClassifyCandidates(View(first), 0, a, {}, counters);
  classifier.FinishClassifiedBlock(View(first), 0, counters);
  classifier.ClassifyCandidates(View(second), kChunkSectors, b, {}, counters);
  classifier.FinishClassifiedBlock(View(second), kChunkSectors, counters);
  const std::vector<SignatureHit> structures = classifier.Store().CollectHits(true, false, PartInfo{});
  ASSERT_EQ(Types(structures), (std::vector<u32>{231}));
  EXPECT_EQ(structures[0].lba, kChunkSectors - 3);
  EXPECT_EQ(counters.exfatDirSectors, 1u);
}

TEST_F(ClassifierTest, BootSectorsAndTablesKeepTheirSectors) {
  Bytes block = Block();
  const testing::Sector mbr = TableSector(false, true);
  const testing::Sector ntfs = testing::NtfsBoot(409600);
  std::memcpy(block.data(), mbr.data(), 512);
  // The same table sector at LBA 63 is taken as an EBR, as in the structure table, rather than as
  // an MBR.
  std::memcpy(block.data() + 63 * 512, mbr.data(), 512);
  std::memcpy(block.data() + 2048 * 512, ntfs.data(), 512);
  Classify(block, 0);
  const auto& hits = classifier.BlockHits();
  ASSERT_EQ(Types(hits), (std::vector<u32>{221, 222, 223}));
  EXPECT_EQ(counters.ebrs, 1u);
  EXPECT_EQ(counters.ntfsBoots, 1u);
  classifier.FinishClassifiedBlock(View(block), 0, counters);
  // The third hit is the NTFS boot sector. Its 512 bytes are kept in the store as a copy.
  const SectorCopy* copy = classifier.Store().SectorCopyOf(classifier.Store().ChunkHits(0)[2]);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), ntfs.begin()));
}

TEST_F(ClassifierTest, AGptHeaderQueuesItsPartitionStarts) {
  Bytes block = Block();
  std::memcpy(block.data() + 512, "EFI PART", 8);
  // The entry array starts at LBA 2 with 128-byte entries, and each entry's starting LBA sits at
  // +32. Entries whose start is zero queue nothing.
  PutU64(block, 2 * 512 + 0 * 128 + 32, 2048);
  PutU64(block, 2 * 512 + 5 * 128 + 32, 409600);
  PutU64(block, 2 * 512 + 15 * 128 + 32, 999999);  // entry 15, the last one read
  PutU64(block, 2 * 512 + 16 * 128 + 32, 777777);  // entry 16: not read
  std::vector<u64> queued;
  ClassifyEnv env;
  env.queueChunk = [&](u64 lba) {
    queued.push_back(lba);
    return true;
  };
  Classify(block, 0, env);
  EXPECT_EQ(queued, (std::vector<u64>{2048, 409600, 999999}));
  EXPECT_EQ(Types(classifier.BlockHits()), (std::vector<u32>{232}));
  // The same sectors elsewhere queue nothing.
  queued.clear();
  // At LBA kChunkSectors the header no longer sits at LBA 1, so nothing is queued.
  Classify(block, kChunkSectors, env);
  EXPECT_TRUE(queued.empty());
}

class SilentFrontEnd : public ScanFrontEnd {
 public:
  // Declines every device-lost prompt, drops messages and answers no to every question, so the
  // scan runs without user input.
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

// Through the scan: a GPT header in the first block queues the chunks of its
// partitions in a large whole-disk scan, and nothing in a small one.
TEST(ClassifierInScanTest, GptPartitionsAreQueuedOnlyInLargeWholeDiskScans) {
  for (const bool large : {true, false}) {
    auto disk = std::make_shared<testing::SparseDisk>();
    // Both sizes are checked: the larger disk queues partition chunks and the 100-chunk disk does
    // not.
    disk->sectorCount = large ? 1572864001ull + 1000 : 100 * kChunkSectors;
    testing::Register("mem:classifier-gpt", disk);
    PartInfo part;
    part.DevicePath = "mem:classifier-gpt";
    part.DisplayName = u"GPT disk";
    part.SectorCount = part.DevSectors = disk->sectorCount;
    part.DevKind = DeviceKind::kDisk;
    SetCurrDevice(part);
    auto classifier = MakeSectorClassifier();
    ScanSetup setup;
    setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
    setup.plugins.classifier = classifier;
    ScanStateCell state{kScanRunning};
    SilentFrontEnd frontEnd;
    ScanInfoMailbox mailbox;
    DiskScan scan(state, setup, &frontEnd, mailbox);
    ASSERT_TRUE(scan.BeginScan());
    // BeginScan may already have queued entries, so only the growth of the queue is checked.
    const std::size_t queuedBefore = scan.Queue().Size();

    ScanBlock block = ScanBlock::Allocate();
    block.ResetTail(0);
    block.SetReadOk(true);
    std::span<u8> data = block.Data();
    std::memcpy(data.data() + 512, "EFI PART", 8);
    PutU64(data, 2 * 512 + 32, 2048);
    // The starts 2048 and 80 × kChunkSectors + 7 are queued as chunk starts 0 and 80 ×
    // kChunkSectors, each rounded down to its chunk.
    PutU64(data, 2 * 512 + 128 + 32, 80 * kChunkSectors + 7);
    classifier->HandNewReadData(scan, block);
    classifier->FinishBlock(scan, block, 0);
    const std::vector<u64> queue = scan.Queue().Entries();
    if (large) {
      ASSERT_EQ(queue.size(), queuedBefore + 2);
      EXPECT_EQ(queue[queue.size() - 2], 0u);
      EXPECT_EQ(queue.back(), 80 * kChunkSectors);
    } else {
      EXPECT_EQ(queue.size(), queuedBefore);
    }
    EXPECT_EQ(Types(classifier->Store().ChunkHits(0)), (std::vector<u32>{232}));
    platform::RegisterTestSource("mem:classifier-gpt", nullptr);
  }
}

TEST_F(ClassifierTest, ReprocessingAChunkReplacesItsHits) {
  Bytes block = Block();
  Put(block, 10, FileRecord(1));
  Classify(block, 0);
  classifier.FinishClassifiedBlock(View(block), 0, counters);
  EXPECT_EQ(classifier.Store().ChunkHits(0).size(), 1u);
  Bytes empty = Block();
  Classify(empty, 0);
  // The second pass over chunk 0 replaces the stored hit list, so the chunk ends up empty.
  classifier.FinishClassifiedBlock(View(empty), 0, counters);
  EXPECT_TRUE(classifier.Store().ChunkHits(0).empty());
}

TEST_F(ClassifierTest, TheTailMapRecordsEverySectorItCovers) {
  Bytes block = Block();
  block[5 * 512 + 9] = 1;
  block[6 * 512 + 511] = 1;
  // The map covers LBAs 4 to 103. Sector 5's last nonzero byte 9 gives (9 + 2) / 2 = 5, sector 6's
  // byte 511 gives the cap 255, and the all-zero sector 7 gives 0.
  ASSERT_TRUE(classifier.TailMap().Reset(4, 100));
  Classify(block, 0);
  EXPECT_EQ(classifier.TailMap().At(5), 5);
  EXPECT_EQ(classifier.TailMap().At(6), 255);
  EXPECT_EQ(classifier.TailMap().At(7), 0);
}

// ---------------------------------------------------------------------------
// The store.

TEST(FoundStoreTest, UpdateHitFindsTheHitOrInsertsAConfirmedStructure) {
  FoundStore store;
  store.Reset(4 * kChunkSectors);
  // The first four fields are the type, the result, the LBA and the size.
  const SignatureHit jpg{46, kCarveNeedMore, 100, 0, 0};
  const SignatureHit piece{201, kCarveNeedMore, 300, 0, 0};
  store.StoreBlockHits({jpg, piece}, 0);

  auto state = [](u32 type, u32 result, u64 start, u64 size) {
    CarveState s;
    s.type = type;
    s.result = result;
    s.start = start;
    s.size = size;
    return s;
  };
  // A hit already stored at the same type and LBA is updated in place, and the call returns false.
  // True means a hit was inserted.
  EXPECT_FALSE(store.UpdateHit(state(46, kCarveValid, 100, 5000)));
  EXPECT_FALSE(store.UpdateHit(state(202, kCarveValid, 300, 77)));   // another piece type: no match
  EXPECT_FALSE(store.UpdateHit(state(228, kCarveInvalid, 150, 0)));  // an unconfirmed table is not kept
  // The confirmed structure at LBA 150 is inserted between the hits at 100 and 300, keeping the
  // chunk's list in LBA order.
  EXPECT_TRUE(store.UpdateHit(state(231, kCarveValid, 150, 0)));
  // 99 chunks lies far past the 4-chunk device, so nothing is stored.
  EXPECT_FALSE(store.UpdateHit(state(46, kCarveValid, 99 * kChunkSectors, 1)));  // beyond the device
  const auto& list = store.ChunkHits(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (SignatureHit{46, kCarveValid, 100, 5000, 0}));
  EXPECT_EQ(list[1].type, 231);
  EXPECT_EQ(list[1].lba, 150u);
  EXPECT_EQ(list[2], piece);
}

TEST(FoundStoreTest, CollectHitsByKindAndRange) {
  FoundStore store;
  store.Reset(3 * kChunkSectors);
  store.StoreBlockHits({{221, 0, 0, 0, 0}, {46, 4, 500, 10, 0}}, 0);
  store.StoreBlockHits({{223, 0, kChunkSectors + 5, 0, 0}, {47, 4, kChunkSectors + 9, 10, 0}}, kChunkSectors);
  store.StoreBlockHits({{224, 0, 2 * kChunkSectors, 0, 0}}, 2 * kChunkSectors);
  store.StoreBlockHits({{46, 4, 1, 1, 0}}, 3 * kChunkSectors);  // beyond the device: ignored
  PartInfo range;
  range.StartLba = 400;
  // The range covers LBAs 400 to kChunkSectors + 5, inclusive.
  range.SectorCount = kChunkSectors + 6 - 400;  // up to kChunkSectors + 5 inclusive
  auto lbas = [](const std::vector<SignatureHit>& hits) {
    std::vector<u64> v;
    for (const auto& h : hits) v.push_back(h.lba);
    return v;
  };
  EXPECT_EQ(lbas(store.CollectHits(false, false, range)),
            (std::vector<u64>{0, 500, kChunkSectors + 5, kChunkSectors + 9, 2 * kChunkSectors}));
  EXPECT_EQ(lbas(store.CollectHits(true, false, range)), (std::vector<u64>{0, kChunkSectors + 5, 2 * kChunkSectors}));
  EXPECT_EQ(lbas(store.CollectHits(false, true, range)), (std::vector<u64>{500, kChunkSectors + 5}));
  EXPECT_EQ(lbas(store.CollectHits(true, true, range)), (std::vector<u64>{kChunkSectors + 5}));
}

class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildFileTypeCatalogue(); }
  // Type settings outlive a test, so type 46 is enabled again for whatever runs next.
  void TearDown() override { SetTypeEnabled(46, true); }
  // Copies the type list, changes the entry indexed by id and installs the list again. The ASSERT
  // only ends this helper, not the calling test.
  static void SetTypeEnabled(u32 id, bool on) {
    std::vector<FileTypeInfo> types = CopyFileTypes(true);
    types[id].enabled = on ? kEnabled : kDisabled;
    ASSERT_TRUE(ReplaceFileTypesFromSettings(CopyFileClasses(true), types));
  }
};

TEST_F(FilterTest, OptionsAndDisabledTypesDropTheirHits) {
  const std::vector<u32> all = {221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 46, 47, 201};
  std::vector<SignatureHit> hits;
  // Each hit's LBA is its index, so comparing `filtered` with `hits` also checks order and fields.
  for (std::size_t i = 0; i < all.size(); ++i) hits.push_back({static_cast<u8>(all[i]), 0, i, 0, 0});
  struct Case {
    const char* name;
    bool fat, ntfs, exfat, jpgOn;
    std::vector<u32> kept;
  };
  // NTFS drops 223–225, FAT drops 226–229, exFAT drops 230–231 and disabling jpg drops 46. Types
  // 221, 222, 232, 47 and 201 are kept in every case.
  const Case cases[] = {
      {"everything on", true, true, true, true, all},
      {"NTFS off", true, false, true, true, {221, 222, 226, 227, 228, 229, 230, 231, 232, 46, 47, 201}},
      {"FAT off", false, true, true, true, {221, 222, 223, 224, 225, 230, 231, 232, 46, 47, 201}},
      {"exFAT off", true, true, false, true, {221, 222, 223, 224, 225, 226, 227, 228, 229, 232, 46, 47, 201}},
      {"jpg off", true, true, true, false, {221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 47, 201}},
      {"all off", false, false, false, false, {221, 222, 232, 47, 201}},
  };
  for (const Case& c : cases) {
    SetTypeEnabled(46, c.jpgOn);
    ScanParam param;
    param.Options[kOptAnalyseFat] = c.fat;
    param.Options[kOptAnalyseNtfs] = c.ntfs;
    param.Options[kOptAnalyseExfat] = c.exfat ? 3 : 2;  // bit 0 counts, locked or not
    std::vector<SignatureHit> filtered = hits;
    FilterHitsByOptions(filtered, param);
    EXPECT_EQ(Types(filtered), c.kept) << c.name;
    if (c.kept == all) {
      EXPECT_EQ(filtered, hits) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The FAT32 table walk keeps its no-repeat memory in a bitset: values across
// the whole 28-bit range are told apart, and a repeat is still caught.

TEST(Fat32TableTrackTest, JumpsAcrossTheWholeClusterRange) {
  // 32768 bytes give 8192 four-byte entries, enough for a walk that reaches entry 6144.
  Bytes table(32768, 0);  // the walk reaches entry 6144
  PutU32(table, 0, 0x0FFFFFF8);
  PutU32(table, 4, 0x0FFFFFFF);
  // Jumps to far-apart clusters, each once.
  for (u32 i = 200; i < 2000; ++i) PutU32(table, i * 4, 0x0FFFFFEF - i * 4099);
  // With no value repeated, the walk neither accepts nor rejects and asks for more data.
  EXPECT_EQ(TrackFat32Table(View(table)).status, Fat32TableTrack::Status::kNeedMore);
  // Entry 3000 now repeats entry 1999's value, which the walk still catches.
  PutU32(table, 3000 * 4, 0x0FFFFFEF - 1999 * 4099);  // a repeat
  EXPECT_EQ(TrackFat32Table(View(table)).status, Fat32TableTrack::Status::kInvalid);
  PutU32(table, 3000 * 4, 0x0FFFFFEF);
  // Entry 3000's new value is not repeated earlier in the table, but entry 3001 repeats it at
  // once, and the walk rejects the table again.
  PutU32(table, 3001 * 4, 0x0FFFFFEF);  // repeats the entry above
  EXPECT_EQ(TrackFat32Table(View(table)).status, Fat32TableTrack::Status::kInvalid);
}

}  // namespace
}  // namespace solvane
