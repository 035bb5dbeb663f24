#include "filetypes/carving/sizes.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "filetypes/carving/session.h"
#include "filetypes/carving/sizerules.h"
#include "filetypes/carving/structuretests.h"
#include "filetypes/filetypes.h"
#include "scan_util.h"

namespace solvane {
namespace {

using Bytes = std::vector<u8>;

void Put(Bytes& b, std::size_t at, const std::string& text) {
  if (b.size() < at + text.size()) b.resize(at + text.size());
  std::memcpy(b.data() + at, text.data(), text.size());
}
void Put32(Bytes& b, std::size_t at, u32 v) {
  if (b.size() < at + 4) b.resize(at + 4);
  PutU32(b, at, v);
}
void PutBE32(Bytes& b, std::size_t at, u32 v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}

// Runs the rule of type over one block holding bytes at sector 0 (LBA 0).
struct Sized {
  u32 result = 0;
  CarveState state;
};
Sized SizeOf(u32 type, Bytes bytes, std::size_t blockBytes = kBlockBytes) {
  bytes.resize(std::max(bytes.size(), blockBytes));
  CarveContext context;
  Sized out;
  out.state.type = type;
  out.result = DetermineFileSize(out.state, ByteView(bytes.data(), blockBytes), 0, context);
  return out;
}

TEST(RiffSize, TheLengthFieldGivesTheExactSizeAndTheFormRefinesTheType) {
  struct Case {
    u32 field;
    const char* form;
    const char* chunk;
    u32 result;
    u64 size;
    u32 type;
  };
  const Case cases[] = {
      {1000, "WAVE", "fmt ", kCarveValid, 1008, 53},
      {1016, "WAVE", "fmt ", kCarveValid, 1024, 53},
      {1024, "WAVE", "fmt ", kCarveValid, 1032, 53},
      {1000, "WAVE", "LIST", kCarveValid, 1008, 147},
      {1000, "AVI ", "LIST", kCarveValid, 1008, 73},
      {1000, "ACON", "anih", kCarveValid, 1008, 85},
      {1000, "CDRA", "xxxx", kCarveValid, 1008, 118},
      {1000, "WEBP", "VP8 ", kCarveValid, 1008, 147},
      // A field near 4 GiB is summed in 64 bits.
      {0xFFFFFFFE, "WAVE", "fmt ", kCarveValid, 0x100000006ULL, 53},
      // No length written (a stream to a pipe): no size from the field.
      {0xFFFFFFFF, "WAVE", "fmt ", kCarveNoRule, 0, 53},
      {0, "WAVE", "fmt ", kCarveNoRule, 0, 53},
  };
  for (const Case& c : cases) {
    Bytes b;
    Put(b, 0, "RIFF");
    Put32(b, 4, c.field);
    Put(b, 8, c.form);
    Put(b, 12, c.chunk);
    const Sized s = SizeOf(kRiffUnknownType, b);
    EXPECT_EQ(s.result, c.result) << c.field << c.form;
    EXPECT_EQ(s.state.size, c.size) << c.field << c.form;
    EXPECT_EQ(s.state.type, c.type) << c.field << c.form;
  }
  // An AVI past 1 GiB goes on in RIFF "AVIX" chunks.
  Bytes avi;
  Put(avi, 0, "RIFF");
  Put32(avi, 4, 1000);
  Put(avi, 8, "AVI LIST");
  Put(avi, 1008, "RIFF");
  Put32(avi, 1012, 500);
  Put(avi, 1016, "AVIXmovi");
  Put(avi, 1516, "RIFF");
  Put32(avi, 1520, 300);
  Put(avi, 1524, "WAVEfmt ");
  const Sized s = SizeOf(kRiffUnknownType, avi);
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 1516u);
}

TEST(BmpSize, OnlyWindowsHeadersAreSized) {
  for (u32 header : {12u, 40u, 108u, 124u}) {
    Bytes b;
    Put(b, 0, "BM");
    Put32(b, 2, 5000);
    Put32(b, 14, header);
    const Sized s = SizeOf(48, b);
    if (header == 40 || header == 124) {
      EXPECT_EQ(s.result, kCarveValid);
      EXPECT_EQ(s.state.size, 5000u);
    } else {
      EXPECT_EQ(s.result, kCarveInvalid) << header;
    }
  }
}

TEST(EpsAndDwgSizes, SumsOfFieldsDoNotWrap) {
  Bytes eps;
  Put(eps, 0, "\xC5\xD0\xD3\xC6");
  Put32(eps, 4, 0x20);
  Put32(eps, 12, 0xF0000000);
  Put32(eps, 16, 0xF0000000);
  Put32(eps, 20, 0x20000000);
  Put32(eps, 24, 0x10);
  Put(eps, 28, "\xFF\xFF\x25\x21");
  Sized s = SizeOf(146, eps);
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 0xF0000000ULL * 2 + 0x20000000 + 0x10);
  Put(eps, 28, "\xFF\xFF\x49\x49");
  Put32(eps, 4, 0xFFFFFFF0);
  Put32(eps, 8, 0x100);
  s = SizeOf(146, eps);
  EXPECT_EQ(s.state.size, 0xFFFFFFF0ULL + 0x100);
  Put(eps, 28, std::string(4, '\0'));
  EXPECT_EQ(SizeOf(146, eps).result, kCarveInvalid);

