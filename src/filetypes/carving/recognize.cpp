/*
 * Decides what a 512-byte sector begins: a file type, a structure kind (a FAT32 table or an exFAT
 * directory sector), or nothing. The header tests run in a fixed order, and each answers a type,
 * kNoMatch to pass on, or kStop to end with no type; the first answer other than kNoMatch wins. A
 * table built at compile time maps each first byte to the tests that can match it.
 * RecognizeSignature runs only that subset, still in order, while RecognizeSignatureInOrder runs
 * every test. Both share SignatureMemory, which the exFAT tests use to notice runs of consecutive
 * directory sectors.
 */
#include "filetypes/carving/recognize.h"

#include <array>
#include <cstring>
#include <string_view>

#include "filetypes/carving/structuretests.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"
#include "storage/exfatlayout.h"

namespace solvane {

namespace {

// A whole 512-byte sector; offsets are checked when the code is compiled.
class Sector {
 public:
  // Holds only a pointer, so 512 readable bytes must stay alive for the Sector's life; WholeSector
  // provides them.
  explicit Sector(const u8* bytes) : p_(bytes) {}
  template <std::size_t O>
  u8 B() const {
    // Offsets are template arguments, so a read past the sector fails to compile instead of
    // failing at run time.
    static_assert(O < kSectorBytes);
    return p_[O];
  }
  template <std::size_t O>
  u32 L32() const {
    static_assert(O + 4 <= kSectorBytes);
    // The bytes are assembled little-endian, so L32<O>() == Tag(a, b, c, d) holds exactly when
    // bytes O..O+3 are a, b, c, d in that order.
    return static_cast<u32>(p_[O]) | (static_cast<u32>(p_[O + 1]) << 8) | (static_cast<u32>(p_[O + 2]) << 16) |
           (static_cast<u32>(p_[O + 3]) << 24);
  }
  template <std::size_t O>
  bool Text(std::string_view text) const {
    // The text length is known only at run time, so the bound is checked here; a text that would
    // run past byte 512 never matches.
    return O + text.size() <= kSectorBytes && std::memcmp(p_ + O, text.data(), text.size()) == 0;
  }
  ByteView View() const { return ByteView(p_, kSectorBytes); }

