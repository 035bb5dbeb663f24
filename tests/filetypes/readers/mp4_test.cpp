/*
 * Tests the MP4 readers on hand-built atoms and on real files. Small builders write big-endian
 * sizes and nest atoms, so a movie atom with chosen tracks, sample sizes and chunk offsets needs
 * no tool. Mp4SizeStep walks the top-level atoms from an Mp4WalkState and may ask for more data;
 * WalkInWindows replays that loop the way carving feeds it. MovieAtomSizeRule and ParseMovieAtom
 * read a movie atom into sample offsets and times, and TestAtomAt classifies atoms found at sector
 * starts. The last tests run files made by ffmpeg and public samples, compare them with ffprobe's
 * packet offsets, and skip when the tools or samples are absent.
 */
#include "filetypes/readers/mp4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_tools.h"

namespace solvane {
namespace {

using testing::View;

// Writes the most significant byte first, so 0x200 becomes 00 00 02 00.
void Be32(std::vector<u8>& out, u32 v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(v >> shift));
}
void Be64(std::vector<u8>& out, u64 v) {
  Be32(out, static_cast<u32>(v >> 32));
  Be32(out, static_cast<u32>(v));
}

// The size counts the 8-byte header plus the content, so a 100-byte mdat atom is 108 bytes long.
std::vector<u8> Atom(std::string_view type, const std::vector<u8>& content) {
  std::vector<u8> out;
  Be32(out, static_cast<u32>(8 + content.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
std::vector<u8> Join(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<u8> Words(std::initializer_list<u32> words) {
  std::vector<u8> out;
  for (u32 w : words) Be32(out, w);
  return out;
}

std::vector<u8> Ftyp() { return Atom("ftyp", Join({{'i', 's', 'o', 'm'}, Words({0x200})})); }
std::vector<u8> Mdat(std::size_t bytes) { return Atom("mdat", std::vector<u8>(bytes, 0xAB)); }
// The content is two zero words, then the four-character handler type, then 12 zero bytes.
std::vector<u8> Hdlr(std::string_view handler) {
  std::vector<u8> content = Words({0, 0});
  content.insert(content.end(), handler.begin(), handler.end());
  content.resize(content.size() + 12, 0);
  return Atom("hdlr", content);
}
// mvhd or mdhd, version 0: created (1904-based), timescale, duration.
std::vector<u8> Header(std::string_view type, u32 created, u32 timescale, u32 duration) {
  // Version and flags are 0, and creation and modification times are both set to created. 80 zero
  // bytes fill the remaining fields.
  return Atom(type, Join({Words({0, created, created, timescale, duration}), std::vector<u8>(80, 0)}));
}
// A track whose samples of the given sizes sit in chunks of chunkSamples.
std::vector<u8> Track(std::string_view handler, const std::vector<u32>& sizes, const std::vector<u32>& chunkOffsets,
                      u32 chunkSamples) {
  // stsz has a zero uniform size, so each sample has its own entry in the table.
  std::vector<u8> stsz = Words({0, 0, static_cast<u32>(sizes.size())});
  for (u32 s : sizes) Be32(stsz, s);
  std::vector<u8> stco = Words({0, static_cast<u32>(chunkOffsets.size())});
  for (u32 c : chunkOffsets) Be32(stco, c);
  // A single stsc run from chunk 1 puts chunkSamples samples in every chunk. With sizes 100 to
  // 600, chunks at 1000 and 3000 and 3 per chunk, the samples sit at 1000, 1100, 1300, 3000, 3400
  // and 3900.
  const std::vector<u8> stbl =
      Atom("stbl", Join({Atom("stsc", Words({0, 1, 1, chunkSamples, 1})), Atom("stsz", stsz), Atom("stco", stco)}));
  // The media header gives 4000 / 1000, which is 4 seconds.
  return Atom("trak", Atom("mdia", Join({Header("mdhd", 0, 1000, 4000), Hdlr(handler), Atom("minf", stbl)})));
}

// ---------------------------------------------------------------------------

TEST(Mp4Size, TopLevelWalkNeedsMovieAndData) {
  // A movie atom holding only its header is enough for the top-level walk.
  const std::vector<u8> moov = Atom("moov", Header("mvhd", 0, 1000, 1000));
  struct Case {
    const char* what;
    std::vector<u8> file;
    SizeStatus status;
    u64 size;
  };
  // The mdat here uses a size field of 1, the type, then an 8-byte size that counts its 16-byte
  // header and 1000 data bytes. The walk should therefore end at largeAt + 1016.
  std::vector<u8> large = Join({Ftyp(), moov});
  const std::size_t largeAt = large.size();
  Be32(large, 1);
  large.insert(large.end(), {'m', 'd', 'a', 't'});
  Be64(large, 16 + 1000);
  large.resize(large.size() + 1000, 0xCD);
  std::vector<u8> zeroLarge = Join({Ftyp(), moov});
  Be32(zeroLarge, 1);
  zeroLarge.insert(zeroLarge.end(), {'m', 'd', 'a', 't'});
  Be64(zeroLarge, 0);
  std::vector<u8> wrap = Join({Ftyp(), moov});
  Be32(wrap, 1);
  wrap.insert(wrap.end(), {'m', 'd', 'a', 't'});
  // A 64-bit size near 2^64 wraps when it is added to the offset.
  Be64(wrap, 0xFFFFFFFFFFFFFFF0ull);
  std::vector<u8> tiny = Join({Ftyp(), moov, Mdat(100)});
  const u64 tinyEnd = tiny.size();
  // A free atom with size 4 follows the mdat, and the walk is expected to end where that atom
  // starts.
  Be32(tiny, 4);
  tiny.insert(tiny.end(), {'f', 'r', 'e', 'e'});

  const std::vector<u8> plain = Join({Ftyp(), Mdat(300), moov});
  // In the second-movie case, the 10-byte mdat adds 18 bytes, and the second moov is not counted.
  const Case cases[] = {
      {"ftyp mdat moov", plain, SizeStatus::kValid, plain.size()},
      {"no movie atom", Join({Ftyp(), Mdat(300)}), SizeStatus::kInvalid, 0},
      {"second movie atom ends the walk", Join({Ftyp(), moov, Mdat(10), moov}), SizeStatus::kValid,
       Ftyp().size() + moov.size() + 18},
      {"64-bit size", large, SizeStatus::kValid, largeAt + 16 + 1000},
      {"64-bit size of zero", zeroLarge, SizeStatus::kInvalid, 0},
      {"64-bit size wrapping", wrap, SizeStatus::kInvalid, 0},
      {"size below 8", tiny, SizeStatus::kValid, tinyEnd},
  };
  for (const Case& c : cases) {
    std::vector<u8> disk = c.file;
    // 4096 zero bytes follow each file, so the end must come from the atoms and not from the
    // buffer's end.
    disk.resize(disk.size() + 4096, 0);
    Mp4WalkState state;
    const SizeResult r = Mp4SizeStep(state, View(disk));
    ASSERT_EQ(r.status, c.status) << c.what;
    if (c.status == SizeStatus::kValid) {
      // Every valid case reports type 67.
      EXPECT_EQ(r.type, 67u) << c.what;
      EXPECT_EQ(r.size, c.size) << c.what;
    }
  }
}

// The walk as carving drives it: each answer for more data brings a window
// that starts at the wanted offset.
SizeResult WalkInWindows(const std::vector<u8>& disk, std::size_t window) {
  Mp4WalkState state;
  for (int round = 0; round < 100000; ++round) {
    // The clamp turns an offset past the disk into an empty window instead of a read outside the
    // buffer.
    const std::size_t from = static_cast<std::size_t>(std::min<u64>(state.offset, disk.size()));
    const std::size_t length = std::min(window, disk.size() - from);
    // The base offset from keeps the view's offsets absolute, as the walk state expects.
    const SizeResult r = Mp4SizeStep(state, ByteView(disk.data() + from, length, from));
    if (r.status != SizeStatus::kNeedMore) return r;
    // A request beyond the disk cannot be served, so that kNeedMore result is returned as it is.
    if (r.needOffset > disk.size()) return r;
  }
  // The round limit ends a walk that keeps asking for more.
  return SizeInvalid();
}

TEST(Mp4Movie, SampleOffsetsOfTheFirstVideoTrack) {
  const u32 created1904 = 3600000000u;  // 2018-01-29 16:00:00 since 1904
  const std::vector<u8> moov = Atom(
      "moov", Join({Header("mvhd", created1904, 600, 6000), Track("soun", {10, 10, 10, 10, 10, 10}, {5000, 6000}, 3),
                    Track("vide", {100, 200, 300, 400, 500, 600}, {1000, 3000}, 3),
                    Track("vide", {1, 1, 1, 1, 1, 1}, {9000, 9100}, 3)}));
  MovieSummary summary;
  // The summary gets the atom's byte count, the first video track's sample offsets and the times.
  const SizeResult r = MovieAtomSizeRule(View(moov), &summary);
  ASSERT_EQ(r.status, SizeStatus::kValid);
  EXPECT_EQ(r.type, 201u);
  EXPECT_EQ(r.size, moov.size());
  EXPECT_EQ(summary.atomBytes, moov.size());
  EXPECT_EQ(summary.sampleOffsets, (std::vector<u32>{1000, 1100, 1300, 3000, 3400, 3900}));
  // The last media header read sets the time (the third track's: 0).
  EXPECT_EQ(summary.durationSeconds, 4u);
  // A creation time of 0 counted from 1904 becomes this many seconds before the Unix epoch.
  EXPECT_EQ(summary.createdSeconds, -2082844800);  // 1904-01-01 00:00 UTC

  // Only a part of the atom at hand: it asks for the whole.
  const std::vector<u8> part(moov.begin(), moov.begin() + 100);
  const SizeResult early = MovieAtomSizeRule(View(part), nullptr);
  ASSERT_EQ(early.status, SizeStatus::kNeedMore);
  // Only the size field is needed to ask for the whole atom.
  EXPECT_EQ(early.needLength, moov.size());
}

TEST(Mp4Movie, MovieAtomsWithoutAUsableVideoTrack) {
  struct Case {
    const char* what;
    std::vector<u8> moov;
  };
  // Sample sizes from a 32-bit count with one size for all: never a table of
  // four billion entries.
  std::vector<u8> hugeCount = Words({0, 7, 0xFFFFFFFFu});
  // stsz has one size (7) for all samples and a count of 0xFFFFFFFF, stsc puts that many samples
  // in each chunk, and stco holds a single chunk at 100.
  const std::vector<u8> hugeStbl = Atom("stbl", Join({Atom("stsc", Words({0, 1, 1, 0xFFFFFFFFu, 1})),
                                                      Atom("stsz", hugeCount), Atom("stco", Words({0, 1, 100}))}));
  const std::vector<u8> hugeTrack = Atom("trak", Atom("mdia", Join({Hdlr("vide"), Atom("minf", hugeStbl)})));
  // Chunk runs that do not move forward, with no samples per chunk.
  std::vector<u8> stsc = Words({0, 200000});
  // The 200000 stsc runs alternate between first chunk 1 and first chunk 100001, each with zero
  // samples, over 100000 zero chunk offsets.
  for (int i = 0; i < 200000; ++i) {
    Be32(stsc, 1 + (i % 2) * 100000);
    Be32(stsc, 0);
    Be32(stsc, 1);
  }
  std::vector<u8> chunks = Words({0, 100000});
  chunks.resize(chunks.size() + 400000, 0);
  const std::vector<u8> backStbl = Atom("stbl", Join({Atom("stsc", stsc), Atom("stco", chunks)}));
  const std::vector<u8> backTrack = Atom("trak", Atom("mdia", Join({Hdlr("vide"), Atom("minf", backStbl)})));

  const Case cases[] = {
      {"audio only", Atom("moov", Track("soun", {1, 2, 3, 4, 5, 6}, {100, 200}, 3))},
      {"four samples", Atom("moov", Track("vide", {1, 2, 3, 4}, {100, 200}, 2))},
      {"fewer offsets than sizes", Atom("moov", Track("vide", {1, 2, 3, 4, 5, 6}, {100}, 3))},
      {"uniform size, huge count", Atom("moov", hugeTrack)},
      {"chunk runs going back", Atom("moov", backTrack)},
  };
  for (const Case& c : cases) {
    // Each case must give no summary. Six samples pass elsewhere, but four fail here.
    EXPECT_FALSE(ParseMovieAtom(View(c.moov)).has_value()) << c.what;
  }
  // Four bytes with no type after the size are rejected rather than asking for more, whatever the
  // size.
  EXPECT_EQ(MovieAtomSizeRule(View(Words({7})), nullptr).status, SizeStatus::kInvalid);
  EXPECT_EQ(MovieAtomSizeRule(View(Words({50331649})), nullptr).status, SizeStatus::kInvalid);
}

TEST(Mp4Movie, DeepNestingDoesNotExhaustTheStack) {
  // 200000 trak atoms inside each other.
  const std::size_t depth = 200000;
  std::vector<u8> nested(8 * depth, 0);
  for (std::size_t i = 0; i < depth; ++i) {
    const u32 size = static_cast<u32>(8 * (depth - i));
    // Atom i starts at 8*i and spans 8*(depth-i) bytes, so each atom holds exactly the next one.
    // The outermost is 1600000 bytes and the innermost is an empty 8-byte trak.
    PutU32(nested, 8 * i, __builtin_bswap32(size));
    std::copy_n(i == 0 ? "moov" : "trak", 4, nested.begin() + static_cast<std::ptrdiff_t>(8 * i + 4));
  }
  EXPECT_FALSE(ParseMovieAtom(View(nested)).has_value());
}

TEST(Mp4Pieces, AtomTestForTheCameraVideoPass) {
  std::vector<u8> block(2048, 0);
  auto put = [&](std::size_t at, u32 size, std::string_view type) {
    PutU32(block, at, __builtin_bswap32(size));
    std::copy(type.begin(), type.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 4));
  };
  put(0, 24, "ftyp");
  put(40, 24, "ftyp");
  put(700, 5000, "moov");
  put(1024, 1, "mdat");
  // A size field of 1 means a 64-bit size follows, here with high word 1 and low word 16.
  PutU32(block, 1032, __builtin_bswap32(1));
  PutU32(block, 1036, __builtin_bswap32(16));
  put(1536, 600, "ftyp");
  EXPECT_EQ(TestAtomAt(View(block), 0).kind, 200u);
  EXPECT_EQ(TestAtomAt(View(block), 40).kind, 0u);  // not at a sector start
  const AtomPiece movie = TestAtomAt(View(block), 700);
  EXPECT_EQ(movie.kind, 201u);
  // Sectors are 512 bytes in this block, so the moov at 700 is in sector 1, 700 - 512 = 188 bytes
  // in.
  EXPECT_EQ(movie.sector, 1u);
  EXPECT_EQ(movie.sectorOffset, 188u);
  const AtomPiece data = TestAtomAt(View(block), 1024);
  EXPECT_EQ(data.kind, 202u);
  // dataBytes holds the whole 64-bit size read at 1032.
  EXPECT_EQ(data.dataBytes, 0x100000010ull);
  EXPECT_EQ(TestAtomAt(View(block), 1536).kind, 0u);  // too large for a file-type atom
  EXPECT_EQ(TestAtomAt(View(block), 8).kind, 0u);     // size 0
  EXPECT_EQ(TestAtomAt(View(block), 2044).kind, 0u);  // past the block
}

TEST(Mp4Pieces, CreationTimePacking) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // UTC makes local time equal the given seconds, so the expected values do not depend on the
  // host's zone. The old setting is restored afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  // The year minus 1980 goes from bit 26, then month from bit 22, day from 17, hour from 12,
  // minute from 6, and seconds in the low bits. 2021 gives 41.
  EXPECT_EQ(PackLocalTime(0), (1u << 22) | (1u << 17));  // 1970 counts as 1980-01-01
  // 2021-07-04 13:45:30 UTC
  EXPECT_EQ(PackLocalTime(1625406330), (41u << 26) | (7u << 22) | (4u << 17) | (13u << 12) | (45u << 6) | 30u);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---------------------------------------------------------------------------
// Files made by ffmpeg, and real camera recordings.

std::optional<std::vector<u8>> MakeVideo(const std::string& name, const std::string& options) {
  // Two seconds of a 320x240 test pattern at 25 frames per second plus a sine tone, so a file with
  // video holds 50 video samples. The options pick the codecs, and the name's extension picks the
  // container.
  if (!testing::HaveTool("ffmpeg")) return std::nullopt;
  return testing::MadeFile(name,
                           "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 " +
                               options + " {out}");
}

// File offsets of the video packets as ffprobe reads them.
std::optional<std::vector<u32>> ProbePositions(const std::string& name, const std::vector<u8>& file) {
  if (!testing::HaveTool("ffprobe")) return std::nullopt;
  const std::string path = testing::WorkDir() + "/probe_" + name;
  if (!testing::WriteBytes(path, file)) return std::nullopt;
  // The listing is cached under name.pos, so a later run reuses it without calling ffprobe again.
  const auto text = testing::MadeFile(name + ".pos",
                                      "ffprobe -v error -select_streams v:0 -show_entries "
                                      "packet=pos -of csv=p=0 '" +
                                          path + "' > {out}");
  if (!text) return std::nullopt;
  std::vector<u32> positions;
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) positions.push_back(static_cast<u32>(std::stoul(line)));
  }
  return positions;
}

// The movie atom of a file, found by a walk over the top-level atoms.
ByteView MovieOf(const std::vector<u8>& file) {
  std::size_t at = 0;
  while (at + 8 <= file.size()) {
    const ByteView v = View(file);
    const u32 size = v.BE32(at);
    if (v.Equals(at + 4, "moov")) return v.Sub(at, size);
    // A size of 0 would never advance, so a size below 8 ends the walk.
    if (size < 8) break;
    at += size;
  }
  return {};
}

TEST(Mp4Tools, FilesMadeByFfmpeg) {
  struct Case {
    const char* name;
    const char* options;
    bool video;
  };
  const Case cases[] = {
      {"movie.mp4", "-c:v mpeg4 -c:a aac", true}, {"faststart.mp4", "-c:v mpeg4 -c:a aac -movflags +faststart", true},
      {"movie.mov", "-c:v mpeg4 -c:a aac", true}, {"phone.3gp", "-c:v h263 -s 176x144 -c:a aac -ar 8000 -ac 1", true},
      {"video.m4v", "-c:v mpeg4 -an", true},      {"sound.m4a", "-vn -c:a aac", false},
  };
  for (const Case& c : cases) {
    const auto file = MakeVideo(c.name, c.options);
    if (!file) GTEST_SKIP() << "ffmpeg is not installed";
    // Both fill bytes must give the same size, so the end cannot come from reading what follows
    // the file.
    for (u8 after : {u8{0x00}, u8{0xFF}}) {
      std::vector<u8> disk = *file;
      disk.resize(disk.size() + 4096, after);  // whatever follows on the disk
      Mp4WalkState state;
      const SizeResult r = Mp4SizeStep(state, View(disk));
      ASSERT_EQ(r.status, SizeStatus::kValid) << c.name;
      EXPECT_EQ(r.type, 67u) << c.name;
      EXPECT_EQ(r.size, file->size()) << c.name;
      // Fed 4096 bytes at a time from each wanted offset, the walk must reach the same size.
      const SizeResult windows = WalkInWindows(disk, 4096);
      EXPECT_EQ(windows.size, file->size()) << c.name;
    }
    const ByteView moov = MovieOf(*file);
    ASSERT_FALSE(moov.empty()) << c.name;
    MovieSummary summary;
    const SizeResult m = MovieAtomSizeRule(moov, &summary);
    // The audio-only file has a movie atom but no video track, so the rule rejects it.
    if (!c.video) {
      EXPECT_EQ(m.status, SizeStatus::kInvalid) << c.name;
      continue;
    }
    ASSERT_EQ(m.status, SizeStatus::kValid) << c.name;
    EXPECT_EQ(summary.durationSeconds, 2u) << c.name;
    // 2 seconds at 25 frames per second gives 50 video samples.
    EXPECT_EQ(summary.sampleOffsets.size(), 50u) << c.name;
    // The offsets are compared only when ffprobe is installed.
    if (const auto positions = ProbePositions(c.name, *file)) {
      EXPECT_EQ(summary.sampleOffsets, *positions) << c.name;
    }
  }
}

TEST(Mp4Samples, GoProRecordings) {
  bool any = false;
  for (const char* path : {"gpmf-parser/karma.mp4", "gpmf-parser/max-heromode.mp4"}) {
    const auto file = testing::Sample(path);
    // A missing sample is skipped on its own. The test is skipped only when neither sample is
    // found.
    if (!file) continue;
    any = true;
    std::vector<u8> disk = *file;
    disk.resize(disk.size() + 8192, 0);
    Mp4WalkState state;
    const SizeResult r = Mp4SizeStep(state, View(disk));
    ASSERT_EQ(r.status, SizeStatus::kValid) << path;
    EXPECT_EQ(r.size, file->size()) << path;
    // 8 MiB windows run the same stepwise walk over the larger real files.
    EXPECT_EQ(WalkInWindows(disk, 8 * 1048576).size, file->size()) << path;

    MovieSummary summary;
    ASSERT_EQ(MovieAtomSizeRule(MovieOf(*file), &summary).status, SizeStatus::kValid) << path;
    EXPECT_GE(summary.durationSeconds, 10u) << path;
    EXPECT_NE(summary.created, 0u) << path;
    // Separate names keep the two samples' cached ffprobe listings apart, because MadeFile reuses
    // any existing file.
    const std::string name =
        std::string("gopro_") + (std::string_view(path).find("karma") != std::string_view::npos ? "karma" : "hero");
    if (const auto positions = ProbePositions(name, *file)) {
      EXPECT_EQ(summary.sampleOffsets, *positions) << path;
    }
  }
  if (!any) GTEST_SKIP() << "public samples not found";
}

}  // namespace
}  // namespace solvane
