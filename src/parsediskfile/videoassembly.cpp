/*
 * Collects the video pieces a block-by-block scan finds, then rebuilds fragmented MP4 and MOV
 * files from them as sector extents. The pieces are ftyp, mdat and moov atoms, plus four kinds of
 * candidate sample positions. VideoCollector receives each block through HandBlock or
 * HandZeroBlock, in LBA order. Across blocks it keeps movie atoms still being read, a sliding
 * window for chains of sample lengths, and the previous block's last 16 bytes. After Finish,
 * ReassembleVideos sorts the pieces into lists, matches each movie's sample offsets to candidate
 * device positions through MatchSamples, and pairs the movie with a head and mdat through
 * FindHeadAndData. BuildVideo and PlaceBreaks then turn the changes of displacement into
 * fragments. InstallVideoPlugins wires all of this into the scan's collector, assemble and publish
 * hooks and calls Begin.
 */
#include "parsediskfile/videoassembly.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/packedtime.h"
#include "catalogue/volumelist.h"
#include "config/langtext.h"
#include "filetypes/carving/videorule.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/mtsassembly.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

constexpr std::size_t kPassBlockBytes = kBlockBytes;
// One window is 32 MiB less 512 bytes. Since chains only start in the first 16 MiB, each start has
// at least 16 MiB of following bytes to run through.
constexpr std::size_t kChainWindowBytes = 33553920;  // 32 MiB - 512
constexpr std::size_t kChainStartBytes = 16777216;   // chains start in the first 16 MiB
// A sample length takes part in a chain only when it lies in [8193, 2097151].
constexpr u32 kMinChainWord = 8193;
constexpr u32 kMaxChainWord = 2097151;
constexpr std::size_t kMinChain = 5;
// A movie atom still being read may hold at most this many buffered bytes.
constexpr u64 kMaxPendingMovieBytes = kMaxMovieAtomBytes + kBlockBytes;
constexpr std::size_t kMaxPendingMovies = 8;
// An anchor needs this many following samples found at its displacement.
constexpr std::size_t kAnchorFollowers = 3;
// More than 50 failed anchor searches abandon the match.
constexpr u32 kMaxAnchorFailures = 50;
// Consecutive misses that end the extension of an anchored run.
constexpr u32 kMaxExtendMisses = 15;
// The first placed sample must have index 50 or less.
constexpr std::size_t kMaxFirstMatched = 50;
// In the fallback pairing, an mdat may exceed the last sample offset by less than 16 MiB.
constexpr u64 kMaxMdatExcess = 16777216;
// Break places are tried on cluster sizes from 1 MiB halving down to one sector.
constexpr u64 kMaxClusterBytes = 1048576;
// The most places a break is tried at per cluster size (a gap of 2 MiB in
// sectors).
constexpr u32 kMaxBreakPlaces = 4096;

bool InChainRange(u32 v) { return v >= kMinChainWord && v <= kMaxChainWord; }