 private:
  const u8* p_;
};

// The little-endian value of four bytes, for one 32-bit comparison.
constexpr u32 Tag(u8 a, u8 b, u8 c, u8 d) {
  return static_cast<u32>(a) | (static_cast<u32>(b) << 8) | (static_cast<u32>(c) << 16) | (static_cast<u32>(d) << 24);
}
// Takes a four-character literal; its terminating zero is ignored.
constexpr u32 Tag(const char (&t)[5]) {
  return Tag(static_cast<u8>(t[0]), static_cast<u8>(t[1]), static_cast<u8>(t[2]), static_cast<u8>(t[3]));
}

// A test answers a type, "no match" (the next test runs) or "stop" (no type).
constexpr int kNoMatch = -1;
// kStop is 0, which Decide, seeing no positive value, turns into false with the type left unknown.
constexpr int kStop = 0;
// A test's answer for a sector that begins a file of the type.
constexpr int Found(u32 type) { return static_cast<int>(type); }

using SigTest = int (*)(const Sector& s, u64 lba, SignatureMemory& memory);

// ---- The tests, in their order.

int T01Zero(const Sector& s, u64, SignatureMemory&) { return s.L32<0>() == 0 ? kStop : kNoMatch; }
int T02Fill7F(const Sector& s, u64, SignatureMemory&) {
  // Both of the first two words must be filled; a sector with only one filled word falls through
  // to later tests.
  return s.L32<0>() == 0x7F7F7F7F && s.L32<4>() == 0x7F7F7F7F ? kStop : kNoMatch;
}
int T03Compound(const Sector& s, u64, SignatureMemory&) {
  // Any compound-document header answers kDoc; this test looks at the first eight bytes only.
  return s.L32<0>() == Tag(0xD0, 0xCF, 0x11, 0xE0) && s.L32<4>() == Tag(0xA1, 0xB1, 0x1A, 0xE1) ? Found(ftype::kDoc)
                                                                                                : kNoMatch;
}
int T04Mdb(const Sector& s, u64, SignatureMemory&) {
  return s.L32<4>() == Tag("Stan") && s.Text<8>("dard J") ? Found(ftype::kMdb) : kNoMatch;
}
int T05Accdb(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x00, 0x01, 0x00, 0x00) && s.Text<4>("Standard ACE DB") ? Found(ftype::kAccdb) : kNoMatch;
}
int T06Chm(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("ITSF") && s.B<8>() == 0x60 ? Found(ftype::kChm) : kNoMatch;
}
int T07Pdf(const Sector& s, u64, SignatureMemory&) { return s.Text<0>("%PDF-1.") ? Found(ftype::kPdf) : kNoMatch; }
int T08Hlp(const Sector& s, u64, SignatureMemory&) {
  const u32 v = s.L32<0>();
  return v == Tag(0x3F, 0x5F, 0x03, 0x00) || v == Tag(0x4C, 0x4E, 0x02, 0x00) ? Found(ftype::kHlp) : kNoMatch;
}
int T09Pub(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x01, 0xC3, 0x5B, 0x50) ? Found(ftype::kPub) : kNoMatch;
}
int T10Mht(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<0>() == Tag(0xEF, 0xBB, 0xBF, 'M') && s.Text<4>("IME-")) return Found(ftype::kMht);
  if (s.Text<0>("MIME-Ver") || s.Text<0>("From:")) return Found(ftype::kMht);
  return kNoMatch;
}
int T11Png(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x89, 'P', 'N', 'G') && s.L32<4>() == Tag(0x0D, 0x0A, 0x1A, 0x0A) ? Found(ftype::kPng)
                                                                                             : kNoMatch;
}
int T12Gif(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("GIF8") && (s.B<4>() == '7' || s.B<4>() == '9') && s.B<5>() == 'a' ? Found(ftype::kGif)
                                                                                              : kNoMatch;
}
int T13Mkv(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x1A, 0x45, 0xDF, 0xA3) ? Found(ftype::kMkv) : kNoMatch;
}
int T14Cab(const Sector& s, u64, SignatureMemory&) {
  return (s.L32<0>() == Tag("MSCF") && s.L32<4>() == 0) || s.L32<0>() == Tag("ISc(") ? Found(ftype::kCab) : kNoMatch;
}
int T15Mcb(const Sector& s, u64, SignatureMemory&) { return s.L32<0>() == Tag("MCVL") ? Found(ftype::kMcb) : kNoMatch; }
int T16Rtf(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<0>() == Tag(0xEF, 0xBB, 0xBF, '{') && s.Text<4>("\\rtf1")) return Found(ftype::kRtf);
  return s.Text<0>("{\\rtf1") ? Found(ftype::kRtf) : kNoMatch;
}
int T17Jpg(const Sector& s, u64, SignatureMemory&) {
  // The mask keeps bytes 0..2, so the sector must begin FF D8 FF; byte 3 must then be one of the
  // listed values.
  if ((s.L32<0>() & 0x00FFFFFF) != Tag(0xFF, 0xD8, 0xFF, 0x00)) return kNoMatch;
  switch (s.B<3>()) {
    case 0xDB:
    case 0xE0:
    case 0xE1:
    case 0xEB:
    case 0xEE:
    case 0xFE:
    case 0xC4:
    case 0xE9: return Found(ftype::kJpg);
    default: return kNoMatch;
  }
}
int T18Mts(const Sector& s, u64, SignatureMemory&) {
  // Byte 0 may be 0 or 1, which is why this test is listed under both of those first bytes.
  return s.B<0>() <= 0x01 && s.L32<4>() == Tag(0x47, 0x40, 0x00, 0x10) ? Found(ftype::kMts) : kNoMatch;
}
int T19M2t(const Sector& s, u64, SignatureMemory&) {
  // Bytes 4..6 must be 00 00 01 while byte 7 is free; a match answers 143 directly.
  return s.L32<0>() == Tag(0x47, 0x48, 0x10, 0x11) && (s.L32<4>() & 0x00FFFFFF) == Tag(0x00, 0x00, 0x01, 0x00)
             ? 143
             : kNoMatch;
}
int T20Psd(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("8BPS") && s.L32<4>() == Tag(0x00, 0x01, 0x00, 0x00) ? Found(ftype::kPsd) : kNoMatch;
}
int T21Bmp(const Sector& s, u64, SignatureMemory&) {
  if (s.B<0>() != 'B' || s.B<1>() != 'M' || s.B<7>() != 0 || s.B<9>() != 0 || s.B<15>() != 0) return kNoMatch;
  const u8 h = s.B<14>();
  return h == 0x0C || h == 0x28 || h == 0x6C || h == 0x7C ? Found(ftype::kBmp) : kNoMatch;
}
int T22Tif(const Sector& s, u64, SignatureMemory&) {
  const u32 v = s.L32<0>();
  return v == Tag(0x49, 0x49, 0x2A, 0x00) || v == Tag(0x4D, 0x4D, 0x00, 0x2A) || v == Tag(0x49, 0x49, 0x52, 0x4F) ||
                 v == Tag(0x49, 0x49, 0x55, 0x00)
             ? 51
             : kNoMatch;
}
int T23Mp3(const Sector& s, u64, SignatureMemory&) {
  const u8 v = s.B<3>();
  // The byte after the three letters must lie in 2..4.
  return s.Text<0>("ID3") && v >= 2 && v <= 4 ? Found(ftype::kMp3) : kNoMatch;
}
int T24Mid(const Sector& s, u64, SignatureMemory&) { return s.L32<0>() == Tag("MThd") ? Found(ftype::kMid) : kNoMatch; }
int T25Asf(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x30, 0x26, 0xB2, 0x75) && s.L32<4>() == Tag(0x8E, 0x66, 0xCF, 0x11) ? Found(ftype::kWmv)
                                                                                                : kNoMatch;
}
int T26Wma(const Sector& s, u64, SignatureMemory&) {
  const u32 v = s.L32<0>();
  return v == Tag(0xFF, 0xFA, 0x90, 0x40) || v == Tag(0xFF, 0xE3, 0x20, 0xC0) ? Found(ftype::kWma) : kNoMatch;
}
int T27Ogg(const Sector& s, u64, SignatureMemory&) { return s.L32<0>() == Tag("OggS") ? Found(ftype::kOgg) : kNoMatch; }
int T28Ape(const Sector& s, u64, SignatureMemory&) { return s.L32<0>() == Tag("MAC ") ? Found(ftype::kApe) : kNoMatch; }
int T297z(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag('7', 'z', 0xBC, 0xAF) && s.B<4>() == 0x27 ? Found(ftype::k7z) : kNoMatch;
}
int T30Zip(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag('P', 'K', 0x03, 0x04) ? Found(ftype::kZip) : kNoMatch;
}
int T31Rar(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("Rar!") && (s.L32<4>() & 0x00FFFFFF) == Tag(0x1A, 0x07, 0x00, 0x00) ? Found(ftype::kRar)
                                                                                               : kNoMatch;
}
int T32Jar(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0x5F, 0x27, 0xA8, 0x89) ? Found(ftype::kJar) : kNoMatch;
}
int T33Flv(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag('F', 'L', 'V', 0x01) ? Found(ftype::kFlv) : kNoMatch;
}
int T34Ram(const Sector& s, u64, SignatureMemory&) {
  // The RealAudio header ".ra" 0xFD; a "?" in its place is taken as well.
  const u32 v = s.L32<0>();
  return v == Tag(".ra?") || v == Tag('.', 'r', 'a', 0xFD) ? Found(ftype::kRam) : kNoMatch;
}
int T35Rmvb(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(".RMF") ? Found(ftype::kRmvb) : kNoMatch;
}
int T36Riff(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("RIFF") ? static_cast<int>(kRiffUnknownType) : kNoMatch;
}
int T37Ftyp(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<4>() != Tag("ftyp")) return kNoMatch;
  const u32 brand = s.L32<8>();
  if (brand == Tag("M4A ")) return Found(ftype::kM4a);
  // Only the first three bytes of the brand are compared, so "3gp" followed by any fourth byte
  // matches.
  if ((brand & 0x00FFFFFF) == (Tag("3gp ") & 0x00FFFFFF)) return Found(ftype::k3gp);
  if (brand == Tag("M4V ")) return Found(ftype::kM4v);
  if (brand == Tag("isom") || brand == Tag("mmp4")) return Found(ftype::kMp4);
  // Any other brand still answers kMov. Because this test accepts every first byte, a sector with
  // "ftyp" at offset 4 never reaches the tests after it.
  return Found(ftype::kMov);
}
int T38Mpg(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<0>() != Tag(0x00, 0x00, 0x01, 0xBA)) return kNoMatch;
  const u32 v = s.L32<4>();
  return v == Tag(0x21, 0x00, 0x01, 0x00) || v == Tag(0x44, 0x00, 0x04, 0x00) ? Found(ftype::kMpg) : kNoMatch;
}
int T39Exe(const Sector& s, u64, SignatureMemory&) {
  return s.B<0>() == 'M' && s.B<1>() == 'Z' && s.B<3>() <= 2 && s.B<5>() <= 2 ? Found(ftype::kExe) : kNoMatch;
}
int T40Dwg(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<0>() != Tag("AC10")) return kNoMatch;
  if (s.B<6>() != 0 || s.B<7>() != 0) return kNoMatch;
  // After bytes 6 and 7 are found to be zero, bytes 4 and 5 must equal one of these two-character
  // strings.
  static constexpr std::array<std::string_view, 9> kVersions = {"18", "15", "14", "13", "09", "12", "21", "24", "27"};
  for (std::string_view v : kVersions) {
    if (s.Text<4>(v)) return Found(ftype::kDwg);
  }
  return kNoMatch;
}
int T41Eps(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0xC5, 0xD0, 0xD3, 0xC6) && s.L32<4>() == Tag(0x20, 0x00, 0x00, 0x00) ? Found(ftype::kEps)
                                                                                                : kNoMatch;
}
int T42Dsw(const Sector& s, u64, SignatureMemory&) {
  if (s.L32<0>() != Tag("Micr")) return kNoMatch;
  // Offset 28 is tried before offset 24, so a sector that matches both answers kDsw.
  if (s.L32<28>() == Tag("orks")) return Found(ftype::kDsw);
  if (s.L32<24>() == Tag("Solu")) return Found(ftype::kSln);
  return kNoMatch;
}
int T43Sln(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0xEF, 0xBB, 0xBF, 0x0D) && s.L32<28>() == Tag(" Sol") ? Found(ftype::kSln) : kNoMatch;
}
int T44Xml(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag("<Ui ") && s.L32<4>() == Tag("xmln") ? Found(ftype::kXml) : kNoMatch;
}
int T45Html(const Sector& s, u64, SignatureMemory&) {
  const u32 v = s.L32<0>();
  return v == Tag("<?xm") || v == Tag("l ve") ? Found(ftype::kHtml) : kNoMatch;
}
int T46Html(const Sector& s, u64, SignatureMemory&) {
  if (s.Text<0>("<HEAD>") || s.Text<0>("<script")) return Found(ftype::kHtml);
  const u32 v = s.L32<0>();
  return v == Tag(0xFF, 0xFE, 0x3C, 0x00) || v == Tag(0xEF, 0xBB, 0xBF, 0x3C) ? Found(ftype::kHtml) : kNoMatch;
}
int T47Class(const Sector& s, u64, SignatureMemory&) {
  return s.L32<0>() == Tag(0xCA, 0xFE, 0xBA, 0xBE) ? Found(ftype::kClass) : kNoMatch;
}
int T48FatTable(const Sector& s, u64, SignatureMemory&) {
  return PassesFat32SanityTest(s.View()) ? static_cast<int>(kKindFat32Table) : kNoMatch;
}
int T49ExfatRoot(const Sector& s, u64 lba, SignatureMemory& memory) {
  const u8 t = s.B<0>();
  if ((t != exfatdir::kLabel && t != exfatdir::kLabelDeleted) || s.B<32>() != exfatdir::kBitmap ||
      s.B<64>() != exfatdir::kUpcase) {
    return kNoMatch;
  }
  // Once the three leading entries fit, the sector is recorded so that T50ExfatDir treats the next
  // sector as a continuation.
  if (!IsExfatDirSector(s.View(), 3)) return kNoMatch;
  memory.haveExfatDir = true;
  memory.lastExfatDirLba = lba;
  return static_cast<int>(kKindExfatDirEntry);
}
int T50ExfatDir(const Sector& s, u64 lba, SignatureMemory& memory) {
  switch (s.B<0>()) {
    case exfatdir::kFile:
    case exfatdir::kStream:
    case exfatdir::kName:
    case exfatdir::kFileDeleted:
    case exfatdir::kStreamDeleted:
    case exfatdir::kNameDeleted:
    case exfatdir::kLabel:
    case exfatdir::kLabelDeleted: break;
    default: return kNoMatch;
  }
  if (!IsExfatDirSector(s.View(), 0)) return kNoMatch;
  // A directory sector directly after the last one recorded ends with kStop, so only the first
  // sector of a run is reported. Sectors 100, 101 and 102 give an exFAT kind, then stop, then
  // stop. Every match moves the record forward, so a run broken by another sector starts afresh.
  const bool continues = memory.haveExfatDir && lba == memory.lastExfatDirLba + 1;
  memory.haveExfatDir = true;
  memory.lastExfatDirLba = lba;
  return continues ? kStop : static_cast<int>(kKindExfatDirEntry);
}
int T51Markup(const Sector& s, u64, SignatureMemory&) {
  const u8 first = s.B<0>();
  if (first != 0x0D && first != 0x0A && first != 0x3C) return kNoMatch;
  const ByteView v = s.View();
  std::size_t p = 0;
  while (p < 10 && (v.U8(p) == 0x0D || v.U8(p) == 0x0A)) ++p;
  if (v.U8(p) != 0x3C) return kNoMatch;
  static constexpr std::array<std::string_view, 7> kStarts = {"<html", "<HTML", "<!doctyp",  "<!DOCTYP",
                                                              "<!--",  "<?xml", "<xs:schema"};
  for (std::string_view text : kStarts) {
    // Each text is compared at p, after the line breaks; "<xs:schema" and "<?xml" also answer
    // kHtml.
    if (v.Equals(p, text)) return Found(ftype::kHtml);
  }
  return kNoMatch;
}
// A tar header: the "ustar" magic at 257 and a header checksum that adds up.
int T52Tar(const Sector& s, u64, SignatureMemory&) {
  if (!s.Text<257>("ustar")) return kNoMatch;
  return IsTarHeader(s.View()) ? Found(ftype::kTar) : kNoMatch;
}