  Bytes dwg;
  Put(dwg, 0, std::string("AC1015\0\0", 8));
  const u32 image = 0x200;
  Put32(dwg, 13, image);
  Put32(dwg, 21, 3);
  const u8 sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                           0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
  dwg.resize(0x300);
  std::memcpy(dwg.data() + image, sentinel, 16);
  const u32 records[3][2] = {{0x100, 10}, {0xFFFFFF00, 0x200}, {0xFFFFFF00, 0x999}};
  for (int i = 0; i < 3; ++i) {
    Put32(dwg, 25 + 9 * i + 1, records[i][0]);
    Put32(dwg, 25 + 9 * i + 5, records[i][1]);
  }
  s = SizeOf(75, dwg);
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 0xFFFFFF00ULL + 0x200);  // the first record with the largest address
  Put(dwg, 0, std::string("AC1018\0\0", 8));
  s = SizeOf(75, dwg);
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 0u);
}

Bytes MatroskaHeader(const Bytes& segmentSize) {
  Bytes b = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 'a', 'b', 'c', 'd', 0x18, 0x53, 0x80, 0x67};
  b.insert(b.end(), segmentSize.begin(), segmentSize.end());
  return b;
}

TEST(MatroskaSize, SegmentSizes) {
  // d = 4 + 1 + 4 = 9; the segment id at 9, its size at 13.
  Sized s = SizeOf(86, MatroskaHeader({0x44, 0x00}));  // two-byte size 0x400
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 13u + 2 + 0x400);
  // An eight-byte size beyond 4 GiB keeps all its bits.
  s = SizeOf(86, MatroskaHeader({0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}));
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 13u + 8 + 0x100000010ULL);
  // Unknown size (all ones): no size, rather than a 4 GiB or 72 PB file.
  for (const Bytes& unknown : {Bytes{0xFF}, Bytes{0x7F, 0xFF}, Bytes{0x1F, 0xFF, 0xFF, 0xFF},
                               Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    s = SizeOf(86, MatroskaHeader(unknown));
    EXPECT_EQ(s.result, kCarveNoRule);
    EXPECT_EQ(s.state.size, 0u);
  }
  // Three-byte numbers are not read.
  EXPECT_EQ(SizeOf(86, MatroskaHeader({0x20, 0x00, 0x10})).result, kCarveInvalid);
  Bytes noSegment = MatroskaHeader({0x44, 0x00});
  noSegment[9] = 0x1F;
  EXPECT_EQ(SizeOf(86, noSegment).result, kCarveInvalid);
}

// An MPEG-1 layer III frame header of 128 kbit/s at 44.1 kHz: 417 bytes.
constexpr u8 kFrame[4] = {0xFF, 0xFB, 0x90, 0x00};