// Writes value little-endian into the given number of bytes.
void PutLe(u8* out, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

// Only position, size, created and duration are packed, at bytes 0, 8, 12 and 48. All other bytes
// stay zero, and createdSeconds and the sample tables are not stored.
std::array<u8, kMoovRecordBytes> PackMoovRecord(const MoovInfo& movie) {
  std::array<u8, kMoovRecordBytes> out{};
  PutLe(out.data(), movie.position, 8);
  PutLe(out.data() + 8, movie.size, 4);
  PutLe(out.data() + 12, movie.created, 4);
  PutLe(out.data() + 48, movie.duration, 4);
  return out;
}

// The sample tables and createdSeconds come back empty.
std::optional<MoovInfo> UnpackMoovRecord(ByteView bytes) {
  if (!bytes.Has(0, kMoovRecordBytes)) return std::nullopt;
  MoovInfo movie;
  movie.position = bytes.U64(0);
  movie.size = bytes.U32(8);
  movie.created = bytes.U32(12);
  movie.duration = bytes.U32(48);
  return movie;
}

std::size_t VideoPieceSet::PieceCount() const {
  std::size_t n = 0;
  for (const VideoChunkPieces& c : chunks) n += c.pieces.size();
  return n;
}

// ---------------------------------------------------------------------------
// Chains of sample lengths

std::vector<PositionGroup> FindSampleChains(ByteView b) {
  // Each link is a big-endian length at q whose successor lies at q + length + 4. Example: 10000
  // at 0 leads to 10004; 9000 there leads to 19008. Position 0 is kept only if all three lengths
  // are in range.
  std::vector<PositionGroup> groups;
  if (b.size() < 4) return groups;
  // Positions already in a chain. A walk that reaches one stops there: the
  // rest is known, and no walk goes over the same positions twice.
  std::vector<bool> marked(b.size(), false);
  // Starts stop 3 bytes short of the end so the first BE32 read fits.
  const std::size_t starts = std::min(b.size() - 3, kChainStartBytes);
  PositionGroup chain;
  for (std::size_t i = 0; i < starts; ++i) {
    if (i < marked.size() && marked[i]) continue;
    if (!InChainRange(b.BE32(i))) continue;
    chain.clear();
    u64 q = i;
    for (;;) {
      // Reaching a position an earlier chain holds ends the walk, so this chain keeps only its new
      // part.
      if (q != i && marked[static_cast<std::size_t>(q)]) break;
      const u32 n1 = b.BE32(static_cast<std::size_t>(q));
      const u64 q2 = q + n1 + 4;
      // A link whose next two lengths lie past the buffer is not kept, so a chain's last two
      // lengths never appear in it.
      if (q2 + 4 > b.size()) break;
      const u32 n2 = b.BE32(static_cast<std::size_t>(q2));
      const u64 q3 = q2 + n2 + 4;
      if (q3 + 4 > b.size()) break;
      const u32 n3 = b.BE32(static_cast<std::size_t>(q3));
      if (!InChainRange(n1) || !InChainRange(n2) || !InChainRange(n3)) break;
      chain.push_back(static_cast<u32>(q));
      q = q2;
    }
    // Chains of fewer than 5 links are dropped without marking, so their positions can still start
    // later walks.
    if (chain.size() < kMinChain) continue;
    for (u32 p : chain) marked[p] = true;
    if (!groups.empty() && std::binary_search(groups.back().begin(), groups.back().end(), chain.front())) continue;
    groups.push_back(chain);
  }
  return groups;
}

// ---------------------------------------------------------------------------
// The block pass

VideoCollector::VideoCollector() {
  // The movie-atom carve rule writes into summary_; ResolveMovie clears summary_ before each size
  // check and reads it right after.
  context_.hooks.videoPieceRule = [this](CarveState& state, ByteView data, u64 dataFirstLba) {
    return MoviePieceRule(state, data, dataFirstLba, &summary_);
  };
}

// haveTail_ is cleared but the tail bytes themselves are left as they were.
void VideoCollector::Begin() {
  set_ = VideoPieceSet{};
  ftyps_ = 0;
  pending_.clear();
  window_.clear();
  windowLba_ = 0;
  haveTail_ = false;
  nextLba_ = 0;
}

// Pieces are grouped by the first LBA of the block they came from. A new chunk starts only when
// the newest chunk has a different LBA.
VideoChunkPieces& VideoCollector::ChunkOf(u64 firstLba) {
  if (set_.chunks.empty() || set_.chunks.back().firstLba != firstLba) set_.chunks.push_back({firstLba, {}});
  return set_.chunks.back();
}

void VideoCollector::ResolveMovie(PendingMovie& pending, ByteView data, u64 dataFirstLba) {
  summary_ = MovieSummary{};
  // The result is rewritten on every call, so a movie atom resolved again over more bytes replaces
  // its earlier result.
  const u32 result = DetermineFileSize(pending.state, data, dataFirstLba, context_);
  VideoPiece& piece = set_.chunks[pending.chunk].pieces[pending.piece];
  piece.result = static_cast<u8>(result);
  if (result != kCarveValid) return;
  MoovInfo movie;
  // The atom's byte position: its sector times the sector size, plus its offset inside that
  // sector. Example: with 512-byte sectors, sector 100 and offset 0x40 give 51264.
  movie.position = pending.state.start * kSectorBytes + pending.state.walk[kMovieAtomOffsetWord];
  movie.size = static_cast<u32>(pending.state.size);
  movie.created = summary_.created;
  movie.createdSeconds = summary_.createdSeconds;
  movie.duration = summary_.durationSeconds;
  movie.sampleOffsets = std::move(summary_.sampleOffsets);
  movie.sampleSizes = std::move(summary_.sampleSizes);
  set_.movies.push_back(std::move(movie));
  piece.size = pending.state.size;
  // details is the 1-based index of the new MoovInfo; 0 means no movie was taken.
  piece.details = static_cast<u32>(set_.movies.size());
}

void VideoCollector::AddAtomPiece(ByteView block, u64 firstLba, std::size_t p) {
  const AtomPiece atom = TestAtomAt(block, p);
  if (atom.kind == 0) return;
  VideoChunkPieces& chunk = ChunkOf(firstLba);
  VideoPiece piece;
  piece.type = static_cast<u8>(atom.kind);
  piece.lba = firstLba + atom.sector;
  // Only file-type atoms count toward FtypCount, which the scan reports as files found.
  if (atom.kind == kVideoFtyp) {
    piece.size = atom.sizeField;
    chunk.pieces.push_back(piece);
    ++ftyps_;
  } else if (atom.kind == kVideoMdat) {
    piece.result = kCarveValid;
    piece.size = atom.dataBytes;
    // An mdat is recorded at once with its device byte position; its details is the 1-based index
    // into mdats.
    set_.mdats.push_back({firstLba * kSectorBytes + p, atom.dataBytes});
    piece.details = static_cast<u32>(set_.mdats.size());
    chunk.pieces.push_back(piece);
  } else if (atom.kind == kVideoMoov) {
    chunk.pieces.push_back(piece);
    PendingMovie pending;
    pending.state.type = kVideoMoov;
    pending.state.start = piece.lba;
    pending.state.walk[kMovieAtomOffsetWord] = atom.sectorOffset;
    pending.chunk = set_.chunks.size() - 1;
    pending.piece = chunk.pieces.size() - 1;
    // The movie atom is tried first against this block alone; only a need for more bytes keeps it
    // pending.
    ResolveMovie(pending, block, firstLba);
    if (pending.state.result == kCarveNeedMore) {
      // A movie atom that goes on past the block waits for the next ones,
      // when its first child is an atom and few others wait already (each
      // keeps the bytes from its sector on).
      const std::size_t child = p + 8;
      // A child header that does not fit in the block counts as plausible.
      const bool plausible = !block.Has(child, 8) || IsAcceptedAtomType(block.BE32(child + 4));
      if (!plausible || pending_.size() >= kMaxPendingMovies) {
        set_.chunks[pending.chunk].pieces[pending.piece].result = kCarveInvalid;
        return;
      }
      // The buffer starts at the atom's own sector, matching pending.firstLba, so later blocks can
      // be checked for contiguity.
      const std::size_t from = static_cast<std::size_t>(atom.sector * kSectorBytes);
      pending.firstLba = piece.lba;
      pending.bytes.assign(block.data() + from, block.data() + block.size());
      pending_.push_back(std::move(pending));
    }
  }
}

void VideoCollector::ContinuePending(ByteView block, u64 firstLba) {
  for (PendingMovie& pending : pending_) {
    const u64 end = pending.firstLba + pending.bytes.size() / kSectorBytes;
    // A movie continues only when the block begins at the sector right after its buffered bytes
    // and the total stays under the cap; otherwise it is marked invalid.
    if (end != firstLba || pending.bytes.size() + block.size() > kMaxPendingMovieBytes) {
      pending.state.result = kCarveInvalid;
      set_.chunks[pending.chunk].pieces[pending.piece].result = kCarveInvalid;
      continue;
    }
    pending.bytes.insert(pending.bytes.end(), block.data(), block.data() + block.size());
    // The size check runs again over the whole buffer from the atom's sector each time a block is
    // added.
    ResolveMovie(pending, ByteView(pending.bytes), pending.firstLba);
  }
  // Movies that are now valid, invalid or anything but still-needing-more leave the list.
  std::erase_if(pending_, [](const PendingMovie& p) { return p.state.result != kCarveNeedMore; });
}

// Chain positions stay offsets within the window. The piece records the window's start LBA and the
// 1-based group index, and Split turns these into device positions.
void VideoCollector::RunChains(u64 windowLba, ByteView bytes) {
  std::vector<PositionGroup> groups = FindSampleChains(bytes);
  if (groups.empty()) return;
  set_.groups.push_back(std::move(groups));
  VideoPiece piece;
  piece.type = kVideoChains;
  piece.result = kCarveValid;
  piece.lba = windowLba;
  piece.details = static_cast<u32>(set_.groups.size());
  // The window's piece belongs to the chunk of its first block.
  for (auto it = set_.chunks.rbegin(); it != set_.chunks.rend(); ++it) {
    if (it->firstLba == windowLba) {
      it->pieces.push_back(piece);
      return;
    }
  }
  set_.chunks.push_back({windowLba, {piece}});
}

// Slides by one block per step until the window is empty, so each block start in the buffer still
// begins one chain search.
void VideoCollector::FlushWindows() {
  while (!window_.empty()) {
    RunChains(windowLba_, ByteView(window_.data(), std::min(window_.size(), kChainWindowBytes)));
    const std::size_t drop = std::min(window_.size(), kPassBlockBytes);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    windowLba_ += kBlockSectors;
  }
}

void VideoCollector::PushWindow(ByteView block, u64 firstLba) {
  // A block that does not follow the window's end flushes the old window first, because chains
  // cannot cross a gap.
  if (!window_.empty() && windowLba_ + window_.size() / kSectorBytes != firstLba) FlushWindows();
  if (window_.empty()) windowLba_ = firstLba;
  window_.insert(window_.end(), block.data(), block.data() + block.size());
  // Once a full window is held, chains are searched over exactly its first 32 MiB − 512 bytes,
  // then one block is dropped. Overlapping windows can find the same positions; Split removes the
  // duplicates.
  if (window_.size() >= kChainWindowBytes) {
    RunChains(windowLba_, ByteView(window_.data(), kChainWindowBytes));
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(kPassBlockBytes));
    windowLba_ += kBlockSectors;
  }
}