// ---- The table: each test with the first bytes it can match (empty: any).

struct TestEntry {
  // The test run for a sector.
  SigTest test;
  // Every byte a matching sector can start with. The dispatch relies on the test answering
  // kNoMatch for any first byte not listed; otherwise the fast form would disagree with
  // RecognizeSignatureInOrder.
  std::string_view firstBytes;
};

// Order carries meaning, because an earlier test hides later ones for the sectors it answers. For
// example, a sector with a zero first word and "ftyp" at offset 4 is stopped by T01Zero before
// T37Ftyp runs.
constexpr std::array<TestEntry, kSignatureTestCount> kTests = {{
    {T01Zero, std::string_view("\x00", 1)},
    {T02Fill7F, "\x7F"},
    {T03Compound, "\xD0"},
    {T04Mdb, {}},
    {T05Accdb, std::string_view("\x00", 1)},
    {T06Chm, "I"},
    {T07Pdf, "%"},
    {T08Hlp, "\x3F\x4C"},
    {T09Pub, "\x01"},
    {T10Mht,
     "\xEF"
     "MF"},
    {T11Png, "\x89"},
    {T12Gif, "G"},
    {T13Mkv, "\x1A"},
    {T14Cab, "MI"},
    {T15Mcb, "M"},
    {T16Rtf, "\xEF{"},
    {T17Jpg, "\xFF"},
    {T18Mts, std::string_view("\x00\x01", 2)},
    {T19M2t, "\x47"},
    {T20Psd, "8"},
    {T21Bmp, "B"},
    {T22Tif, "\x49\x4D"},
    {T23Mp3, "I"},
    {T24Mid, "M"},
    {T25Asf, "\x30"},
    {T26Wma, "\xFF"},
    {T27Ogg, "O"},
    {T28Ape, "M"},
    {T297z, "7"},
    {T30Zip, "P"},
    {T31Rar, "R"},
    {T32Jar, "\x5F"},
    {T33Flv, "F"},
    {T34Ram, "."},
    {T35Rmvb, "."},
    {T36Riff, "R"},
    {T37Ftyp, {}},
    {T38Mpg, std::string_view("\x00", 1)},
    {T39Exe, "M"},
    {T40Dwg, "A"},
    {T41Eps, "\xC5"},
    {T42Dsw, "M"},
    {T43Sln, "\xEF"},
    {T44Xml, "<"},
    {T45Html, "<l"},
    {T46Html, "<\xFF\xEF"},
    {T47Class, "\xCA"},
    {T48FatTable, "\xF8"},
    {T49ExfatRoot, "\x83\x03"},
    {T50ExfatDir, "\x85\xC0\xC1\x05\x40\x41\x83\x03"},
    {T51Markup, "\x0D\x0A\x3C"},
    {T52Tar, {}},
}};