Bytes Mp3(u32 frames, const Bytes& tagFrames = {}) {
  Bytes b;
  b.resize(10);
  Put(b, 0, "ID3");
  b[3] = 3;
  const u32 tag = static_cast<u32>(tagFrames.size());
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<u8>((tag >> (21 - 7 * i)) & 0x7F);
  b.insert(b.end(), tagFrames.begin(), tagFrames.end());
  for (u32 k = 0; k < frames; ++k) {
    const std::size_t at = b.size();
    b.resize(at + 417, 0x55);
    std::memcpy(b.data() + at, kFrame, 4);
  }
  return b;
}

TEST(Mp3Size, ElevenFramesMakeAFile) {
  EXPECT_EQ(carving::MpegAudioFrameBytes(0x0090FBFF), 417u);
  Sized s = SizeOf(54, Mp3(10));
  EXPECT_EQ(s.result, kCarveInvalid);
  s = SizeOf(54, Mp3(11));
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, 10u + 11 * 417);
}

TEST(Mp3Size, ArtistAndTitleBecomeDetails) {
  Bytes frames;
  auto frame = [&](const char* id, const std::string& text) {
    Put(frames, frames.size(), id);
    PutBE32(frames, frames.size(), static_cast<u32>(text.size() + 1));
    frames.push_back(0);
    frames.push_back(0);
    frames.push_back(3);  // UTF-8
    Put(frames, frames.size(), text);
  };
  frame("TPE1", "X");
  frame("TIT2", "Y");
  Bytes b = Mp3(12, frames);
  b.resize(kBlockBytes);
  CarveContext context;
  CarveState st;
  st.type = 54;
  st.start = 0x1F40;
  ASSERT_EQ(DetermineFileSize(st, ByteView(b.data(), b.size()), 0x1F40, context), kCarveValid);
  const DocDetails* details = context.details.Find(st.details);
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->A(), u"X");
  EXPECT_EQ(details->C(), u"Y");
  EXPECT_EQ(BuildCarvedName(54, details, 0x1F40), u"X__Y__1f40.mp3");
  EXPECT_EQ(BuildCarvedName(54, nullptr, 0x1F40), u"1f40.mp3");
}

TEST(Mp3Size, AnApeTagOfLengthZeroEndsTheWalk) {
  Bytes b = Mp3(12);
  const std::size_t at = b.size();
  Put(b, at, "APETAGEX");
  Put32(b, at + 12, 0);
  const auto begin = std::chrono::steady_clock::now();
  const Sized s = SizeOf(54, b);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, at);
}

TEST(FlvSize, AWrongPreviousTagSizeEndsTheFileWhereTheSecondTagBegins) {
  Bytes b;
  Put(b, 0, "FLV\x01\x05");
  PutBE32(b, 5, 9);
  std::size_t at = 9;
  const u32 sizes[3] = {100, 200, 300};
  u32 previous = 0;
  for (int k = 0; k < 3; ++k) {
    PutBE32(b, at, k == 2 ? 12345 : previous);
    b.resize(at + 15 + sizes[k]);
    b[at + 4] = 9;
    b[at + 5] = 0;
    b[at + 6] = static_cast<u8>(sizes[k] >> 8);
    b[at + 7] = static_cast<u8>(sizes[k]);
    previous = sizes[k] + 11;
    at += 15 + sizes[k];
  }
  const Sized s = SizeOf(64, b);
  EXPECT_EQ(s.result, kCarveValid);
  // The third tag's size field is wrong: the file ends at the second tag.
  EXPECT_EQ(s.state.size, 9u + 115 + 4);
}

Bytes Rar(u32 fileBlocks, u32 packed) {
  Bytes b = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  const u8 archive[13] = {0, 0, 's', 0, 0, 13, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), archive, archive + 13);
  for (u32 k = 0; k < fileBlocks; ++k) {
    const std::size_t at = b.size();
    b.resize(at + 32 + packed, 0x33);
    b[at + 2] = 't';
    b[at + 3] = 0x00;
    b[at + 4] = 0x80;  // flags 0x8000: packed data follows
    b[at + 5] = 32;
    b[at + 6] = 0;
    PutU32(b, at + 7, packed);
  }
  const u8 end[7] = {0xC4, 0x3D, '{', 0x00, 0x40, 0x07, 0x00};
  b.insert(b.end(), end, end + 7);
  return b;
}