void VideoCollector::HandBlock(ByteView block, u64 firstLba) {
  // Only whole sectors are looked at, and a remainder under 8 bytes does nothing.
  const std::size_t n = block.size() - block.size() % kSectorBytes;
  block = block.Sub(0, n);
  if (block.size() < 8) return;
  // Pending movies see this block before anything new is found in it, so a movie atom found below
  // is never fed its own block twice.
  ContinuePending(block, firstLba);

  PositionGroup words;
  PositionGroup twos;
  PositionGroup starts;
  // Atoms and patterns that begin in the previous block's last bytes.
  if (haveTail_ && nextLba_ == firstLba) {
    std::array<u8, 32> joined{};
    std::memcpy(joined.data(), tail_.data(), 16);
    std::memcpy(joined.data() + 16, block.data(), 16);
    const ByteView j(joined.data(), joined.size());
    const u64 tailLba = firstLba - 1;  // the tail's 16 bytes lie in the previous block's last sector
    for (std::size_t p = 0; p < 16; ++p) {
      const u8 t = joined[p + 4];
      if (t == 'f' || t == 'm') {
        const AtomPiece atom = TestAtomAt(j, p);
        // Only an mdat header is taken here: a file-type atom starts a sector
        // and a movie atom is read from its own block onwards.
        if (atom.kind == kVideoMdat) {
          VideoPiece piece;
          piece.type = kVideoMdat;
          piece.result = kCarveValid;
          piece.lba = tailLba;
          piece.size = atom.dataBytes;
          // Device position: the tail's sector start, plus the 496 bytes before the tail in that
          // sector when sectors are 512 bytes, plus p. The piece still goes to this block's chunk.
          set_.mdats.push_back({tailLba * kSectorBytes + (kSectorBytes - 16) + p, atom.dataBytes});
          piece.details = static_cast<u32>(set_.mdats.size());
          ChunkOf(firstLba).pieces.push_back(piece);
        }
      }
    }
  }

  const u8* d = block.data();
  const std::size_t last = block.size() - 4;
  for (std::size_t p = 0; p <= last; ++p) {
    if (p + 8 <= block.size()) {
      const u8 t = d[p + 4];
      // The type bytes f or m followed by t, o or d pick out ftyp, moov and mdat; TestAtomAt
      // refuses anything else.
      if ((t == 'f' || t == 'm') && (d[p + 5] == 't' || d[p + 5] == 'o' || d[p + 5] == 'd')) {
        AddAtomPiece(block, firstLba, p);
      }
    }
    // Three byte patterns are gathered. 00 00 01 at any offset is a start code, 00 00 00 02 is a
    // two, and 00 00 00 20, 24 or 28 counts as a length word only at a 4-aligned offset. The loop
    // ends 4 bytes before the end so d[p + 3] stays inside the block.
    if (d[p] != 0 || d[p + 1] != 0) continue;
    if (d[p + 2] == 1) starts.push_back(static_cast<u32>(p));
    if (d[p + 2] != 0) continue;
    const u8 v = d[p + 3];
    if (v == 2) twos.push_back(static_cast<u32>(p));
    if ((p & 3) == 0 && (v == 32 || v == 36 || v == 40)) words.push_back(static_cast<u32>(p));
  }
  // Each non-empty kind becomes one group and one piece per block; the group is moved out, so the
  // PositionGroup is left empty.
  const auto addGroup = [&](u8 kind, PositionGroup& g) {
    if (g.empty()) return;
    set_.groups.push_back({std::move(g)});
    VideoPiece piece;
    piece.type = kind;
    piece.result = kCarveValid;
    piece.lba = firstLba;
    piece.details = static_cast<u32>(set_.groups.size());
    ChunkOf(firstLba).pieces.push_back(piece);
  };
  addGroup(kVideoLengthWords, words);
  addGroup(kVideoTwos, twos);
  addGroup(kVideoStartCodes, starts);

  PushWindow(block, firstLba);
  // The tail and nextLba_ let the next block look for headers that straddle the boundary.
  std::memcpy(tail_.data(), block.data() + block.size() - 16, 16);
  haveTail_ = true;
  nextLba_ = firstLba + block.size() / kSectorBytes;
}

void VideoCollector::HandZeroBlock(u64 firstLba) {
  // Nothing starts in zeros, and no chain of sample lengths runs through
  // them; a movie atom still being read ends here.
  static const std::vector<u8> zeros(kPassBlockBytes, 0);
  // The zero block is still handed to pending movies so that one needing its bytes can end, valid
  // or invalid.
  ContinuePending(ByteView(zeros), firstLba);
  FlushWindows();
  // The tail is marked present but all zero, so the next block's join finds nothing in it.
  std::memset(tail_.data(), 0, tail_.size());
  haveTail_ = true;
  nextLba_ = firstLba + kBlockSectors;
}

// The earliest block-aligned LBA from which blocks must be handed in again to rebuild what is
// still in flight, the window or a pending movie. Nothing is returned when neither exists.
std::optional<u64> VideoCollector::RedoLba() const {
  std::optional<u64> lba;
  const auto take = [&](u64 v) {
    v = v / kBlockSectors * kBlockSectors;
    if (!lba || v < *lba) lba = v;
  };
  if (!window_.empty()) take(windowLba_);
  for (const PendingMovie& p : pending_) take(p.firstLba);
  return lba;
}

// Restores saved pieces after Begin. FtypCount is recounted from them, and the window and pending
// list start empty.
void VideoCollector::Resume(VideoPieceSet set, u64 nextLba, const std::array<u8, 16>* tail) {
  Begin();
  set_ = std::move(set);
  for (const VideoChunkPieces& c : set_.chunks) {
    for (const VideoPiece& p : c.pieces) ftyps_ += p.type == kVideoFtyp ? 1 : 0;
  }
  nextLba_ = nextLba;
  haveTail_ = tail != nullptr;
  if (tail != nullptr) tail_ = *tail;
}

