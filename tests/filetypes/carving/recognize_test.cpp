/*
 * Tests sector signature recognition. A table of crafted header sectors gives the type each sector
 * must yield, and every case runs through both RecognizeSignature and RecognizeSignatureInOrder.
 * Separate tests check exFAT directory sectors and FAT32 table starts, and check how
 * SignatureMemory turns a run of consecutive directory sectors into one hit. A seeded random run
 * of mixed sectors then feeds both recognizers the same LBA sequence, each with its own memory,
 * and requires the same result, type and remembered exFAT LBA.
 */
#include "filetypes/carving/recognize.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "filetypes/carving/structuretests.h"
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

using Sector = std::array<u8, kSectorBytes>;

// Starts from an all-zero sector, so any byte not written reads as 0. Parts are copied in list
// order, and a later part overwrites an earlier one where they overlap. Nothing checks bounds, so
// each offset plus the text length must stay within the sector.
Sector Make(std::initializer_list<std::pair<std::size_t, std::string>> parts) {
  Sector s{};
  for (const auto& [at, text] : parts) {
    for (std::size_t i = 0; i < text.size(); ++i) s[at + i] = static_cast<u8>(text[i]);
  }
  return s;
}

// Pushes each int as one char, so zero bytes stay in the string: B({0, 1, 0, 0}) gives four bytes,
// where a string literal would end at the first zero.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Uses a fresh SignatureMemory on every call, so no earlier sector can affect the answer. The bool
// result is dropped and only the type is returned; the LBA defaults to 1000.
u32 Recognize(const Sector& s, u64 lba = 1000) {
  SignatureMemory memory;
  u32 type = 0;
  RecognizeSignature(ByteView(s.data(), s.size()), type, lba, memory);
  return type;
}

struct HeaderCase {
  const char* name;
  Sector sector;
  u32 type;
};