TEST(RarSize, BlocksToTheEndBlock) {
  const Bytes b = Rar(3, 1000);
  const Sized s = SizeOf(62, b);
  EXPECT_EQ(s.result, kCarveValid);
  EXPECT_EQ(s.state.size, b.size());
  Bytes bad = b;
  bad[7 + 5] = 0;  // archive header of size 0
  EXPECT_EQ(SizeOf(62, bad).result, kCarveInvalid);
  // A packed size far past the data waits for it; past 64 GiB it is invalid.
  Bytes far = Rar(1, 0);
  PutU32(far, 20 + 7, 0xFFFFFFF0);
  EXPECT_EQ(SizeOf(62, far).result, kCarveNeedMore);
}

TEST(GetCarveData, LimitsAndRanges) {
  Bytes data(64 * kSectorBytes, 0xAB);
  std::array<u8, 1024> out{};
  CarveState st;
  st.start = 1010;
  auto get = [&](u64 offset, u32 length) {
    st.offset = offset;
    st.length = length;
    return GetCarveData(st, ByteView(data.data(), data.size()), 1000, out);
  };
  EXPECT_EQ(get(0, 512), kCarveCopied);
  EXPECT_EQ(get(100, 0), kCarveInvalid);
  EXPECT_EQ(get(0, 2000), kCarveInvalid);  // longer than the destination
  EXPECT_EQ(GetCarveData(st, ByteView(data.data(), data.size()), 1000, {}), kCarveInvalid);
  // Running past the data: the missing sectors, end exclusive.
  EXPECT_EQ(get(53 * 512 + 100, 1000), kCarveNeedMore);
  EXPECT_EQ(st.needStart, 1063u);
  EXPECT_EQ(st.needEnd, 1066u);
  // Before the data.
  st.start = 990;
  EXPECT_EQ(get(0, 512), kCarveInvalid);
  EXPECT_EQ(get(9 * 512, 1024), kCarveNeedMore);
  EXPECT_EQ(st.needStart, 999u);
  // 64 GiB ahead.
  st.start = 1000;
  ByteView v;
  EXPECT_EQ(CarveBytes(st, ByteView(data.data(), data.size()), 1000, (64 + kMaxCarveAheadSectors - 1) * 512, 1, v),
            kCarveNeedMore);
  EXPECT_EQ(CarveBytes(st, ByteView(data.data(), data.size()), 1000, (64 + kMaxCarveAheadSectors) * 512, 1, v),
            kCarveInvalid);
  // More than 48 MiB at once, or offsets that would wrap.
  EXPECT_EQ(CarveBytes(st, ByteView(data.data(), data.size()), 1000, 0, kMaxCarveReadBytes + 1, v), kCarveInvalid);
  EXPECT_EQ(CarveBytes(st, ByteView(data.data(), data.size()), 1000, ~u64{0} - 10, 100, v), kCarveInvalid);
  st.start = ~u64{0} - 2;
  EXPECT_EQ(CarveBytes(st, ByteView(data.data(), data.size()), 1000, 0, 512, v), kCarveInvalid);
}

TEST(PendingCarveList, RefusesMalformedAndOverlongRanges) {
  PendingCarveList list;
  CarveState st;
  st.needStart = 100;
  st.needEnd = 99;
  EXPECT_FALSE(list.Park(st));
  st.needEnd = 100 + kMaxCarveAheadSectors + 1;
  EXPECT_FALSE(list.Park(st));
  st.needEnd = 100 + kMaxCarveAheadSectors;
  EXPECT_TRUE(list.Park(st));
  st.needStart = 50;
  st.needEnd = 60;
  EXPECT_TRUE(list.Park(st));
  EXPECT_EQ(list.States().front().needStart, 50u);
}

// A JPEG header whose scan never ends.
Bytes JpegHead() {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F', 0, 1, 1, 0,    0,
             1,    0,    1,    0,    0,    0xFF, 0xDA, 0x00, 0x08, 1,   1, 0, 0, 0x3F, 0};
  return b;
}