void VideoCollector::Finish() {
  // Movie atoms still waiting when the scan ends are marked invalid.
  for (PendingMovie& pending : pending_) {
    set_.chunks[pending.chunk].pieces[pending.piece].result = kCarveInvalid;
  }
  pending_.clear();
  FlushWindows();
  window_.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Matching

namespace {

// Places the samples the anchored runs left out: each takes the distance of
// the sample before it or of the next placed one when a candidate lies
// there, else the first unused candidate in its place inside a sector whose
// content the verifier accepts as that sample.
void PlaceUnmatched(std::span<const u32> s, std::span<const u64> c, std::vector<u64>& m, const SampleVerifier& verify) {
  // s holds sample file offsets, c sorted candidate device positions, and m the placements so far,
  // with 0 meaning unplaced. With nothing placed there is no displacement to extend.
  const std::size_t n = s.size();
  if (std::all_of(m.begin(), m.end(), [](u64 v) { return v == 0; })) return;
  std::vector<u64> used;
  for (u64 v : m) {
    if (v != 0) used.push_back(v);
  }
  std::sort(used.begin(), used.end());
  const auto isFree = [&](u64 p) {
    return std::binary_search(c.begin(), c.end(), p) && !std::binary_search(used.begin(), used.end(), p);
  };
  // Keeps used sorted, so a position taken here is no longer free for later samples.
  const auto take = [&](std::size_t i, u64 p) {
    m[i] = p;
    used.insert(std::upper_bound(used.begin(), used.end(), p), p);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i] != 0) continue;
    std::optional<std::size_t> prev;
    std::optional<std::size_t> next;
    for (std::size_t j = i; j-- > 0;) {
      if (m[j] != 0) {
        prev = j;
        break;
      }
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      if (m[j] != 0) {
        next = j;
        break;
      }
    }
    // First the displacement of the nearest placed sample before, then after. Example: sample 1000
    // placed at 50000 gives displacement 49000, so sample 3000 tries 52000 when that is a free
    // candidate. Samples placed in this loop serve as neighbours for later ones.
    for (const std::optional<std::size_t>& near : {prev, next}) {
      if (!near || m[i] != 0) continue;
      const std::int64_t d = static_cast<std::int64_t>(m[*near]) - static_cast<std::int64_t>(s[*near]);
      const std::int64_t p = static_cast<std::int64_t>(s[i]) + d;
      if (p > 0 && isFree(static_cast<u64>(p))) take(i, static_cast<u64>(p));
    }
    if (m[i] != 0) continue;
    // Elsewhere: the first fitting candidate after the sample before it,
    // then any.
    const u64 after = prev ? m[*prev] : 0;
    std::optional<u64> found;
    // Round 0 takes only candidates past the previous placement, round 1 the rest. A candidate
    // must share the sample's offset inside its sector, lie at or above the sample offset, be
    // free, and pass the verifier.
    for (int round = 0; round < 2 && !found; ++round) {
      for (u64 p : c) {
        if ((round == 0) != (p > after)) continue;
        if (p % kSectorBytes != s[i] % kSectorBytes || !isFree(p) || p < s[i]) continue;
        if (verify(i, p)) {
          found = p;
          break;
        }
      }
    }
    if (found) take(i, *found);
  }
}

}  // namespace

std::optional<std::vector<u64>> MatchSamples(std::span<const u32> s, std::span<const u64> c,
                                             const SampleVerifier* verify) {
  const std::size_t n = s.size();
  // With fewer than half as many candidates as samples, no match is tried.
  if (n == 0 || c.size() < n / 2) return std::nullopt;
  std::vector<u64> m(n, 0);
  // Finds the exact value at index from or later in the sorted candidates and gives its index, so
  // each later placement moves forward through c.
  const auto occursAfter = [&](std::size_t from, u64 value) -> std::optional<std::size_t> {
    auto it = std::lower_bound(c.begin() + static_cast<std::ptrdiff_t>(from), c.end(), value);
    if (it == c.end() || *it != value) return std::nullopt;
    return static_cast<std::size_t>(it - c.begin());
  };
  std::size_t i = 1;
  u32 failures = 0;
  // Anchor searches begin at sample 1 and need at least seven samples from i onward.
  while (n >= 7 && i < n - 6) {
    // An anchor: a candidate in the sample's place inside its sector whose
    // next three samples are candidates too, at the same distances.
    std::optional<std::size_t> anchor;
    if (i + kAnchorFollowers + 1 < n) {
      for (std::size_t k = 1; k <= kAnchorFollowers; ++k) {
        if (s[i + k] <= s[i]) break;
      }
      for (std::size_t ci = 0; ci < c.size() && !anchor; ++ci) {
        const u64 base = c[ci];
        // Example: sample offset 0x1234 only anchors at candidates like 0x501234, and then
        // 0x503000 must follow for a next sample at 0x3000.
        if (base % kSectorBytes != s[i] % kSectorBytes) continue;
        bool all = true;
        for (std::size_t k = 1; k <= kAnchorFollowers && all; ++k) {
          if (s[i + k] <= s[i] || !occursAfter(ci + 1, base + (s[i + k] - s[i]))) all = false;
        }
        if (all) anchor = ci;
      }
    }
    if (!anchor) {
      if (++failures > kMaxAnchorFailures) return std::nullopt;
      // A failed anchor skips three samples ahead.
      i += 3;
      continue;
    }
    m[i] = c[*anchor];
    std::size_t lastIndex = i;
    std::size_t lastUsed = *anchor;
    u32 misses = 0;
    // Extends the anchored run at its displacement. A sample whose offset does not rise past the
    // last placed one counts as a miss, and 15 misses in a row stop the run.
    for (std::size_t f = i + 1; f < n; ++f) {
      if (s[f] <= s[lastIndex]) {
        if (++misses >= kMaxExtendMisses) break;
        continue;
      }
      const u64 expected = m[lastIndex] + (s[f] - s[lastIndex]);
      if (const auto found = occursAfter(lastUsed + 1, expected)) {
        m[f] = expected;
        lastIndex = f;
        lastUsed = *found;
        misses = 0;
      } else if (++misses >= kMaxExtendMisses) {
        break;
      }
    }
    // The next anchor search starts after the last sample this run placed.
    i = lastIndex + 1;
  }
  if (verify != nullptr && *verify) PlaceUnmatched(s, c, m, *verify);
  std::size_t first = n;
  std::size_t last = 0;
  std::size_t matched = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (m[k] == 0) continue;
    if (first == n) first = k;
    last = k;
    ++matched;
  }
  // Needs at least a quarter of the samples placed, and the first placed one within the first 51
  // samples.
  if (matched == 0 || matched < n / 4 || first > kMaxFirstMatched) return std::nullopt;
  // The samples not placed keep the distance of their neighbours.
  for (std::size_t k = 0; k < first; ++k) {
    // Samples before the first placed one take its displacement. When that would fall below device
    // byte 0, the match fails.
    if (m[first] < s[first] - s[k]) return std::nullopt;
    m[k] = m[first] - (s[first] - s[k]);
  }
  for (std::size_t k = last + 1; k < n; ++k) m[k] = m[last] + (s[k] - s[last]);
  // Inner gaps take the displacement of the sample before them, so every entry ends non-zero.
  for (std::size_t k = 1; k < n; ++k) {
    if (m[k] == 0) m[k] = m[k - 1] + (s[k] - s[k - 1]);
  }
  return m;
}

// ---------------------------------------------------------------------------
// Reassembly