// One case per test of the recognition order, and the cases where the order
// decides.
std::vector<HeaderCase> HeaderCases() {
  // Pairs of cases pin down the order. With byte 0 at zero, "ftypisom" at offset 4 gives
  // kUnknownType, but with 0x01 at byte 0 it gives 72. "OggSftypisom" gives 55 because the OggS
  // test is reached before the ftyp test.
  return {
      {"zero lead hides a signature", Make({{4, "ftypisom"}}), kUnknownType},
      {"7F fill", Make({{0, B({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F})}, {8, "%PDF-1."}}), kUnknownType},
      {"7F only four", Make({{0, B({0x7F, 0x7F, 0x7F, 0x7F})}, {4, "ftypisom"}}), 72},
      {"compound", Make({{0, B({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})}}), 36},
      {"mdb", Make({{0, B({0, 1, 0, 0})}, {4, "Standard Jet DB"}}), 77},
      {"accdb", Make({{0, B({0, 1, 0, 0})}, {4, "Standard ACE DB"}}), 78},
      {"chm", Make({{0, "ITSF"}, {8, B({0x60})}}), 39},
      {"pdf", Make({{0, "%PDF-1.4"}}), 40},
      {"hlp", Make({{0, B({0x3F, 0x5F, 0x03, 0x00})}}), 41},
      {"hlp2", Make({{0, B({0x4C, 0x4E, 0x02, 0x00})}}), 41},
      {"pub", Make({{0, B({0x01, 0xC3, 0x5B, 0x50})}}), 42},
      {"mht bom", Make({{0, B({0xEF, 0xBB, 0xBF})}, {3, "MIME-"}}), 43},
      {"mht", Make({{0, "MIME-Version: 1.0"}}), 43},
      {"mht from", Make({{0, "From: x"}}), 43},
      {"png", Make({{0, B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})}}), 44},
      {"gif87a", Make({{0, "GIF87a"}}), 45},
      {"gif89a", Make({{0, "GIF89a"}}), 45},
      {"gif88a is not", Make({{0, "GIF88a"}}), kUnknownType},
      {"mkv", Make({{0, B({0x1A, 0x45, 0xDF, 0xA3})}}), 86},
      {"cab", Make({{0, "MSCF"}}), 84},
      {"cab not zero", Make({{0, "MSCF\x01"}}), kUnknownType},
      {"installshield", Make({{0, "ISc("}}), 84},
      {"mcb", Make({{0, "MCVL"}}), 145},
      {"rtf bom", Make({{0, B({0xEF, 0xBB, 0xBF})}, {3, "{\\rtf1"}}), 164},
      {"rtf", Make({{0, "{\\rtf1\\ansi"}}), 164},
      {"jpg e0", Make({{0, B({0xFF, 0xD8, 0xFF, 0xE0})}}), 46},
      {"jpg e1", Make({{0, B({0xFF, 0xD8, 0xFF, 0xE1})}}), 46},
      {"jpg e2 is not", Make({{0, B({0xFF, 0xD8, 0xFF, 0xE2})}}), kUnknownType},
      {"mts", Make({{0, B({0x00, 0x12, 0x34, 0x56, 0x47, 0x40, 0x00, 0x10})}}), 88},
      {"m2t", Make({{0, B({0x47, 0x48, 0x10, 0x11, 0x00, 0x00, 0x01})}}), 143},
      {"psd", Make({{0, B({'8', 'B', 'P', 'S', 0, 1, 0, 0})}}), 47},
      {"bmp 40", Make({{0, "BM"}, {14, B({0x28})}}), 48},
      {"bmp 12", Make({{0, "BM"}, {14, B({0x0C})}}), 48},
      {"bmp 16 is not", Make({{0, "BM"}, {14, B({0x10})}}), kUnknownType},
      {"tif II", Make({{0, B({0x49, 0x49, 0x2A, 0x00})}}), 51},
      {"tif MM", Make({{0, B({0x4D, 0x4D, 0x00, 0x2A})}}), 51},
      {"orf", Make({{0, B({0x49, 0x49, 0x52, 0x4F})}}), 51},
      {"rw2", Make({{0, B({0x49, 0x49, 0x55, 0x00})}}), 51},
      {"mp3", Make({{0, "ID3"}, {3, B({3})}}), 54},
      {"mp3 v5 is not", Make({{0, "ID3"}, {3, B({5})}}), kUnknownType},
      {"mid", Make({{0, "MThd"}}), 57},
      {"asf", Make({{0, B({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11})}}), 108},
      {"wma", Make({{0, B({0xFF, 0xFA, 0x90, 0x40})}}), 59},
      {"ogg", Make({{0, "OggS"}}), 55},
      {"ape", Make({{0, "MAC "}}), 56},
      {"7z", Make({{0, B({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})}}), 60},
      {"zip", Make({{0, B({'P', 'K', 3, 4})}}), 61},
      {"rar", Make({{0, B({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00})}}), 62},
      {"rar5 is not", Make({{0, B({'R', 'a', 'r', '!', 0x1A, 0x07, 0x01})}}), kUnknownType},
      {"jar", Make({{0, B({0x5F, 0x27, 0xA8, 0x89})}}), 63},
      {"flv", Make({{0, B({'F', 'L', 'V', 1})}}), 64},
      {"ra", Make({{0, B({'.', 'r', 'a', 0xFD})}}), 65},
      {"ra question mark", Make({{0, ".ra?"}}), 65},
      {"rmvb", Make({{0, ".RMF"}}), 66},
      {"riff", Make({{0, "RIFF"}}), kRiffUnknownType},
      {"m4a", Make({{4, "ftypM4A "}, {0, "\x01"}}), 69},
      {"3gp", Make({{4, "ftyp3gp4"}, {0, "\x01"}}), 68},
      {"m4v", Make({{4, "ftypM4V "}, {0, "\x01"}}), 71},
      {"isom", Make({{4, "ftypisom"}, {0, "\x01"}}), 72},
      {"mmp4", Make({{4, "ftypmmp4"}, {0, "\x01"}}), 72},
      {"qt", Make({{4, "ftypqt  "}, {0, "\x01"}}), 67},
      {"ogg before ftyp", Make({{0, "OggSftypisom"}}), 55},
      {"mpg1", Make({{0, B({0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00})}}), 82},
      {"mpg2", Make({{0, B({0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00})}}), 82},
      {"exe", Make({{0, "MZ"}, {2, B({0x90, 0x00, 0x03, 0x00})}}), 74},
      {"exe byte 3 high", Make({{0, "MZ"}, {3, B({3})}}), kUnknownType},
      {"dwg", Make({{0, "AC1018"}}), 75},
      {"dwg 2000", Make({{0, "AC1015"}}), 75},
      {"dwg 1016 is not", Make({{0, "AC1016"}}), kUnknownType},
      {"eps", Make({{0, B({0xC5, 0xD0, 0xD3, 0xC6, 0x20, 0, 0, 0})}}), 146},
      {"dsw", Make({{0, "Micr"}, {28, "orks"}}), 80},
      {"sln", Make({{0, "Micr"}, {24, "Solu"}}), 81},
      {"sln bom", Make({{0, B({0xEF, 0xBB, 0xBF, 0x0D})}, {28, " Sol"}}), 81},
      {"xml ui", Make({{0, "<Ui xmlns"}}), 163},
      {"xml decl", Make({{0, "<?xml version"}}), 79},
      {"l ve", Make({{0, "l version"}}), 79},
      {"head", Make({{0, "<HEAD>"}}), 79},
      {"script", Make({{0, "<script"}}), 79},
      {"utf16 markup", Make({{0, B({0xFF, 0xFE, 0x3C, 0x00})}}), 79},
      {"bom markup", Make({{0, B({0xEF, 0xBB, 0xBF, 0x3C})}}), 79},
      {"class", Make({{0, B({0xCA, 0xFE, 0xBA, 0xBE})}}), 148},
      {"html after newlines", Make({{0, "\r\n\r\n<!DOCTYPE html>"}}), 79},
      {"html comment", Make({{0, "<!-- x -->"}}), 79},
      {"schema", Make({{0, "\n<xs:schema"}}), 79},
      {"too many newlines", Make({{0, "\n\n\n\n\n\n\n\n\n\n\n<html>"}}), kUnknownType},
      {"plain text", Make({{0, "Hello world"}}), kUnknownType},
  };
}