// The largest bucket allowed. The byte 'M' (0x4D) gathers 11 tests, counting the three that accept
// any byte.
constexpr std::size_t kMaxTestsPerByte = 12;

struct Bucket {
  // Indexes into kTests, added in ascending order so that each bucket keeps the test order.
  std::array<u8, kMaxTestsPerByte> tests{};
  u8 count = 0;
};

constexpr bool CanStartWith(const TestEntry& entry, u8 b) {
  if (entry.firstBytes.empty()) return true;
  for (char c : entry.firstBytes) {
    if (static_cast<u8>(c) == b) return true;
  }
  return false;
}

constexpr std::array<Bucket, 256> BuildDispatch() {
  std::array<Bucket, 256> table{};
  for (u32 b = 0; b < 256; ++b) {
    Bucket& bucket = table[b];
    for (u32 t = 0; t < kTests.size(); ++t) {
      if (!CanStartWith(kTests[t], static_cast<u8>(b))) continue;
      // A throw cannot be evaluated during constant evaluation, so a bucket that would overflow
      // stops kDispatch from compiling rather than failing at run time.
      if (bucket.count == kMaxTestsPerByte) throw "too many tests for one first byte";
      bucket.tests[bucket.count++] = static_cast<u8>(t);
    }
  }
  return table;
}