namespace {

struct Lists {
  std::vector<const VideoPiece*> ftyps;
  std::vector<const VideoPiece*> movies;
  std::vector<const VideoPiece*> mdats;
  std::array<std::vector<u64>, 4> candidates;  // chains, start codes, twos, 32/36/40 words
};

const char* const kCandidateNames[4] = {"sample size", "sample 01", "sample 02", "sample 20"};

// Movie atoms count only when valid with an in-range details; mdats only with an in-range details.
// File-type atoms are all kept.
Lists Split(const VideoPieceSet& set) {
  Lists out;
  for (const VideoChunkPieces& chunk : set.chunks) {
    for (const VideoPiece& piece : chunk.pieces) {
      int list = -1;
      switch (piece.type) {
        case kVideoFtyp: out.ftyps.push_back(&piece); break;
        case kVideoMoov:
          if (piece.result == kCarveValid && piece.details != 0 && piece.details <= set.movies.size()) {
            out.movies.push_back(&piece);
          } else {
            LogF("VIDEO_MOOV  lba: 0x%llx  valid failed!", static_cast<unsigned long long>(piece.lba));
          }
          break;
        case kVideoMdat:
          if (piece.details != 0 && piece.details <= set.mdats.size()) out.mdats.push_back(&piece);
          break;
        case kVideoChains: list = 0; break;
        case kVideoStartCodes: list = 1; break;
        case kVideoTwos: list = 2; break;
        case kVideoLengthWords: list = 3; break;
        default: break;
      }
      if (list < 0 || piece.details == 0 || piece.details > set.groups.size()) continue;
      for (const PositionGroup& g : set.groups[piece.details - 1]) {
        // Window and block offsets become absolute device byte positions, lba times the sector
        // size plus the offset.
        for (u32 offset : g) out.candidates[list].push_back(piece.lba * kSectorBytes + offset);
      }
    }
  }
  // Overlapping windows and repeated blocks yield the same positions; sorting and removing
  // duplicates keeps each list searchable with binary search.
  for (auto& c : out.candidates) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }
  return out;
}

// What a matched movie's file is made of.
struct Layout {
  const VideoPiece* ftyp = nullptr;
  const MdatRecord* mdat = nullptr;
  // True when the movie atom sits right after the file-type atom and the mdat follows it.
  bool movieAtFront = false;
};

std::optional<Layout> FindHeadAndData(const Lists& lists, const VideoPieceSet& set, const MoovInfo& movie,
                                      u64 fileStart) {
  const u64 movieSector = movie.position / kSectorBytes;
  const u64 movieOffset = movie.position % kSectorBytes;
  const auto mdatOf = [&](const VideoPiece* p) { return &set.mdats[p->details - 1]; };
  for (const VideoPiece* f : lists.ftyps) {
    // First case: a file-type atom in the movie's own sector whose size equals the movie's offset
    // there. Then the mdat must start at fileStart + ftyp size + movie size, and without one there
    // is no layout at all.
    if (f->lba != movieSector || f->size != movieOffset) continue;
    const u64 wanted = fileStart + f->size + movie.size;
    for (const VideoPiece* d : lists.mdats) {
      if (mdatOf(d)->position == wanted) return Layout{f, mdatOf(d), true};
    }
    return std::nullopt;
  }
  const u64 startSector = fileStart / kSectorBytes;
  const VideoPiece* ftypThere = nullptr;
  for (const VideoPiece* f : lists.ftyps) {
    if (f->lba == startSector) ftypThere = f;
  }
  // Second case: a file-type atom and an mdat both in the file start's sector, with the movie atom
  // after the data.
  if (ftypThere != nullptr) {
    for (const VideoPiece* d : lists.mdats) {
      if (d->lba == startSector) return Layout{ftypThere, mdatOf(d), false};
    }
  }
  LogF("Computer Mdat lba: 0x%llx", static_cast<unsigned long long>(startSector));
  const u64 lastSample = movie.sampleOffsets.back();
  const VideoPiece* best = nullptr;
  const VideoPiece* bestFtyp = nullptr;
  u64 bestExcess = kMaxMdatExcess;
  // Fallback: among mdats sharing a sector with a file-type atom, the one larger than the last
  // sample offset by the least, under 16 MiB.
  for (const VideoPiece* d : lists.mdats) {
    const MdatRecord* r = mdatOf(d);
    if (r->size <= lastSample) continue;
    const VideoPiece* shared = nullptr;
    for (const VideoPiece* f : lists.ftyps) {
      if (f->lba == d->lba) shared = f;
    }
    if (shared == nullptr) continue;
    const u64 excess = r->size - lastSample;
    if (excess < bestExcess) {
      bestExcess = excess;
      best = d;
      bestFtyp = shared;
    }
  }
  if (best == nullptr) return std::nullopt;
  return Layout{bestFtyp, mdatOf(best), false};
}

// Whether a sample is a chain of units each led by its big-endian length
// that ends exactly at the sample's end (H.264 and H.265 in MP4 and MOV).
bool IsUnitChain(ByteView sample) {
  // Example: 00 00 00 06 followed by 6 bytes ends at 10, a 10-byte sample's size, so it is a
  // chain. A zero length, or 1 to 3 bytes left over, is not.
  u64 pos = 0;
  while (pos + 4 <= sample.size()) {
    const u32 len = sample.BE32(static_cast<std::size_t>(pos));
    if (len == 0) return false;
    pos += 4 + u64{len};
  }
  return pos == sample.size();
}

// Bytes [first, second) of the device.
using ByteRange = std::pair<u64, u64>;

// A point of the file whose place on the device is known: file offset o
// lies at o + disp.
struct Anchor {
  // Example: offset 0x1000 with disp 0x200000 lies at device byte 0x201000.
  u64 offset = 0;
  std::int64_t disp = 0;
  std::int64_t sample = -1;  // the sample that starts there, or -1
};

// Whether the length-prefixed units of a sample add up to its size when the
// bytes before file offset b are read with one displacement and the rest
// with the next.
class SampleCheck {
 public:
  SampleCheck(const DeviceReader& read, u64 offset, u32 size, std::int64_t before, std::int64_t after)
      : offset_(offset), size_(size) {
    // A sample of 0 bytes or over 64 MiB stays unusable, so Accepts takes every break.
    if (size == 0 || size > 64u * 1048576u) return;
    a_.resize(size);
    b_.resize(size);
    // a_ holds the sample read with the earlier displacement, b_ with the later one.
    usable_ = read(static_cast<u64>(static_cast<std::int64_t>(offset) + before), a_) &&
              read(static_cast<u64>(static_cast<std::int64_t>(offset) + after), b_);
    // A sample that is no chain of length-prefixed units even whole tells
    // nothing about where its break lies.
    if (usable_) usable_ = Walks(offset + size) || Walks(offset);
  }
  // An unusable check accepts everywhere; otherwise a break is accepted where the units still walk
  // to the sample's end.
  bool Accepts(u64 breakAt) const { return !usable_ || Walks(breakAt); }

 private:
  u8 At(u64 pos, u64 breakAt) const {
    const std::size_t i = static_cast<std::size_t>(pos - offset_);
    // Bytes before breakAt come from the earlier read, the rest from the later one.
    return pos < breakAt ? a_[i] : b_[i];
  }
  bool Walks(u64 breakAt) const {
    u64 pos = offset_;
    const u64 end = offset_ + size_;
    while (pos + 4 <= end) {
      const u64 len = (u64{At(pos, breakAt)} << 24) | (u64{At(pos + 1, breakAt)} << 16) |
                      (u64{At(pos + 2, breakAt)} << 8) | u64{At(pos + 3, breakAt)};
      if (len == 0) return false;
      pos += 4 + len;
    }
    return pos == end;
  }

  u64 offset_;
  u32 size_;
  bool usable_ = false;
  std::vector<u8> a_;
  std::vector<u8> b_;
};