TEST(JpegSize, FinishedFromTheWindowOrInvalidAfter48MiB) {
  // The end marker lies 3 blocks after the start.
  Bytes image(5 * kBlockBytes, 0);
  const std::size_t start = kBlockBytes - 100 * kSectorBytes;
  const Bytes head = JpegHead();
  std::copy(head.begin(), head.end(), image.begin() + start);
  const std::size_t eoi = 3 * kBlockBytes + 777;
  image[eoi] = 0xFF;
  image[eoi + 1] = 0xD9;
  CarveSession session;
  testing::CarveRun run = testing::CarveImage(session, image);
  const SignatureHit& hit = run.hits.at(start / kSectorBytes);
  EXPECT_EQ(hit.type, 46);
  EXPECT_EQ(hit.result, kCarveValid);
  EXPECT_EQ(hit.size, eoi + 2 - start);

  // No end marker in nine blocks of data: invalid once 48 MiB are not enough.
  Bytes endless(9 * kBlockBytes, 0);
  std::copy(head.begin(), head.end(), endless.begin() + 512);
  CarveSession session2;
  run = testing::CarveImage(session2, endless);
  EXPECT_EQ(run.hits.at(1).result, kCarveInvalid);
  EXPECT_TRUE(session2.Pending().Empty());
}

TEST(CarveWindow, KeepsSevenConsecutiveBlocks) {
  CarveWindow window;
  Bytes block(kBlockBytes);
  // Past two turns of the window: the seven newest blocks read in order as one
  // run, across the point where the buffer wraps.
  for (u32 k = 0; k < 14; ++k) {
    block.front() = static_cast<u8>(k);
    block.back() = static_cast<u8>(k);
    window.Take(ByteView(block.data(), block.size()), u64{k} * kBlockSectors);
  }
  EXPECT_EQ(window.Blocks(), 7u);
  EXPECT_EQ(window.FirstLba(), 7u * kBlockSectors);
  ASSERT_EQ(window.Data().size(), 7 * kBlockBytes);
  for (u32 k = 0; k < 7; ++k) {
    EXPECT_EQ(window.Data().U8(k * kBlockBytes), 7 + k);
    EXPECT_EQ(window.Data().U8((k + 1) * kBlockBytes - 1), 7 + k);
  }
  // A gap restarts it.
  window.Take(ByteView(block.data(), block.size()), 20u * kBlockSectors);
  EXPECT_EQ(window.Blocks(), 1u);
  EXPECT_EQ(window.FirstLba(), 20u * kBlockSectors);
  // Blocks nothing waits for are let go.
  window.Take(ByteView(block.data(), block.size()), 21u * kBlockSectors);
  window.Take(ByteView(block.data(), block.size()), 22u * kBlockSectors, 21u * kBlockSectors + 5);
  EXPECT_EQ(window.Blocks(), 2u);
  EXPECT_EQ(window.FirstLba(), 21u * kBlockSectors);
  EXPECT_TRUE(window.Holds(21u * kBlockSectors, 23u * kBlockSectors));
  EXPECT_FALSE(window.Holds(21u * kBlockSectors, 23u * kBlockSectors + 1));
}

// A stored ZIP of one member of `bytes` bytes (0x11 each): local header,
// data, central directory, end record.
Bytes StoredZipOf(u32 bytes) {
  const std::string name = "big.bin";
  Bytes z;
  Put32(z, 0, 0x04034B50);
  Put32(z, 18, bytes);
  Put32(z, 22, bytes);
  z[26] = static_cast<u8>(name.size());
  Put(z, 30, name);
  z.resize(z.size() + bytes, 0x11);
  const std::size_t central = z.size();
  Put32(z, central, 0x02014B50);
  Put32(z, central + 20, bytes);
  Put32(z, central + 24, bytes);
  z[central + 28] = static_cast<u8>(name.size());
  Put(z, central + 46, name);
  const std::size_t end = z.size();
  Put32(z, end, 0x06054B50);
  z[end + 8] = z[end + 10] = 1;
  Put32(z, end + 12, static_cast<u32>(end - central));
  Put32(z, end + 16, static_cast<u32>(central));
  z.resize(end + 22, 0);
  return z;
}