// Tests of one first byte, in their order.
constexpr std::array<Bucket, 256> kDispatch = BuildDispatch();

bool Decide(int verdict, u32& type) {
  // Only a positive verdict is a type; kStop gives false and leaves the type as the caller set it.
  if (verdict > 0) {
    type = static_cast<u32>(verdict);
    return true;
  }
  return false;
}

// A sector shorter than 512 bytes, padded with zeros.
const u8* WholeSector(ByteView sector, std::array<u8, kSectorBytes>& padded) {
  // A longer view is read through its first 512 bytes only.
  if (sector.size() >= kSectorBytes) return sector.data();
  // The returned pointer may point into padded, so the caller's array must outlive the Sector
  // built on it.
  padded.fill(0);
  if (!sector.empty()) std::memcpy(padded.data(), sector.data(), sector.size());
  return padded.data();
}

}  // namespace

std::optional<u64> TarOctal(ByteView field) {
  if (field.empty()) return std::nullopt;
  if ((field.U8(0) & 0x80) != 0) {
    // Binary: the rest of the field, big-endian; beyond 48 bits no file is.
    u64 value = field.U8(0) & 0x7F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // This is checked before each shift, so the value never exceeds 56 bits and the u64 never
      // overflows.
      if (value >> 48 != 0) return std::nullopt;
      value = (value << 8) | field.U8(i);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field.U8(i) == ' ') ++i;
  u64 value = 0;
  std::size_t digits = 0;
  for (; i < field.size(); ++i) {
    const u8 c = field.U8(i);
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    // Example: "  0644" followed by a zero skips two spaces and reads 0, 6, 4, 4, giving 420.
    value = value * 8 + (c - '0');
    ++digits;
  }
  // A field of only spaces, or one starting with a zero or a space after the spaces, has no digits
  // and yields nothing rather than 0.
  if (digits == 0) return std::nullopt;
  return value;
}

