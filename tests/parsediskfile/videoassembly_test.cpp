// Camera videos in pieces: the matching of a movie's sample offsets against
// the sample starts found, the chains of sample lengths, the names of the
// reassembled files, the MTS packet runs and the chaining of MTS pieces.
#include <gtest/gtest.h>

#include <vector>

#include "catalogue/packedtime.h"
#include "parsediskfile/mtsassembly.h"
#include "parsediskfile/videoassembly.h"

namespace solvane {
namespace {

// Sample offsets of n samples of varied sizes from a file offset.
std::vector<u32> Samples(std::size_t n, u32 from = 48) {
  std::vector<u32> s;
  u32 at = from;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(at);
    at += 700 + static_cast<u32>((i * 7919) % 5000);
  }
  return s;
}

TEST(VideoMatch, SamplesLineUpWithTheirPlaces) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::size_t breakAt;  // samples from here on lie elsewhere (0: none)
    bool matches;
  };
  const Case cases[] = {
      {"contiguous", 40, 0, true},
      {"in two pieces", 40, 17, true},
      {"seven samples never match", 7, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u32> s = Samples(c.samples);
    std::vector<u64> places;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const u64 base = c.breakAt != 0 && i >= c.breakAt ? 900 * 512 : 100 * 512;
      places.push_back(base + s[i]);
    }
    std::vector<u64> candidates = places;
    for (u64 noise : {51300u, 77777u, 123456u, 2000000u}) candidates.push_back(noise);
    std::sort(candidates.begin(), candidates.end());
    const auto m = MatchSamples(s, candidates);
    ASSERT_EQ(m.has_value(), c.matches);
    if (m) {
      EXPECT_EQ(*m, places);
    }
  }
}

TEST(VideoMatch, TooFewCandidatesFail) {
  const std::vector<u32> s = Samples(40);
  std::vector<u64> candidates;
  for (std::size_t i = 0; i < 19; ++i) candidates.push_back(51200 + s[i]);
  EXPECT_FALSE(MatchSamples(s, candidates).has_value());
}

TEST(VideoChains, ChainsOfSampleLengths) {
  std::vector<u8> b(200000, 0);
  const auto put = [&](std::size_t at, u32 v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<u8>(v >> (24 - 8 * k));
  };
  // Seven units of 9000 bytes from 1000: the walk records a position while
  // the two units after it still lie in range, so five of them.
  std::size_t at = 1000;
  for (int i = 0; i < 7; ++i) {
    put(at, 9000);
    at += 9004;
  }
  // Four units from 120000: too short a chain.
  at = 120000;
  for (int i = 0; i < 4; ++i) {
    put(at, 10000);
    at += 10004;
  }
  const std::vector<PositionGroup> groups = FindSampleChains(ByteView(b));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (PositionGroup{1000, 10004, 19008, 28012, 37016}));
}

TEST(VideoNames, RecordingTimeAndFirstSector) {
  const u32 created = (41u << 26) | (3u << 22) | (5u << 17) | (14u << 12) | (7u << 6);  // 2021-03-05 14:07
  EXPECT_EQ(VideoFileName(created, 1222128, VideoFormat::kMov), u"2021-03-05_1407_A5F0.mov");
  EXPECT_EQ(VideoFileName(created, 1222128, VideoFormat::kMp4), u"2021-03-05_1407_A5F0.mp4");
  // A movie that gives no time is named by its whole first sector.
  EXPECT_EQ(VideoFileName(0, 1222128, VideoFormat::kMov), u"12A5F0.mov");
}

