/*
 * Reads ISO base media (MP4/MOV) atoms in three ways. Mp4SizeStep walks top-level atoms across
 * calls to find a file's size. MovieParser descends a lone moov atom to collect the first video
 * track's sample offsets and sizes, plus a creation time and duration. TestAtomAt tells what kind
 * of atom header sits at a position of a read block. All three accept a type through
 * IsAcceptedAtomType. MovieParser keeps per-track tables that each stbl atom resets, and Finish
 * only reads what the video track left behind.
 */
#include "filetypes/readers/mp4.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/log.h"

namespace solvane {

namespace {

// Packs the first character into the top byte, so the value equals a big-endian 32-bit read of an
// atom's four type bytes and compares directly with BE32 results; the fifth array element is never
// read.
constexpr u32 Fourcc(const char (&text)[5]) {
  return (static_cast<u32>(static_cast<u8>(text[0])) << 24) | (static_cast<u32>(static_cast<u8>(text[1])) << 16) |
         (static_cast<u32>(static_cast<u8>(text[2])) << 8) | static_cast<u32>(static_cast<u8>(text[3]));
}

struct KnownAtom {
  u32 type;
  const char* role;
};
// Each entry gives IsAcceptedAtomType a type it accepts outright and gives LogAtom the role it
// prints. A type missing here is accepted only when its four characters are ASCII letters or
// digits, and it is logged without size or indent.
constexpr KnownAtom kKnownAtoms[] = {
    {Fourcc("ftyp"), "file type"},
    {Fourcc("moov"), "movie"},
    {Fourcc("mvhd"), "movie header"},
    {Fourcc("trak"), "track"},
    {Fourcc("tkhd"), "track header"},
    {Fourcc("edts"), "edit list box"},
    {Fourcc("mdia"), "media"},
    {Fourcc("mdhd"), "media header"},
    {Fourcc("hdlr"), "handler"},
    {Fourcc("minf"), "media information"},
    {Fourcc("vmhd"), "video media header"},
    {Fourcc("smhd"), "sound media header"},
    {Fourcc("dinf"), "data information"},
    {Fourcc("dref"), "data reference"},
    {Fourcc("stbl"), "sample table"},
    {Fourcc("stsd"), "sample descriptions"},
    {Fourcc("stts"), "time to sample"},
    {Fourcc("ctts"), "composition offsets"},
    {Fourcc("stsc"), "sample to chunk"},
    {Fourcc("stsz"), "sample sizes"},
    {Fourcc("stco"), "chunk offsets"},
    {Fourcc("stss"), "sync samples"},
    {Fourcc("esds"), "stream descriptor"},
    {Fourcc("mp4a"), "MPEG-4 audio"},
    {Fourcc("mp4v"), "MPEG-4 video"},
    {Fourcc("avc1"), "AVC video"},
    {Fourcc("avcC"), "AVC configuration"},
    {Fourcc("wave"), "sound description"},
    {Fourcc("frma"), "original format"},
    {Fourcc("cmov"), "compressed movie"},
    {Fourcc("free"), "free space"},
    {Fourcc("wide"), "reserved space"},
    {Fourcc("mdat"), "media data"},
    {Fourcc("dcom"), "compression method"},
    {Fourcc("cmvd"), "compressed movie data"},
    {Fourcc("udta"), "user data"},
    {Fourcc("meta"), "metadata"},
    {Fourcc("skip"), "skipped space"},
    {Fourcc("gmhd"), "generic media header"},
    {Fourcc("tref"), "track references"},
    {Fourcc("gmin"), "generic media information"},
    {Fourcc("tmcd"), "time code"},
    {Fourcc("CNTH"), "camera thumbnail"},
    {Fourcc("uuid"), "extension"},
};
// Pins the table at 44 entries, so adding or dropping one shows up at compile time.
static_assert(std::size(kKnownAtoms) == 44);

constexpr u32 kFtyp = Fourcc("ftyp");
constexpr u32 kMoov = Fourcc("moov");
constexpr u32 kMdat = Fourcc("mdat");
constexpr u32 kTrak = Fourcc("trak");
constexpr u32 kMdia = Fourcc("mdia");
constexpr u32 kMinf = Fourcc("minf");
constexpr u32 kGmhd = Fourcc("gmhd");
constexpr u32 kTref = Fourcc("tref");
constexpr u32 kUdta = Fourcc("udta");
constexpr u32 kCnth = Fourcc("CNTH");
constexpr u32 kHdlr = Fourcc("hdlr");
constexpr u32 kMvhd = Fourcc("mvhd");
constexpr u32 kMdhd = Fourcc("mdhd");
constexpr u32 kStbl = Fourcc("stbl");
constexpr u32 kStsc = Fourcc("stsc");
constexpr u32 kStsz = Fourcc("stsz");
constexpr u32 kStco = Fourcc("stco");
// co64 has no table entry; it passes IsAcceptedAtomType only because its four characters are
// letters and digits.
constexpr u32 kCo64 = Fourcc("co64");

// Handler types.
constexpr u32 kVide = Fourcc("vide");
constexpr u32 kSoun = Fourcc("soun");
constexpr u32 kSubp = Fourcc("subp");
constexpr u32 kAlis = Fourcc("alis");
// These are compared only with the handler field of hdlr, never with atom types; "url " with its
// space would fail IsAcceptedAtomType.
constexpr u32 kUrl = Fourcc("url ");

// Kind of the track whose hdlr was parsed last; only kTrackVideo changes what a sample table does.
constexpr u32 kTrackOther = 0;
constexpr u32 kTrackVideo = 1;
constexpr u32 kTrackSound = 2;
constexpr u32 kTrackSubpicture = 3;

constexpr std::size_t kAtomHeaderBytes = 8;
// Each walk step wants 16 bytes, so the 64-bit size that follows a size field of 1 is already at
// hand.
constexpr std::size_t kWalkReadBytes = 16;
// On reaching this count the walk ends, and the result depends only on the moov and mdat counts.
constexpr u32 kMaxTopLevelAtoms = 65536;
// Parse returns at once past this depth, which bounds recursion through nested containers.
constexpr int kMaxAtomDepth = 16;
constexpr std::int64_t kMacToUnix = 2082844800;  // seconds from 1904-01-01 to 1970-01-01 (UTC)
constexpr std::size_t kMinVideoSamples = 5;
// TestAtomAt takes a moov as a movie piece only below this size, and an ftyp only up to 510 bytes
// at a sector start.
constexpr u32 kMaxMoviePieceBytes = 33554432;  // 32 MiB
constexpr u32 kMaxFtypPieceBytes = 510;

// Linear search over the 44 entries; null for any other type.
const KnownAtom* FindKnownAtom(u32 type) {
  for (const KnownAtom& atom : kKnownAtoms) {
    if (atom.type == type) return &atom;
  }
  return nullptr;
}

bool IsAlnum(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits the type into characters, high byte first. Known types print size and role indented by
// three spaces per level (depth 2 gives six); the offset field always prints 0.
void LogAtom(u32 type, u64 size, int depth) {
  const char c0 = static_cast<char>(type >> 24);
  const char c1 = static_cast<char>(type >> 16);
  const char c2 = static_cast<char>(type >> 8);
  const char c3 = static_cast<char>(type);
  const KnownAtom* known = FindKnownAtom(type);
  if (known == nullptr) {
    LogF("No hand QtAtom:type = %c%c%c%c  ", c0, c1, c2, c3);
    return;
  }
  const std::string indent(3 * static_cast<std::size_t>(depth), ' ');
  LogF("QtAtom:type = %c%c%c%c,  offset: 0x%x  size: 0x%llx    %s%s", c0, c1, c2, c3, 0u,
       static_cast<unsigned long long>(size), indent.c_str(), known->role);
}

// One stsc entry: the first chunk, converted from the file's 1-based number (1 becomes 0), and the
// samples that each chunk of the run holds until the next run's first chunk.
struct ChunkRun {
  u32 firstChunk = 0;  // 0-based
  u32 samplesPerChunk = 0;
};

// Parse reads the sibling atoms of a range and hands each to Atom, which acts by type and recurses
// into containers through Parse. Finish moves the result vectors out, so one parser serves one
// moov atom.
class MovieParser {
 public:
  void Parse(ByteView range, int depth) {
    if (depth > kMaxAtomDepth) return;
    std::size_t pos = 0;
    // Each atom must fit within what is left of the range: with a 100-byte range of atoms of 40
    // and 60 bytes, pos goes 0, 40, 100 and the loop ends.
    while (range.size() - pos >= kAtomHeaderBytes) {
      const u32 size = range.BE32(pos);
      const u32 type = range.BE32(pos + 4);
      // 64-bit sizes are not followed inside a movie atom; a size below the
      // header or past the parent ends the range.
      if (size < kAtomHeaderBytes || size > range.size() - pos) return;
      // An unaccepted type ends this range instead of being skipped, so Atom only sees views that
      // lie inside the parent.
      if (!IsAcceptedAtomType(type)) return;
      LogAtom(type, size, depth);
      Atom(range.Sub(pos, size), type, depth);
      pos += size;
    }
  }

  // Rejects a movie with no summarised video track, with a track over kMaxVideoSamples, or where
  // chunk mapping placed fewer offsets than stsz declared. For example, stsz saying 120 samples
  // while stsc and stco place only 100 yields nothing.
  std::optional<MovieSummary> Finish(u32 atomBytes) {
    if (!videoDone_ || tooManySamples_ || sampleOffsets_.size() != videoSampleSizes_ ||
        sampleOffsets_.size() < kMinVideoSamples) {
      return std::nullopt;
    }
    MovieSummary out;
    out.atomBytes = atomBytes;
    out.createdSeconds = created_;
    out.created = PackLocalTime(created_);
    out.durationSeconds = duration_;
    out.sampleOffsets = std::move(sampleOffsets_);
    out.sampleSizes = std::move(sampleSizes_);
    return out;
  }

 private:
  void Atom(ByteView atom, u32 type, int depth) {
    const ByteView content = atom.Sub(kAtomHeaderBytes);
    // Containers: their children start right after the 8-byte header and are parsed one level
    // deeper.
    if (type == kMoov || type == kTrak || type == kMdia || type == kMinf || type == kGmhd || type == kTref ||
        type == kUdta || type == kCnth) {
      Parse(content, depth + 1);
    } else if (type == kHdlr) {
      // The handler type follows the 8-byte header, 4 bytes of version and flags, and one further
      // 4-byte field.
      const u32 handler = atom.BE32(16);
      if (handler == kVide) {
        trackKind_ = kTrackVideo;
      } else if (handler == kSoun) {
        trackKind_ = kTrackSound;
      } else if (handler == kSubp) {
        trackKind_ = kTrackSubpicture;
      } else if (handler != kAlis && handler != kUrl) {
        trackKind_ = kTrackOther;
      }
    } else if (type == kMvhd || type == kMdhd) {
      // Only version 0 is read, with a 32-bit creation time at 12, timescale at 20 and duration at
      // 24. Each such mvhd or mdhd overwrites the one before, so the last one wins. A timescale of
      // 600 and a duration of 36000 give 60 seconds; a timescale of 0 gives 0.
      if (atom.U8(8) == 0) {
        created_ = static_cast<std::int64_t>(atom.BE32(12)) - kMacToUnix;
        const u32 timescale = atom.BE32(20);
        duration_ = timescale == 0 ? 0 : atom.BE32(24) / timescale;
      }
    } else if (type == kStbl) {
      // Once a video track is summarised, later sample tables are skipped so they cannot overwrite
      // it. Per-track state is cleared before the children fill it. Offsets are computed only when
      // the hdlr parsed before this stbl said video.
      if (videoDone_) return;
      runs_.clear();
      sizes_.clear();
      uniformSize_ = 0;
      uniformCount_ = 0;
      tooManySamplesInTrack_ = false;
      chunkOffsets_.clear();
      Parse(content, depth + 1);
      if (trackKind_ == kTrackVideo) {
        ComputeSampleOffsets();
        videoDone_ = true;
      }
    } else if (type == kStsc) {
      // The count is capped by the 12-byte entries that fit after byte 16: a 52-byte atom gives at
      // most 3 entries even if it claims 10.
      const u64 count = std::min<u64>(atom.BE32(12), atom.size() >= 16 ? (atom.size() - 16) / 12 : 0);
      for (u64 i = 0; i < count; ++i) {
        runs_.push_back({atom.BE32(16 + 12 * i) - 1, atom.BE32(20 + 12 * i)});
      }
    } else if (type == kStsz) {
      // The uniform size is at 12 and the count at 16. When the uniform size is 0, a table of
      // 4-byte sizes follows from byte 20.
      const u32 uniform = atom.BE32(12);
      const u32 count = atom.BE32(16);
      sizes_.clear();
      uniformSize_ = uniform;
      uniformCount_ = 0;
      if (uniform == 0) {
        const u64 n = std::min<u64>(count, atom.size() >= 20 ? (atom.size() - 20) / 4 : 0);
        // The limit is checked before reserving, so an oversized table never allocates.
        if (n > kMaxVideoSamples) {
          tooManySamplesInTrack_ = true;
          return;
        }
        sizes_.reserve(n);
        for (u64 i = 0; i < n; ++i) sizes_.push_back(atom.BE32(20 + 4 * i));
      } else {
        // The count alone says how many samples there are: it is kept as a
        // number, never used to size a table.
        if (count > kMaxVideoSamples) {
          tooManySamplesInTrack_ = true;
          return;
        }
        uniformCount_ = count;
      }
    } else if (type == kStco || type == kCo64) {
      // The read at entryBytes - 4 takes the last four bytes of each entry; co64 entry 2 is read
      // at 16 + 16 + 4 = 36.
      const u64 entryBytes = type == kStco ? 4 : 8;
      const u64 count = std::min<u64>(atom.BE32(12), atom.size() >= 16 ? (atom.size() - 16) / entryBytes : 0);
      chunkOffsets_.clear();
      chunkOffsets_.reserve(count);
      for (u64 i = 0; i < count; ++i) {
        // Only the low 32 bits of a 64-bit offset are kept.
        chunkOffsets_.push_back(atom.BE32(16 + entryBytes * i + (entryBytes - 4)));
      }
    }
  }

  // With a uniform size, every sample has that size and stsz's count gives the number; otherwise
  // the table gives both.
  u64 SampleCount() const { return uniformSize_ != 0 ? uniformCount_ : sizes_.size(); }
  u32 SampleSize(u64 index) const { return uniformSize_ != 0 ? uniformSize_ : sizes_[index]; }

  // Lays samples out chunk by chunk. Each run covers the chunks from its first up to the next
  // run's first (or the chunk count), and each sample starts where the previous one in its chunk
  // ended. Runs {0,2} and {2,1} over chunk offsets 1000, 2000 and 3000 with uniform size 10 give
  // 1000, 1010, 2000, 2010 and 3000. videoSampleSizes_ is set before any return, so an early stop
  // leaves a count mismatch that Finish rejects.
  void ComputeSampleOffsets() {
    sampleOffsets_.clear();
    sampleSizes_.clear();
    tooManySamples_ = tooManySamplesInTrack_;
    videoSampleSizes_ = SampleCount();
    if (tooManySamples_) return;
    const u64 samples = SampleCount();
    const u64 chunks = chunkOffsets_.size();
    sampleOffsets_.reserve(samples);
    sampleSizes_.reserve(samples);
    u64 sample = 0;
    u64 previousFirst = 0;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const u64 first = runs_[r].firstChunk;
      // Runs must start at increasing chunks; anything else is a broken table.
      if (r > 0 && first <= previousFirst) return;
      previousFirst = first;
      // Clamping to the chunk count keeps chunkOffsets_[c] in range when stsc names more chunks
      // than stco lists.
      const u64 end = std::min<u64>(r + 1 < runs_.size() ? runs_[r + 1].firstChunk : chunks, chunks);
      for (u64 c = first; c < end; ++c) {
        u32 offset = chunkOffsets_[c];
        for (u32 s = 0; s < runs_[r].samplesPerChunk; ++s) {
          // Stops once every sample that stsz declared is placed, even if the runs offer more
          // slots.
          if (sample >= samples) return;
          sampleOffsets_.push_back(offset);
          sampleSizes_.push_back(SampleSize(sample));
          offset += SampleSize(sample);  // 32-bit offsets wrap as stored
          ++sample;
        }
      }
    }
  }

  // Per-track state, reset by each stbl until the video track is done.
  u32 trackKind_ = kTrackOther;
  std::vector<ChunkRun> runs_;
  std::vector<u32> sizes_;
  u32 uniformSize_ = 0;
  u64 uniformCount_ = 0;
  bool tooManySamplesInTrack_ = false;
  std::vector<u32> chunkOffsets_;
  // The video track's results, read by Finish.
  std::vector<u32> sampleOffsets_;
  std::vector<u32> sampleSizes_;
  u64 videoSampleSizes_ = 0;
  bool tooManySamples_ = false;
  // Unix seconds; a creation time of 0 in the atom gives -kMacToUnix.
  std::int64_t created_ = 0;
  u32 duration_ = 0;
  bool videoDone_ = false;
};

}  // namespace

// Checks the known table first, then requires each of the four bytes to be an ASCII letter or
// digit.
bool IsAcceptedAtomType(u32 type) {
  if (FindKnownAtom(type) != nullptr) return true;
  return IsAlnum(static_cast<u8>(type >> 24)) && IsAlnum(static_cast<u8>(type >> 16)) &&
         IsAlnum(static_cast<u8>(type >> 8)) && IsAlnum(static_cast<u8>(type));
}

// Each call resumes at state.offset and moves it past every accepted atom. When the next 16 header
// bytes lie outside fileBytes, including an offset before its base, it asks for them and keeps the
// state. For example, ftyp of 32 bytes, moov of 1000 and mdat of 5000 leave the offset at 6032; a
// size-0 atom there ends the walk, valid with size 6032.
SizeResult Mp4SizeStep(Mp4WalkState& state, ByteView fileBytes) {
  const u64 base = fileBytes.baseOffset();
  while (state.atoms < kMaxTopLevelAtoms) {
    const u64 offset = state.offset;
    if (offset < base || !fileBytes.Has(offset - base, kWalkReadBytes)) return SizeNeedMore(offset, kWalkReadBytes);
    const u64 at = offset - base;
    u64 size = fileBytes.BE32(at);
    const u32 type = fileBytes.BE32(at + 4);
    u64 headerBytes = kAtomHeaderBytes;
    // A size field of 1 means the real size is the following 64-bit value, behind a 16-byte
    // header.
    if (size == 1) {
      size = fileBytes.BE64(at + 8);
      headerBytes = 16;
    }
    // A size of 0 is not followed; the walk ends before that atom.
    if (size == 0) break;
    // A size that cannot hold its own header, or one that would carry the
    // offset past 2^64 back to the start, ends the walk.
    if (size < headerBytes || size > UINT64_MAX - offset) break;
    if (!IsAcceptedAtomType(type)) break;
    // This check comes before counting, so a second moov or mdat is not part of the size.
    if ((type == kMoov && state.movieAtoms > 0) || (type == kMdat && state.dataAtoms > 0)) break;
    LogAtom(type, size, 0);
    if (type == kMoov) ++state.movieAtoms;
    if (type == kMdat) ++state.dataAtoms;
    ++state.atoms;
    state.offset = offset + size;
  }
  if (state.movieAtoms > 0 && state.dataAtoms > 0) return SizeValid(ftype::kMov, state.offset);
  return SizeInvalid();
}

// The size field bounds the view. Parsing at depth 0 treats the whole moov as the one atom of the
// range, so its children are read at depth 1.
std::optional<MovieSummary> ParseMovieAtom(ByteView atom) {
  const u32 size = atom.BE32(0);
  if (size < kAtomHeaderBytes || size > atom.size()) return std::nullopt;
  MovieParser parser;
  parser.Parse(atom.Sub(0, size), 0);
  return parser.Finish(size);
}

SizeResult MovieAtomSizeRule(ByteView atom, MovieSummary* summary) {
  if (!atom.Has(0, 4)) return SizeNeedMore(0, 4);
  const u32 size = atom.BE32(0);
  // Both limits are checked before asking for the whole atom, so a corrupt field never requests
  // more than 48 MiB.
  if (size < kAtomHeaderBytes || size > kMaxMovieAtomBytes) return SizeInvalid();
  if (!atom.Has(0, size)) return SizeNeedMore(0, size);
  auto parsed = ParseMovieAtom(atom.Sub(0, size));
  if (!parsed) return SizeInvalid();
  if (summary != nullptr) *summary = std::move(*parsed);
  return SizeValid(readertype::kMoviePiece, size);
}

// Size 0 leaves an empty piece. Otherwise sector, offset and size are filled even when the type
// matches none of the three kinds: p = 1300 gives sector 2, offset 276.
AtomPiece TestAtomAt(ByteView block, std::size_t p) {
  AtomPiece piece;
  if (!block.Has(p, kAtomHeaderBytes)) return piece;
  const u32 size = block.BE32(p);
  const u32 type = block.BE32(p + 4);
  if (size == 0) return piece;
  piece.sector = p / kSectorBytes;
  piece.sectorOffset = static_cast<u32>(p % kSectorBytes);
  piece.sizeField = size;
  // An ftyp counts only at a sector start and up to 510 bytes, a moov only below 32 MiB, and an
  // mdat at any size.
  if (piece.sectorOffset == 0 && size <= kMaxFtypPieceBytes && type == kFtyp) {
    piece.kind = readertype::kFtypPiece;
  } else if (size < kMaxMoviePieceBytes && type == kMoov) {
    piece.kind = readertype::kMoviePiece;
  } else if (type == kMdat) {
    piece.kind = readertype::kMdatPiece;
    piece.dataBytes = size == 1 ? block.BE64(p + 8) : size;
  }
  return piece;
}

// Returns 0 when localtime_r fails. For example, 2020-03-15 10:20:30 local time packs to (40 <<
// 26) | (3 << 22) | (15 << 17) | (10 << 12) | (20 << 6) | 30; the second is stored whole.
u32 PackLocalTime(std::int64_t unixSeconds) {
  const std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  int year = local.tm_year + 1900;
  if (year < 1980) year = 1980;
  int month = local.tm_mon + 1;
  if (month < 1 || month > 12) month = 1;
  int day = local.tm_mday;
  if (day < 1 || day > 31) day = 1;
  // Clamping keeps each value within its bit field; a leap second of 60 is stored as 59.
  const int hour = std::min(local.tm_hour, 23);
  const int minute = std::min(local.tm_min, 59);
  const int second = std::min(local.tm_sec, 59);
  return (static_cast<u32>((year - 1980) & 63) << 26) | (static_cast<u32>(month) << 22) |
         (static_cast<u32>(day) << 17) | (static_cast<u32>(hour) << 12) | (static_cast<u32>(minute) << 6) |
         static_cast<u32>(second);
}

}  // namespace solvane