// The in-order call gets its own empty memory, so both paths see each sector cold at LBA 1000.
TEST(RecognizeSignature, HeaderTable) {
  for (const HeaderCase& c : HeaderCases()) {
    EXPECT_EQ(Recognize(c.sector), c.type) << c.name;
    SignatureMemory memory;
    u32 reference = 0;
    RecognizeSignatureInOrder(ByteView(c.sector.data(), c.sector.size()), reference, 1000, memory);
    EXPECT_EQ(reference, c.type) << c.name << " (in order)";
  }
}

// Passes a six-byte view, not a whole sector; the test name says the missing bytes read as zero.
// An empty view returns false and still writes kUnknownType, replacing the earlier 45.
TEST(RecognizeSignature, ShortSectorReadsAsZeroPadded) {
  const std::string header = "GIF89a";
  SignatureMemory memory;
  u32 type = 0;
  EXPECT_TRUE(RecognizeSignature(ByteView(reinterpret_cast<const u8*>(header.data()), header.size()), type, 5, memory));
  EXPECT_EQ(type, 45u);
  EXPECT_FALSE(RecognizeSignature(ByteView(), type, 5, memory));
  EXPECT_EQ(type, kUnknownType);
}

// ---- exFAT directory sectors

void PutEntry(Sector& s, u32 slot, std::initializer_list<u8> head) {
  // Each directory entry takes 32 bytes, so a slot's offset is slot * 32. Only the given head
  // bytes are written and the rest stay as they were; nothing checks bounds.
  std::size_t i = slot * 32;
  for (u8 b : head) s[i++] = b;
}

// A sector of n complete file sets (file, stream, name) from slot first.
Sector ExfatSets(u32 first, u32 sets, u8 lead = 0x85) {
  // Each set takes three slots: the lead entry with secondary count 2, a 0xC0 stream entry, then a
  // 0xC1 name entry. Five sets from slot 0 fill slots 0 to 14 and leave slot 15 zero.
  Sector s{};
  for (u32 k = 0; k < sets; ++k) {
    const u32 slot = first + 3 * k;
    PutEntry(s, slot, {lead, 2});
    PutEntry(s, slot + 1, {0xC0, 3});
    PutEntry(s, slot + 2, {0xC1, 0, 'a', 0});
  }
  return s;
}

// Each case breaks one rule in turn. noStream puts a name where the stream belongs, and junk puts
// 0x99 in the slot right after a complete set. The running sector declares 17 secondaries, but
// only 15 slots follow it, so the set must reach slot 15. Zeroing slot 15 ends the set short, and
// that sector is rejected.
TEST(ExfatDirSector, SetsAndOrder) {
  EXPECT_TRUE(IsExfatDirSector(ByteView(ExfatSets(0, 2).data(), kSectorBytes), 0));
  Sector noStream = ExfatSets(0, 1);
  noStream[32] = 0xC1;  // a name where the stream extension belongs
  EXPECT_FALSE(IsExfatDirSector(ByteView(noStream.data(), kSectorBytes), 0));
  Sector junk = ExfatSets(0, 1);
  junk[3 * 32] = 0x99;
  EXPECT_FALSE(IsExfatDirSector(ByteView(junk.data(), kSectorBytes), 0));
  // A set running on into the next sector: file, stream, then names to the end.
  Sector running{};
  PutEntry(running, 0, {0x85, 17});
  PutEntry(running, 1, {0xC0});
  for (u32 slot = 2; slot < 16; ++slot) PutEntry(running, slot, {0xC1});
  EXPECT_TRUE(IsExfatDirSector(ByteView(running.data(), kSectorBytes), 0));
  running[15 * 32] = 0;
  EXPECT_FALSE(IsExfatDirSector(ByteView(running.data(), kSectorBytes), 0));
}