// Where each change of displacement lies: a multiple of the largest cluster
// size that gives every change a place its sample accepts. A piece never
// runs over a place another video's sample (or head, or movie atom) holds:
// others is the sorted list of those places.
std::optional<std::vector<u64>> PlaceBreaks(const std::vector<Anchor>& anchors, const MoovInfo& movie,
                                            const DeviceReader& read, const std::vector<u64>& others,
                                            const std::vector<ByteRange>& held) {
  struct Change {
    u64 low = 0;  // the break lies in (low, high]
    u64 high = 0;
    bool upToNeighbour = false;  // high is where another video's piece begins
    std::unique_ptr<SampleCheck> check;
  };
  std::vector<Change> changes;
  // One change per pair of neighbouring anchors with different displacements; its break lies
  // somewhere between their file offsets.
  for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
    if (anchors[k].disp == anchors[k + 1].disp) continue;
    Change change;
    change.low = anchors[k].offset;
    change.high = anchors[k + 1].offset;
    if (change.high <= change.low) return std::nullopt;
    const std::int64_t d0 = anchors[k].disp;
    const std::int64_t d1 = anchors[k + 1].disp;
    const std::int64_t oldFrom = static_cast<std::int64_t>(change.low) + d0;
    const std::int64_t newTo = static_cast<std::int64_t>(change.high) + d1;
    // The old piece must not reach the next foreign position after its start, so high drops to
    // that position less d0.
    if (oldFrom >= 0) {
      auto q = std::upper_bound(others.begin(), others.end(), static_cast<u64>(oldFrom));
      if (q != others.end()) {
        const std::int64_t limit = static_cast<std::int64_t>(*q) - d0;
        if (limit > static_cast<std::int64_t>(change.low) && limit < static_cast<std::int64_t>(change.high)) {
          change.high = static_cast<u64>(limit);
        }
      }
    }
    // The new piece must not start before the last foreign position below its end, so low rises to
    // that position less d1.
    if (newTo > 0) {
      auto r = std::lower_bound(others.begin(), others.end(), static_cast<u64>(newTo));
      if (r != others.begin()) {
        const std::int64_t limit = static_cast<std::int64_t>(*std::prev(r)) - d1;
        if (limit > static_cast<std::int64_t>(change.low) && limit < static_cast<std::int64_t>(change.high)) {
          change.low = static_cast<u64>(limit);
        }
      }
    }
    // The pieces other videos hold: the old piece ends where the next of
    // them begins, the new one begins after the one before it.
    if (oldFrom >= 0) {
      auto next = std::lower_bound(held.begin(), held.end(), ByteRange{static_cast<u64>(oldFrom), 0});
      if (next != held.end()) {
        const std::int64_t limit = static_cast<std::int64_t>(next->first) - d0;
        if (limit > static_cast<std::int64_t>(change.low) && limit <= static_cast<std::int64_t>(change.high)) {
          change.high = static_cast<u64>(limit);
          change.upToNeighbour = true;
        }
      }
    }
    if (newTo > 0) {
      auto before = std::lower_bound(held.begin(), held.end(), ByteRange{static_cast<u64>(newTo), 0});
      if (before != held.begin()) {
        const std::int64_t limit = static_cast<std::int64_t>(std::prev(before)->second) - d1;
        if (limit > static_cast<std::int64_t>(change.low) && limit <= static_cast<std::int64_t>(change.high)) {
          // Lowering by one lets the break fall exactly at the held range's end, since the break
          // lies in (low, high].
          change.low = static_cast<u64>(limit - 1);
        }
      }
    }
    // The sample starting at the earlier anchor is the one that may straddle the break.
    if (anchors[k].sample >= 0) {
      const std::size_t s = static_cast<std::size_t>(anchors[k].sample);
      change.check = std::make_unique<SampleCheck>(read, movie.sampleOffsets[s], movie.sampleSizes[s], anchors[k].disp,
                                                   anchors[k + 1].disp);
    }
    changes.push_back(std::move(change));
  }
  std::vector<u64> breaks(changes.size());
  // Picks the largest cluster size at which every change finds an accepted multiple. Example: low
  // 0x2F0000 and a 1 MiB cluster first try 0x300000. All breaks of one video share the cluster
  // size.
  for (u64 cluster = kMaxClusterBytes; cluster >= kSectorBytes; cluster /= 2) {
    bool all = true;
    for (std::size_t k = 0; k < changes.size() && all; ++k) {
      const Change& ch = changes[k];
      bool found = false;
      u32 tried = 0;
      for (u64 b = (ch.low / cluster + 1) * cluster; b <= ch.high && tried < kMaxBreakPlaces; b += cluster, ++tried) {
        if (!ch.check || ch.check->Accepts(b)) {
          breaks[k] = b;
          found = true;
          // Next to another video's piece the loop keeps going and ends on the last accepted
          // place; otherwise the first accepted place wins.
          if (!ch.upToNeighbour) break;
        }
      }
      all = found;
    }
    if (all) return breaks;
  }
  return std::nullopt;
}

std::optional<ReassembledVideo> BuildVideo(const MoovInfo& movie, const std::vector<u64>& m, const Layout& layout,
                                           const DeviceReader& read, const std::vector<u64>& others,
                                           const std::vector<ByteRange>& held) {
  const std::size_t n = m.size();
  const auto disp = [](u64 disk, u64 file) {
    return static_cast<std::int64_t>(disk) - static_cast<std::int64_t>(file);
  };
  const u64 headDisk = layout.ftyp->lba * kSectorBytes;
  // Example: a head at sector 1000 with 512-byte sectors is byte 512000, and an mdat recorded at
  // 512032 gives mdatOffset 32. With the movie last, the file ends after the movie atom's size is
  // added.
  const u64 mdatOffset = layout.movieAtFront ? layout.ftyp->size + movie.size : layout.mdat->position - headDisk;
  const u64 mdatEnd = mdatOffset + layout.mdat->size;
  const u64 fileSize = layout.movieAtFront ? mdatEnd : mdatEnd + movie.size;
  if (movie.sampleOffsets.back() >= fileSize) return std::nullopt;

  std::vector<Anchor> anchors;
  // The head lies at file offset 0 with displacement equal to its device byte position.
  anchors.push_back({0, static_cast<std::int64_t>(headDisk), -1});
  if (layout.movieAtFront) anchors.push_back({mdatOffset, disp(layout.mdat->position, mdatOffset), -1});
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t d = disp(m[k], movie.sampleOffsets[k]);
    // Displacements must be whole sectors, since fragments are sector extents.
    if (d % static_cast<std::int64_t>(kSectorBytes) != 0) return std::nullopt;
    if (movie.sampleOffsets[k] <= anchors.back().offset) continue;  // out of order: its neighbours decide
    anchors.push_back({movie.sampleOffsets[k], d, static_cast<std::int64_t>(k)});
  }
  if (!layout.movieAtFront) {
    // With the movie atom last, it anchors the file's end when its displacement is sector-aligned.
    const std::int64_t d = disp(movie.position, mdatEnd);
    if (d % static_cast<std::int64_t>(kSectorBytes) == 0) anchors.push_back({mdatEnd, d, -1});
  }
  const std::optional<std::vector<u64>> breaks = PlaceBreaks(anchors, movie, read, others, held);
  if (!breaks) return std::nullopt;

  ReassembledVideo video;
  u64 from = 0;
  std::int64_t d = anchors.front().disp;
  std::size_t b = 0;
  const auto emit = [&](u64 to) {
    const std::int64_t diskStart = static_cast<std::int64_t>(from) + d;
    if (diskStart < 0 || to <= from) return;
    // Start sector and sector count rounded up. Example: bytes 0 to 0x300000 at displacement
    // 512000 give sector 1000, count 6144.
    video.frags.push_back({static_cast<u64>(diskStart) / kSectorBytes, (to - from + kSectorBytes - 1) / kSectorBytes});
  };
  // Walks the anchors the same way PlaceBreaks built its changes, so breaks[b] belongs to each
  // change in turn.
  for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
    if (anchors[k].disp == anchors[k + 1].disp) continue;
    const u64 at = std::min((*breaks)[b++], fileSize);
    emit(at);
    from = at;
    d = anchors[k + 1].disp;
  }
  emit(fileSize);
  if (video.frags.empty()) return std::nullopt;
  video.size = fileSize;
  video.created = movie.created;
  video.createdSeconds = movie.createdSeconds;
  video.moovPosition = movie.position;
  video.samples = static_cast<u32>(n);
  return video;
}

}  // namespace