TEST(ZipSize, AnArchiveOf44MiBStartingLateInItsBlockIsFinished) {
  // 6 MiB into the first block: its 44 MiB reach into the seventh block.
  const Bytes zip = StoredZipOf(44u << 20);
  Bytes image(8 * kBlockBytes, 0);
  const std::size_t start = 6u << 20;
  std::copy(zip.begin(), zip.end(), image.begin() + start);
  CarveSession session;
  const testing::CarveRun run = testing::CarveImage(session, image);
  const SignatureHit& hit = run.hits.at(start / kSectorBytes);
  EXPECT_EQ(hit.type, 61);
  EXPECT_EQ(hit.result, kCarveValid);
  EXPECT_EQ(hit.size, zip.size());
  EXPECT_TRUE(session.Pending().Empty());
}

// A little-endian TIFF of about 3 MiB whose directory follows its strip, as
// ImageMagick writes them.
Bytes TiffWithDirectoryLast() {
  const u32 strip = 3u << 20;
  Bytes t;
  Put(t, 0, std::string("II*\0", 4));
  const u32 ifd = 8 + strip;
  Put32(t, 4, ifd);
  t.resize(ifd, 0x42);
  t.resize(ifd + 2 + 2 * 12 + 4, 0);
  t[ifd] = 2;
  auto entry = [&](std::size_t at, u16 tag, u32 value) {
    t[at] = static_cast<u8>(tag);
    t[at + 1] = static_cast<u8>(tag >> 8);
    t[at + 2] = 4;  // LONG
    Put32(t, at + 4, 1);
    Put32(t, at + 8, value);
  };
  entry(ifd + 2, 273, 8);
  entry(ifd + 14, 279, strip);
  return t;
}

TEST(TiffSize, ATiffInTheLastMegabytesOfTheRangeIsFinished) {
  // It starts 1 MiB before the end of the first block; its directory lies in
  // the second and last one.
  const Bytes tiff = TiffWithDirectoryLast();
  const std::size_t start = kBlockBytes - (1u << 20);
  Bytes image(start + tiff.size() + (1u << 20), 0);
  image.resize((image.size() + kSectorBytes - 1) / kSectorBytes * kSectorBytes, 0);
  std::copy(tiff.begin(), tiff.end(), image.begin() + start);
  const u64 lba = start / kSectorBytes;

  // The range ends with the image: the rule takes what there is.
  CarveSession ranged;
  ranged.SetDataEnd(image.size() / kSectorBytes);
  testing::CarveRun run = testing::CarveImage(ranged, image);
  EXPECT_EQ(run.hits.at(lba).result, kCarveValid);
  EXPECT_EQ(run.hits.at(lba).size, tiff.size());
  EXPECT_EQ(run.hits.at(lba).type, 50);
  EXPECT_TRUE(ranged.Pending().Empty());

  // Without a known end it waits for 40 MiB that never come; the end of the
  // scan finishes it with the data at hand.
  CarveSession open;
  run = testing::CarveImage(open, image);
  EXPECT_EQ(run.hits.at(lba).result, kCarveNeedMore);
  ASSERT_EQ(open.Pending().Size(), 1u);
  std::vector<CarveState> finished;
  open.FinishPending([&](const CarveState& s) { finished.push_back(s); });
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].start, lba);
  EXPECT_EQ(finished[0].result, kCarveValid);
  EXPECT_EQ(finished[0].size, tiff.size());
  EXPECT_TRUE(open.Pending().Empty());
}

TEST(JpegSize, AJpegCutByTheEndOfTheRangeIsInvalidAndDoesNotWait) {
  Bytes image(2 * kBlockBytes, 0);
  const Bytes head = JpegHead();
  const std::size_t start = kBlockBytes + 4096;
  std::copy(head.begin(), head.end(), image.begin() + start);
  CarveSession session;
  session.SetDataEnd(image.size() / kSectorBytes);
  const testing::CarveRun run = testing::CarveImage(session, image);
  EXPECT_EQ(run.hits.at(start / kSectorBytes).result, kCarveInvalid);
  EXPECT_TRUE(session.Pending().Empty());
}