// The same directory sector at LBAs 500 to 509 is a hit only at 500; the nine sectors after it
// return false, recorded here as 0. LBA 520 comes after a gap from 509, so it counts again.
TEST(RecognizeSignature, ConsecutiveExfatDirectorySectorsGiveOneHit) {
  const Sector dir = ExfatSets(0, 5);
  SignatureMemory memory;
  std::vector<u32> types;
  for (u64 lba = 500; lba < 510; ++lba) {
    u32 type = 0;
    types.push_back(RecognizeSignature(ByteView(dir.data(), kSectorBytes), type, lba, memory) ? type : 0);
  }
  EXPECT_EQ(types[0], kKindExfatDirEntry);
  for (std::size_t i = 1; i < types.size(); ++i) EXPECT_EQ(types[i], 0u) << i;
  // A gap starts a new run.
  u32 type = 0;
  EXPECT_TRUE(RecognizeSignature(ByteView(dir.data(), kSectorBytes), type, 520, memory));
}

// Puts root-only entries in slots 0 to 2 (0x83 with a two-character label, then 0x81 and 0x82)
// before two file sets from slot 3. The hit must also set haveExfatDir and store LBA 77 in memory.
TEST(RecognizeSignature, ExfatRootDirectory) {
  Sector root = ExfatSets(3, 2);
  PutEntry(root, 0, {0x83, 2, 'N', 0, 'O', 0});
  PutEntry(root, 1, {0x81});
  PutEntry(root, 2, {0x82});
  SignatureMemory memory;
  u32 type = 0;
  EXPECT_TRUE(RecognizeSignature(ByteView(root.data(), kSectorBytes), type, 77, memory));
  EXPECT_EQ(type, kKindExfatDirEntry);
  EXPECT_TRUE(memory.haveExfatDir);
  EXPECT_EQ(memory.lastExfatDirLba, 77u);
}

// Entries are written little-endian. Entries 0 to 2 are the media and end-of-chain markers, and
// the chain runs 3→4→5→end. Making entry 5 point at 4 means cluster 4 is referenced twice, and the
// sector is then rejected.
TEST(RecognizeSignature, Fat32TableStart) {
  Sector fat{};
  const u32 entries[] = {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 4, 5, 0x0FFFFFFF, 0, 0};
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    for (int b = 0; b < 4; ++b) fat[i * 4 + b] = static_cast<u8>(entries[i] >> (8 * b));
  }
  EXPECT_EQ(Recognize(fat), kKindFat32Table);
  fat[5 * 4] = 4;  // entry 5 repeats cluster 4
  fat[5 * 4 + 1] = fat[5 * 4 + 2] = fat[5 * 4 + 3] = 0;
  EXPECT_EQ(Recognize(fat), kUnknownType);
}

// ---- The dispatch against the plain order

// Sectors whose first bytes come from the signatures (so every bucket is
// exercised) with random bytes after a random cut.
std::vector<Sector> MixedSectors(std::size_t count, u32 seed) {
  // The fixed seed makes the sectors the same on every run. Mode 0 (one in four) leaves a sector
  // fully random; otherwise its first 0 to 39 bytes come from a random table case, so headers are
  // cut at random points. One sector in eight gets byte 0 forced to 0x85 or 0xC1 so the exFAT
  // checks are reached.
  std::mt19937 rng(seed);
  const std::vector<HeaderCase> cases = HeaderCases();
  std::vector<Sector> out;
  for (std::size_t i = 0; i < count; ++i) {
    Sector s;
    for (u8& b : s) b = static_cast<u8>(rng());
    const u32 mode = rng() % 4;
    if (mode != 0) {
      const Sector& base = cases[rng() % cases.size()].sector;
      const std::size_t keep = rng() % 40;
      std::copy_n(base.begin(), keep, s.begin());
    }
    if (rng() % 8 == 0) s[0] = static_cast<u8>(rng() % 2 ? 0x85 : 0xC1);
    out.push_back(s);
  }
  // exFAT runs and FAT32 tables, so the memory takes part.
  for (u32 k = 0; k < 50; ++k) out.push_back(ExfatSets(0, 1 + k % 5));
  // The 50 exFAT sectors with 1 to 5 sets come last, at consecutive LBAs, so the memory's run
  // handling decides their results.
  return out;
}

// LBAs run 4000 + i with no gaps, so both memories carry state from sector to sector. ASSERT stops
// at the first disagreement and names its index.
TEST(RecognizeSignature, DispatchAgreesWithPlainOrderOnRandomData) {
  const std::vector<Sector> sectors = MixedSectors(200000, 7);
  SignatureMemory fast;
  SignatureMemory slow;
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    const ByteView v(sectors[i].data(), kSectorBytes);
    u32 a = 0;
    u32 b = 0;
    const bool ra = RecognizeSignature(v, a, 4000 + i, fast);
    const bool rb = RecognizeSignatureInOrder(v, b, 4000 + i, slow);
    ASSERT_EQ(ra, rb) << i;
    ASSERT_EQ(a, b) << i;
  }
  EXPECT_EQ(fast.lastExfatDirLba, slow.lastExfatDirLba);
}

}  // namespace
}  // namespace solvane