bool IsTarHeader(ByteView sector) {
  constexpr std::size_t kChecksumOffset = 148;
  constexpr std::size_t kChecksumBytes = 8;
  // A zero first byte means an empty name, which rejects a block that carries the magic but no
  // header.
  if (sector.size() < kSectorBytes || !sector.Equals(257, "ustar") || sector.U8(0) == 0) return false;
  const std::optional<u64> stated = TarOctal(sector.Sub(kChecksumOffset, kChecksumBytes));
  if (!stated) return false;
  u64 sum = 0;
  for (std::size_t i = 0; i < kSectorBytes; ++i) {
    // The checksum field counts as eight spaces (8 × 32 = 256) whatever it holds. The largest
    // possible sum, 512 × 255, fits easily.
    sum += i >= kChecksumOffset && i < kChecksumOffset + kChecksumBytes ? ' ' : sector.U8(i);
  }
  return sum == *stated;
}

bool RecognizeSignature(ByteView sector, u32& type, u64 lba, SignatureMemory& memory) {
  type = kUnknownType;
  std::array<u8, kSectorBytes> padded;
  const Sector s(WholeSector(sector, padded));
  // Only the tests listed for this first byte run, in table order, so the answer equals the
  // in-order scan as long as every test's firstBytes is complete.
  const Bucket& bucket = kDispatch[s.B<0>()];
  for (u32 i = 0; i < bucket.count; ++i) {
    const int verdict = kTests[bucket.tests[i]].test(s, lba, memory);
    // kStop ends the search just as a type does; only kNoMatch moves on to the next test.
    if (verdict != kNoMatch) return Decide(verdict, type);
  }
  return false;
}

bool RecognizeSignatureInOrder(ByteView sector, u32& type, u64 lba, SignatureMemory& memory) {
  type = kUnknownType;
  std::array<u8, kSectorBytes> padded;
  const Sector s(WholeSector(sector, padded));
  // Runs every test whatever the first byte, with the same stopping rule as the dispatched form.
  for (const TestEntry& entry : kTests) {
    const int verdict = entry.test(s, lba, memory);
    if (verdict != kNoMatch) return Decide(verdict, type);
  }
  return false;
}

}  // namespace solvane