TEST(VideoRecords, MovieSummaryRecordRoundTrip) {
  MoovInfo movie;
  movie.position = 0x123456789AULL;
  movie.size = 4242;
  movie.created = 0xA4C73800;
  movie.duration = 61;
  const auto packed = PackMoovRecord(movie);
  EXPECT_EQ(packed[0], 0x9A);
  EXPECT_EQ(packed[8], 4242 & 0xFF);
  for (std::size_t i = 16; i < 48; ++i) EXPECT_EQ(packed[i], 0) << i;
  const auto back = UnpackMoovRecord(ByteView(packed.data(), packed.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->position, movie.position);
  EXPECT_EQ(back->size, movie.size);
  EXPECT_EQ(back->created, movie.created);
  EXPECT_EQ(back->duration, movie.duration);
  EXPECT_FALSE(UnpackMoovRecord(ByteView(packed.data(), 55)));
}

// ---------------------------------------------------------------------------
// MTS

// packets 192-byte packets from counter start, cycling over the four
// tracked PIDs and one other.
std::vector<u8> Packets(std::size_t packets, int start = 0, std::size_t skipPid = 99) {
  static const u32 pids[] = {0x0000, 0x1011, 0x1100, 0x1200, 0x0100};
  std::vector<u8> out(packets * kMtsPacketBytes, 0xAA);
  std::array<int, 5> cc{start, start, start, start, start};
  for (std::size_t k = 0; k < packets; ++k) {
    std::size_t which = k % 5;
    if (which == skipPid) which = 4;
    u8* p = out.data() + k * kMtsPacketBytes;
    p[0] = 0;
    p[4] = 0x47;
    p[5] = static_cast<u8>(pids[which] >> 8);
    p[6] = static_cast<u8>(pids[which]);
    p[7] = static_cast<u8>(0x10 | (cc[which] & 15));
    cc[which] = (cc[which] + 1) & 15;
  }
  return out;
}

TEST(MtsPackets, RunsOfCounters) {
  const std::vector<u8> good = Packets(kMtsChunkPackets, 3);
  MtsCounters first{};
  MtsCounters last{};
  ASSERT_TRUE(CheckPacketRun(ByteView(good), first, last));
  EXPECT_EQ(first, (MtsCounters{3, 3, 3, 3}));
  // 410 packets of each of the first three PIDs, 409 of the fourth.
  EXPECT_EQ(last, (MtsCounters{12, 12, 12, 11}));
  std::vector<u8> broken = good;
  broken[1000 * kMtsPacketBytes + 7] ^= 1;  // a counter out of step
  EXPECT_FALSE(CheckPacketRun(ByteView(broken), first, last));
  // Continuing: the run stops at the bad packet and says how far it got.
  first.fill(-1);
  last.fill(-1);
  u32 verified = 0;
  EXPECT_FALSE(ContinuePacketRun(ByteView(broken), first, last, verified));
  EXPECT_EQ(verified, 1000 * kMtsPacketBytes);
}

TEST(MtsWalk, PiecesWithTheirPhaseAndEnd) {
  // One stream at byte 128 of sector 4 of a block, then rubbish.
  const std::size_t packets = 3 * kMtsChunkPackets + 100;
  std::vector<u8> block(8388608, 0);
  const std::vector<u8> stream = Packets(packets);
  std::copy(stream.begin(), stream.end(), block.begin() + 4 * 512 + 128);
  MtsWalker walker;
  walker.Begin();
  walker.HandBlock(ByteView(block), 1000);
  walker.Finish();
  ASSERT_EQ(walker.Pieces().size(), 1u);
  const MtsPiece& p = walker.Pieces()[0];
  EXPECT_EQ(p.start, 1004u);
  EXPECT_EQ(p.phase, 128u);
  EXPECT_EQ(p.state, 2u);
  EXPECT_EQ(p.endPos, 128 + packets * kMtsPacketBytes);
  EXPECT_EQ(p.first, (MtsCounters{0, 0, 0, 0}));
}

MtsPiece Piece(u64 start, u64 sectors, MtsCounters first, MtsCounters last, u32 phase = 0) {
  MtsPiece p;
  p.state = 2;
  p.start = start;
  p.phase = phase;
  p.endPos = sectors * 512;
  p.endSector = start + sectors;
  p.first = first;
  p.last = last;
  return p;
}

TEST(MtsChains, PiecesChainByTheirCounters) {
  const MtsCounters zero{0, 0, 0, 0};
  const MtsCounters five{5, 5, 5, 5};
  const MtsCounters six{6, 6, 6, 6};
  const MtsCounters nine{9, 9, 9, 9};
  // Found out of order: the head (counters from 0) comes first whatever the
  // order, the piece continuing it next.
  const std::vector<MtsFile> files =
      ReassembleMtsFiles({Piece(5000, 1500, six, nine), Piece(1234944, 1000, zero, five)});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, u"0x12D800.mts");
  EXPECT_EQ(files[0].frags, (std::vector<FileFrag>{{1234944, 1000}, {5000, 1500}}));
  EXPECT_EQ(files[0].size, 2500u * 512);

  // A chain of exactly 1 MiB makes no file; one sector more does.
  EXPECT_TRUE(ReassembleMtsFiles({Piece(100, 1000, zero, five), Piece(5000, 1048, six, nine)}).empty());
  EXPECT_EQ(ReassembleMtsFiles({Piece(100, 1000, zero, five), Piece(5000, 1049, six, nine)}).size(), 1u);
  // A first piece at phase 128 is 128 bytes shorter.
  EXPECT_EQ(ReassembleMtsFiles({Piece(100, 3000, zero, five, 128), Piece(9000, 10, nine, nine)})[0].size,
            3000u * 512 - 128);

  // Without PID 0x1200 (first counter -1) nothing links: each piece alone.
  const MtsCounters noPg{0, 0, 0, -1};
  const MtsCounters noPgNext{6, 6, 6, -1};
  const std::vector<MtsFile> apart =
      ReassembleMtsFiles({Piece(100, 2100, noPg, {5, 5, 5, -1}), Piece(9000, 2100, noPgNext, {9, 9, 9, -1})});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].frags.size(), 1u);
}

TEST(MtsRecords, PieceRecordRoundTrip) {
  MtsPiece p = Piece(0x1122334455ULL, 77, {1, 2, 3, -1}, {4, 5, -1, 7}, 64);
  p.verifiedLast = 192 * 9;
  const auto packed = PackMtsPiece(p);
  const auto back = UnpackMtsPiece(ByteView(packed.data(), packed.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start, p.start);
  EXPECT_EQ(back->phase, 64u);
  EXPECT_EQ(back->endSector, p.endSector);
  EXPECT_EQ(back->first, p.first);
  EXPECT_EQ(back->last, p.last);
  EXPECT_EQ(back->verifiedLast, p.verifiedLast);
}

}  // namespace
}  // namespace solvane