// Blocks that lie back to back in memory that stays put are viewed where
// they are; the window holds their keeps until it lets them go, and a block
// that is not one of them (a copy) turns the window into copies without
// changing what it reads.
TEST(CarveWindow, ViewsBlocksThatLieBackToBackAndCopiesTheRest) {
  Bytes image(10 * kBlockBytes);
  for (u32 k = 0; k < 10; ++k) {
    image[k * kBlockBytes] = static_cast<u8>(k + 1);
    image[(k + 1) * kBlockBytes - 1] = static_cast<u8>(k + 1);
  }
  std::vector<std::weak_ptr<const void>> watched;
  CarveWindow window;
  for (u32 k = 0; k < 9; ++k) {
    auto keep = std::make_shared<int>(static_cast<int>(k));
    watched.push_back(keep);
    window.Take(ByteView(image.data() + k * kBlockBytes, kBlockBytes), u64{k} * kBlockSectors, 0, keep);
  }
  EXPECT_TRUE(window.Viewing());
  EXPECT_EQ(window.Blocks(), 7u);
  EXPECT_EQ(window.FirstLba(), 2u * kBlockSectors);
  EXPECT_EQ(window.Data().data(), image.data() + 2 * kBlockBytes);  // not a copy
  // The window keeps exactly the blocks it still views.
  for (u32 k = 0; k < 9; ++k) EXPECT_EQ(watched[k].expired(), k < 2) << k;

  // The tenth block arrives as a copy elsewhere: the seven newest blocks now
  // read from the window's own buffer, and the views are let go.
  Bytes tenth(image.begin() + 9 * kBlockBytes, image.end());
  window.Take(ByteView(tenth.data(), tenth.size()), 9u * kBlockSectors);
  EXPECT_FALSE(window.Viewing());
  EXPECT_EQ(window.FirstLba(), 3u * kBlockSectors);
  for (u32 k = 0; k < 7; ++k) {
    EXPECT_EQ(window.Data().U8(k * kBlockBytes), 4 + k);
    EXPECT_EQ(window.Data().U8((k + 1) * kBlockBytes - 1), 4 + k);
  }
  for (const auto& w : watched) EXPECT_TRUE(w.expired());
}

// A file finished from viewed blocks gets the size it gets from copies.
TEST(JpegSize, TheSameFromViewedBlocks) {
  Bytes image(5 * kBlockBytes, 0);
  const std::size_t start = kBlockBytes - 100 * kSectorBytes;
  const Bytes head = JpegHead();
  std::copy(head.begin(), head.end(), image.begin() + start);
  const std::size_t eoi = 3 * kBlockBytes + 777;
  image[eoi] = 0xFF;
  image[eoi + 1] = 0xD9;
  const auto keep = std::make_shared<int>(0);
  CarveSession session;
  std::vector<SignatureHit> hits;
  SignatureHit finished;
  for (u64 k = 0; k < 5; ++k) {
    const ByteView block(image.data() + k * kBlockBytes, kBlockBytes);
    session.CarveBlock(block, k * kBlockSectors, hits);
    session.NewBlock(
        block, k * kBlockSectors, [&](const CarveState& s) { finished = HitOfState(s); }, keep);
    if (k > 0 && session.Window().Blocks() > 0) {
      EXPECT_TRUE(session.Window().Viewing());
    }
  }
  EXPECT_EQ(finished.lba, start / kSectorBytes);
  EXPECT_EQ(finished.result, kCarveValid);
  EXPECT_EQ(finished.size, eoi + 2 - start);
}

// ---- exFAT directory runs

Bytes ExfatRunSector(bool last) {
  Bytes s(kSectorBytes, 0);
  for (u32 k = 0; k < 5; ++k) {
    s[k * 96] = 0x85;
    s[k * 96 + 1] = 2;
    s[k * 96 + 32] = 0xC0;
    s[k * 96 + 64] = 0xC1;
  }
  if (!last) s[15 * 32] = 0xC1;  // a name entry in the last slot
  return s;
}

// The run length as a rule that re-reads the run from its start would find it.
u64 NaiveRunLength(const Bytes& data) {
  for (u64 length = 4096;; length += 4096) {
    if (length > data.size()) return 0;
    const ByteView last(data.data() + length - kSectorBytes, kSectorBytes);
    if (!IsExfatDirSector(last, 0) || data[length - 32] == 0) return length;
  }
}