std::u16string VideoFileName(u32 created, u64 firstLba, VideoFormat format) {
  const std::string ext(format == VideoFormat::kMp4 ? "mp4" : "mov");
  char text[64];
  // created packs the year from 1980 in bits 26 and up, the month in bits 22 to 25, the day in 17
  // to 21, the hour in 12 to 16 and the minute in 6 to 11. A zero year field gives the hex first
  // LBA as the name.
  if (created == 0 || (created >> 26) == 0) {
    std::snprintf(text, sizeof text, "%llX.%s", static_cast<unsigned long long>(firstLba), ext.c_str());
  } else {
    // The dated name ends in the low 16 bits of the first LBA in hex. Any format other than MP4
    // gets the mov extension.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u_%02u%02u_%X.%s", 1980 + (created >> 26), (created >> 22) & 15,
                  (created >> 17) & 31, (created >> 12) & 31, (created >> 6) & 63,
                  static_cast<unsigned>(firstLba & 0xFFFF), ext.c_str());
  }
  return ToUtf16(text);
}

std::vector<ReassembledVideo> ReassembleVideos(const VideoPieceSet& set, const DeviceReader& read) {
  std::vector<ReassembledVideo> out;
  Lists lists = Split(set);
  for (const VideoPiece* f : lists.ftyps) {
    LogF("VIDEO_FTYP  lba: 0x%llx  size(B): 0x%llx ", static_cast<unsigned long long>(f->lba),
         static_cast<unsigned long long>(f->size));
  }
  for (const VideoPiece* d : lists.mdats) {
    const MdatRecord& r = set.mdats[d->details - 1];
    LogF("VIDEO_MDAT  lba: 0x%llx  SectorOffset: 0x%x  size(MB): %u ", static_cast<unsigned long long>(d->lba),
         static_cast<unsigned>(r.position % kSectorBytes), static_cast<unsigned>((r.size & 0xFFFFFFFF) >> 20));
  }
  LogF("Ftyp: %zu  Moov: %zu  Mdat: %zu     %zu  %zu  %zu  %zu", lists.ftyps.size(), lists.movies.size(),
       lists.mdats.size(), lists.candidates[0].size(), lists.candidates[1].size(), lists.candidates[2].size(),
       lists.candidates[3].size());
  // With no candidate positions at all nothing is matched, even when movie atoms were found.
  if (std::all_of(lists.candidates.begin(), lists.candidates.end(), [](const auto& c) { return c.empty(); })) {
    return out;
  }
  // The shortest recording first: it takes the positions it matches.
  std::vector<const MoovInfo*> movies;
  for (const VideoPiece* p : lists.movies) movies.push_back(&set.movies[p->details - 1]);
  // Shorter recordings claim candidate positions first; equal lengths keep their order.
  std::stable_sort(movies.begin(), movies.end(), [](const MoovInfo* a, const MoovInfo* b) {
    return a->sampleOffsets.back() < b->sampleOffsets.back();
  });
  std::vector<u8> sampleBytes;
  struct Matched {
    const MoovInfo* movie;
    std::vector<u64> m;
    Layout layout;
    std::size_t list;
  };
  std::vector<Matched> matched;
  for (const MoovInfo* movie : movies) {
    const std::vector<u32>& s = movie->sampleOffsets;
    if (s.empty() || movie->sampleSizes.size() != s.size()) continue;
    LogF("Match moov: %llu   LastSampleFileOffset: %u(MB)", static_cast<unsigned long long>(movie->position),
         static_cast<unsigned>(s.back() >> 20));
    for (std::size_t list = 0; list < lists.candidates.size(); ++list) {
      std::vector<u64>& c = lists.candidates[list];
      // Reads the sample at the position into one shared buffer; sizes under 5 bytes or over 16
      // MiB are refused.
      const SampleVerifier verify = [&](std::size_t sample, u64 position) {
        const u32 size = movie->sampleSizes[sample];
        if (size < 5 || size > 16u * 1048576u) return false;
        sampleBytes.resize(size);
        return read(position, sampleBytes) && IsUnitChain(ByteView(sampleBytes));
      };
      std::optional<std::vector<u64>> m = MatchSamples(s, c, &verify);
      if (!m) continue;
      // A match that would put the file start before device byte 0 is passed over.
      if ((*m)[0] < s[0]) continue;
      const u64 fileStart = (*m)[0] - s[0];
      const std::optional<Layout> layout = FindHeadAndData(lists, set, *movie, fileStart);
      if (!layout) continue;
      LogF("Match %s ok!", kCandidateNames[list]);
      std::vector<u64> usedPositions = *m;
      std::sort(usedPositions.begin(), usedPositions.end());
      // Positions this movie used leave that candidate list, so later movies cannot match them.
      std::erase_if(c, [&](u64 pos) { return std::binary_search(usedPositions.begin(), usedPositions.end(), pos); });
      LogLine("Moov Mdat match!");
      matched.push_back({movie, std::move(*m), *layout, list});
      // The first candidate list that matches with a layout wins; the rest are not tried for this
      // movie.
      break;
    }
  }
  // The places each video holds, so that no other runs over them.
  std::vector<std::vector<u64>> held(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    // Each video holds its sample positions, its movie atom and its head.
    held[i] = matched[i].m;
    held[i].push_back(matched[i].movie->position);
    held[i].push_back(matched[i].layout.ftyp->lba * kSectorBytes);
  }
  std::vector<std::vector<u64>> others(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    for (std::size_t j = 0; j < matched.size(); ++j) {
      if (j != i) others[i].insert(others[i].end(), held[j].begin(), held[j].end());
    }
    std::sort(others[i].begin(), others[i].end());
  }
  // First each video with the places of the others' samples alone; then,
  // twice over, with the pieces the others came out with.
  std::vector<std::optional<ReassembledVideo>> videos(matched.size());
  // Round 0 uses no foreign pieces. In later rounds, videos before i already carry this round's
  // result and those after it the previous round's.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < matched.size(); ++i) {
      std::vector<ByteRange> ranges;
      for (std::size_t j = 0; round > 0 && j < matched.size(); ++j) {
        if (j == i || !videos[j]) continue;
        for (const FileFrag& f : videos[j]->frags) {
          ranges.push_back({f.startLba * kSectorBytes, (f.startLba + f.sectorCount) * kSectorBytes});
        }
      }
      std::sort(ranges.begin(), ranges.end());
      const Matched& x = matched[i];
      videos[i] = BuildVideo(*x.movie, x.m, x.layout, read, others[i], ranges);
    }
  }
  for (std::size_t i = 0; i < matched.size(); ++i) {
    std::optional<ReassembledVideo>& video = videos[i];
    if (!video) {
      LogF("Video of the movie at %llu: no extents fit", static_cast<unsigned long long>(matched[i].movie->position));
      continue;
    }
    video->candidates = kCandidateNames[matched[i].list];
    std::string frags = "FileFrag(LBA,Size): ";
    for (const FileFrag& f : video->frags) {
      char t[48];
      std::snprintf(t, sizeof t, "[0x%llx,0x%llx]", static_cast<unsigned long long>(f.startLba),
                    static_cast<unsigned long long>(f.sectorCount));
      frags += t;
    }
    LogLine(frags);
    out.push_back(std::move(*video));
  }
  return out;
}