TEST(ExfatDirSize, IncrementalRunMatchesTheRereadingRule) {
  for (u32 sectors : {1u, 8u, 9u, 40u, 16384u + 300u}) {
    Bytes image(3 * kBlockBytes, 0);
    const std::size_t start = kBlockBytes - 16 * kSectorBytes;
    for (u32 k = 0; k < sectors; ++k) {
      const Bytes s = ExfatRunSector(false);
      std::copy(s.begin(), s.end(), image.begin() + start + k * kSectorBytes);
    }
    u64 recorded = 0;
    CarveHooks hooks;
    hooks.recordExfatRun = [&](ByteView run, u64 lba) {
      EXPECT_EQ(lba, start / kSectorBytes);
      recorded = run.size();
      return 77u;
    };
    CarveSession session(hooks);
    const testing::CarveRun run = testing::CarveImage(session, image);
    const Bytes tail(image.begin() + start, image.end());
    EXPECT_EQ(recorded, NaiveRunLength(tail)) << sectors;
    const SignatureHit& hit = run.hits.at(start / kSectorBytes);
    EXPECT_EQ(hit.type, kKindExfatDirEntry) << sectors;
    EXPECT_EQ(hit.details, 77u);
  }
}

// ---- FAT32 tables

TEST(Fat32TableSize, EndsAtTheSecondCopy) {
  const u32 entries = 4096;  // 16 KiB per copy
  Bytes fat(entries * 4, 0);
  PutU32(fat, 0, 0x0FFFFFF8);
  PutU32(fat, 4, 0x0FFFFFFF);
  for (u32 i = 2; i < 3000; ++i) PutU32(fat, i * 4, i + 1 == 3000 ? 0x0FFFFFFF : i + 1);
  Bytes image(2 * kBlockBytes, 0x11);
  const std::size_t start = kBlockBytes - 20 * kSectorBytes;  // runs into the next block
  std::copy(fat.begin(), fat.end(), image.begin() + start);
  std::copy(fat.begin(), fat.end(), image.begin() + start + fat.size());
  CarveSession session;
  const testing::CarveRun run = testing::CarveImage(session, image);
  const SignatureHit& hit = run.hits.at(start / kSectorBytes);
  EXPECT_EQ(hit.type, kKindFat32Table);
  EXPECT_EQ(hit.result, kCarveValid);
  EXPECT_EQ(hit.size, fat.size());

  Bytes looped = fat;
  PutU32(looped, 100 * 4, 50);  // a jump ...
  PutU32(looped, 200 * 4, 50);  // ... repeated
  EXPECT_EQ(TrackFat32Table(ByteView(looped.data(), looped.size())).status, Fat32TableTrack::Status::kInvalid);
}

// ---- Hostile walks end

TEST(HostileInput, WalksEndWithoutHanging) {
  // Chunks of size 1 (ASF objects that step one byte, MPEG packs of length
  // 0, RealMedia chunks of size 1) and 64-bit sizes that would wrap.
  Bytes asf(kBlockBytes, 0);
  const u8 guid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  std::memcpy(asf.data(), guid, 16);
  PutU64(asf, 16, 0xFFFFFFFFFFFFFF00ULL);
  EXPECT_EQ(SizeOf(108, asf).result, kCarveInvalid);
  PutU64(asf, 16, 0x100000000ULL);  // a header object of 4 GiB: wait for what follows
  EXPECT_EQ(SizeOf(108, asf).result, kCarveNeedMore);

  Bytes rm(kBlockBytes, 0);
  for (std::size_t at = 0; at + 8 <= 4096; at += 8) {
    Put(rm, at, at == 0 ? ".RMF" : (at == 8 ? "DATA" : "INDX"));
    PutBE32(rm, at + 4, 8);
  }
  const Sized r = SizeOf(66, rm);
  EXPECT_EQ(r.result, kCarveValid);
  EXPECT_EQ(r.state.size, 4096u);

  // A FLV tag of the largest data size moves on by it, then waits.
  Bytes flv(kBlockBytes, 0);
  Put(flv, 0, "FLV\x01\x05");
  PutBE32(flv, 5, 9);
  flv[13] = 9;
  flv[14] = flv[15] = flv[16] = 0xFF;
  EXPECT_EQ(SizeOf(64, flv).result, kCarveNeedMore);
}

}  // namespace
}  // namespace solvane