PartInfo BuildVideoVolume(const PartInfo& device, const std::vector<ReassembledVideo>& videos, VideoFormat format) {
  PartInfo volume = MakeCarvedVolume(device);
  volume.VolumeLabel = GetLangText("VideoFile");
  volume.DisplayName = volume.VolumeLabel;
  if (videos.empty()) return volume;

  const u32 typeId = ftype::kMov;
  const FileTypeInfo* info = FileTypeById(typeId);
  // Every video is filed under the MOV type, in a class folder and a type folder.
  const u32 classId = info != nullptr ? info->classId : kClassVideo;
  const FileTypeClass* cls = FileClassById(classId);
  const auto ensureFolder = [&](u32 id, u32 parent, std::u16string_view name) {
    // A folder that already exists is reused.
    if (GetFileRecordRaw(volume, id, false) != nullptr) return true;
    FoundFileInfo folder;
    folder.id = id;
    folder.parentId = parent;
    folder.flags = kFlagInUse | kFlagFolder;
    folder.name = RecordName(name);
    return AddFileRecord(volume, std::move(folder), true) != 0;
  };
  const std::u16string typeName = info != nullptr && !info->description.empty() ? info->description : u"mov";
  if (!ensureFolder(classId, kRootId, cls != nullptr ? std::u16string_view(cls->name) : u"Video") ||
      !ensureFolder(typeId, classId, typeName)) {
    // When a folder cannot be made, the volume comes back without any videos.
    return volume;
  }
  for (const ReassembledVideo& video : videos) {
    FoundFileInfo file;
    file.parentId = typeId;
    file.typeId = static_cast<u8>(typeId);
    file.flags = kFlagInUse | kFlagFragList;
    file.extents = ExtentBlock::FromFrags(video.frags);
    // dataInfo is the byte length of the fragment list, the count times kFileFragBytes.
    file.dataInfo = static_cast<u32>(video.frags.size() * kFileFragBytes);
    file.dataLba = video.frags.front().startLba;
    file.size = video.size;
    file.createTime = video.created;
    file.modifyTime = video.created;
    file.name = RecordName(VideoFileName(video.created, video.frags.front().startLba, format));
    AddFileRecord(volume, std::move(file), true);
  }
  return volume;
}

// ---------------------------------------------------------------------------
// The scan's plug-ins

namespace {

bool PublishVideoVolume(PartInfo& volume) {
  // The volume is offered only when pruning leaves at least one file.
  const u32 files = PruneAndCountTree(volume);
  if (files == 0) return false;
  return GetVolumeList().AddVolume(volume, true);
}

}  // namespace

std::shared_ptr<VideoScanRun> InstallVideoPlugins(ScanSetup& setup, VideoFormat format) {
  setup.videoFormat = VideoFormatCode(format);
  // With no format, only the format code is set and no plug-ins are installed.
  if (format == VideoFormat::kNone) return nullptr;
  auto run = std::make_shared<VideoScanRun>();
  run->format = format;
  if (format == VideoFormat::kMts) {
    // The aliasing pointer keeps the whole run alive while the MTS plug-ins hold it.
    InstallMtsPlugins(setup, std::shared_ptr<MtsWalker>(run, &run->mts));
    return run;
  }
  setup.plugins.videoCollector = [run](DiskScan& scan, const ScanBlock& block) {
    // Each file-type atom counts as a file found.
    const u32 before = run->collector.FtypCount();
    // Only readable, not-known-zero blocks of full size go to HandBlock; short or failed reads are
    // handled as zero blocks.
    if (block.ReadOk() && !block.KnownZero() && block.DataView().size() == kBlockDataBytes) {
      run->collector.HandBlock(block.DataView(), block.Lba());
    } else {
      run->collector.HandZeroBlock(block.Lba());
    }
    scan.Counters().files += run->collector.FtypCount() - before;
  };
  auto assemble = setup.plugins.assemble;
  setup.plugins.assemble = [run, assemble](DiskScan& scan) {
    // The earlier assemble hook runs first; the result is true when either produced something.
    const bool produced = assemble ? assemble(scan) : false;
    PostStatusText(scan.Mailbox(), GetLangText("HandFoundInfo"), GetLangText("ReassemVideo"), u"");
    // Finish must come before Pieces is read so pending movies and the last window are settled.
    run->collector.Finish();
    DevHandle dev;
    const bool open = OpenPartDev(scan.Device(), dev);
    std::vector<u8> sectors;
    const DeviceReader read = [&](u64 position, std::span<u8> into) {
      if (!open || into.empty()) return false;
      const u64 lba = position / kSectorBytes;
      const u64 skip = position % kSectorBytes;
      // Reads the whole sectors covering the request into a reused buffer, at most 131072 sectors
      // per call, and copies out the asked-for span.
      const u64 count = (skip + into.size() + kSectorBytes - 1) / kSectorBytes;
      if (count > 131072) return false;
      sectors.resize(static_cast<std::size_t>(count * kSectorBytes));
      if (!ReadDevSector(dev, sectors, lba, static_cast<u32>(count))) return false;
      std::memcpy(into.data(), sectors.data() + skip, into.size());
      return true;
    };
    const std::vector<ReassembledVideo> videos = ReassembleVideos(run->collector.Pieces(), read);
    if (open) CloseDev(dev);
    LogF("Videos reassembled: %zu of %zu movie atoms", videos.size(), run->collector.Pieces().movies.size());
    run->volume = BuildVideoVolume(scan.Device(), videos, run->format);
    run->ready = !videos.empty();
    return produced || run->ready;
  };
  auto publish = setup.plugins.publish;
  setup.plugins.publish = [run, publish](DiskScan& scan) {
    if (publish) publish(scan);
    // The video volume is published at most once, after the earlier publish hook.
    if (run->ready) PublishVideoVolume(run->volume);
    run->ready = false;
  };
  run->collector.Begin();
  return run;
}

}  // namespace solvane
