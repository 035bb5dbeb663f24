// Size rules of video containers: FLV tags, RealMedia chunks, ASF objects,
// MPEG program-stream packs, the Matroska header and the MP4 atom walk.
#include <array>
#include <cstring>

#include "filetypes/carving/sizerules.h"
#include "filetypes/carving/sizes.h"
#include "filetypes/carving/videorule.h"
#include "filetypes/readers/mp4.h"

namespace solvane::carving {

namespace {

// Shared walk words of the chunk walks.
constexpr std::size_t kWalkPhase = 0;     // 0 before the first read
// Counts the units each walk has passed. RealMedia, ASF and MPEG need enough of them before a size
// is trusted, and FLV starts its trailer check only from its third read.
constexpr std::size_t kWalkCount = 1;     // units walked
constexpr std::size_t kWalkExpected = 2;  // FLV: the expected previous-tag size

// Adds a length from the file to an offset; false when the sum would leave
// the sectors any device has.
bool Advance(u64& offset, u64 step) {
  // Written as a subtraction so the sum can never wrap. It needs offset to be at most kLbaLimit *
  // kSectorBytes, which every accepted Advance keeps true.
  if (step > kLbaLimit * kSectorBytes - offset) return false;
  offset += step;
  return true;
}

}  // namespace

// ---- FLV

namespace {
constexpr u64 kFlvReadBytes = 15;
constexpr std::size_t kFlvHeaderSizeOffset = 5;  // BE u32
}  // namespace

// Each FLV tag is an 11-byte header plus its data, followed by a 4-byte previous-tag size. One
// 15-byte read takes that trailer together with the next tag's header. The first entry starts the
// walk at the header-size field, so a 9 there puts the first read at 9.
u32 FlvRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kWalkPhase] == 0) {
    const u32 read = io.Read(0, kFlvReadBytes, h);
    if (read != kCarveCopied) return read;
    if (!h.Equals(0, "FLV")) return kCarveInvalid;
    st.offset = h.BE32(kFlvHeaderSizeOffset);
    st.walk[kWalkPhase] = 1;
    st.walk[kWalkCount] = 0;
  }
  while (true) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, kFlvReadBytes, h);
    if (read != kCarveCopied) return read;
    const u32 previous = h.BE32(0);
    const u8 tagType = h.U8(4);
    const u32 dataBytes = (static_cast<u32>(h.U8(5)) << 16) | (static_cast<u32>(h.U8(6)) << 8) | h.U8(7);
    const u32 count = st.walk[kWalkCount];
    const u32 expected = st.walk[kWalkExpected];
    // A trailer that disagrees with the last tag's data + 11 ends the file before that tag. For
    // example, the first tag sits at 13 with 100 data bytes, so the next read is at 128 and
    // expects 111. A mismatch there gives a size of 128 - 111 = 17.
    if (count >= 2 && previous != expected) return Valid(st, offset - expected);
    if (tagType != 8 && tagType != 9 && tagType != 18) {
      // An unknown tag type after a good trailer ends the file just after that trailer.
      if (count >= 2) return Valid(st, offset + 4);
      return kCarveInvalid;
    }
    st.walk[kWalkExpected] = dataBytes + 11;
    u64 next = offset;
    // The 15 is the 11-byte tag header plus the 4-byte trailer before the next tag.
    if (!Advance(next, u64{dataBytes} + 15)) return kCarveInvalid;
    st.offset = next;
    st.walk[kWalkCount] = count + 1;
  }
}

// ---- RealMedia

u32 RealMediaRule(RuleIo& io) {
  // The walk goes chunk by chunk from st.offset. Each chunk's size counts from its own first byte,
  // so a 24-byte chunk at 0 leads to 24. The walk stops at an unknown tag, a zero size or an
  // overflowing sum, and the file ends where it stopped.
  CarveState& st = io.State();
  while (true) {
    const u64 offset = st.offset;
    ByteView h;
    const u32 read = io.Read(offset, 8, h);
    if (read != kCarveCopied) return read;
    const u32 size = h.BE32(4);
    const bool known = h.Equals(0, ".RMF") || h.Equals(0, "PROP") || h.Equals(0, "CONT") || h.Equals(0, "MDPR") ||
                       h.Equals(0, "DATA") || h.Equals(0, "INDX");
    if (size == 0 || !known) break;
    // The counter stays 0 until a DATA chunk and restarts at 1 on every DATA chunk. The test at
    // the end therefore needs at least one known chunk after the last DATA chunk.
    u32& counter = st.walk[kWalkCount];
    if (h.Equals(0, "DATA")) {
      counter = 1;
    } else if (counter != 0) {
      ++counter;
    }
    u64 next = offset;
    if (!Advance(next, size)) break;
    st.offset = next;
  }
  if (st.walk[kWalkCount] > 1) return Valid(st, st.offset);
  return kCarveInvalid;
}

// ---- ASF

namespace {

constexpr u64 kAsfReadBytes = 512;
constexpr std::size_t kAsfObjectSizeOffset = 16;  // u64

// A GUID text "AABBCCDD-EEFF-GGHH-IIJJ-KKLLMMNNOOPP" in the byte order the
// files store it (the first three groups little-endian).
constexpr u8 HexDigit(char c) { return static_cast<u8>(c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10)); }
// Builds the 16 stored bytes from the text form. The first group is reversed, so "B7DC0791" gives
// 91 07 DC B7. The second and third groups have their two bytes swapped, and the last eight bytes
// keep the text order. HexDigit accepts either letter case.
constexpr std::array<u8, 16> Guid(const char (&t)[37]) {
  std::array<u8, 16> g{};
  auto byteAt = [&](int i) { return static_cast<u8>(HexDigit(t[i]) * 16 + HexDigit(t[i + 1])); };
  constexpr int kFirst[4] = {6, 4, 2, 0};
  for (int i = 0; i < 4; ++i) g[i] = byteAt(kFirst[i]);
  g[4] = byteAt(11);
  g[5] = byteAt(9);
  g[6] = byteAt(16);
  g[7] = byteAt(14);
  g[8] = byteAt(19);
  g[9] = byteAt(21);
  for (int i = 0; i < 6; ++i) g[10 + i] = byteAt(24 + 2 * i);
  return g;
}

constexpr std::array<std::array<u8, 16>, 30> kAsfGuids = {
    Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365"), Guid("75B22636-668E-11CF-A6D9-00AA0062CE6C"),
    Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365"), Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C"),
    Guid("20FB5700-5B55-11CF-A8FD-00805F5C442B"), Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C"),
    Guid("86D15240-311D-11D0-A3A4-00A0C90348F6"), Guid("86D15241-311D-11D0-A3A4-00A0C90348F6"),
    Guid("33000890-E5B1-11CF-89F4-00A0C90349CB"), Guid("D6E229D3-35DA-11D1-9034-00A0C90349BE"),
    Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365"), Guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365"),
    Guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"), Guid("7BF875CE-468D-11D1-8D82-006097C9A2B2"),
    Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850"), Guid("D6E229DC-35DA-11D1-9034-00A0C90349BE"),
    Guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85"), Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA"),
    Guid("14E6A5CB-C672-4332-8399-A96952065B5A"), Guid("26F18B5D-4584-47EC-9F5F-0E651F0452C9"),
    Guid("D9AADE20-7C17-4F9C-BC28-8555DD98E2A2"), Guid("D6E229DF-35DA-11D1-9034-00A0C90349BE"),
    Guid("A08649CF-4775-4670-8A16-6E35357566CD"), Guid("D4FED15B-88D3-454F-81F0-ED5C45999E24"),
    Guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E"), Guid("298AE614-2622-4C17-B935-DAE07EE9289C"),
    Guid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E"), Guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"),
    Guid("F487CD01-A951-11CF-8EE6-00C00C205365"), Guid("9A04F079-9840-4286-AB92-E65BE0885F95"),
};

// The length check keeps memcmp within a short view, such as the few bytes left at the end of the
// data.
bool IsAsfObject(ByteView h) {
  if (!h.Has(0, 16)) return false;
  for (const auto& guid : kAsfGuids) {
    if (std::memcmp(h.data(), guid.data(), 16) == 0) return true;
  }
  return false;
}

}  // namespace

// Each object is a 16-byte GUID that must match one of kAsfGuids, followed by its whole length.
// More than one object must be walked, and the file ends at the first one that fails.
u32 AsfRule(RuleIo& io) {
  CarveState& st = io.State();
  while (true) {
    const u64 offset = st.offset;
    ByteView h;
    const u32 read = io.Read(offset, kAsfReadBytes, h);
    if (read != kCarveCopied) return read;
    // The whole 64-bit object size: a data object past 4 GiB keeps its
    // length.
    const u64 size = h.U64(kAsfObjectSizeOffset);
    if (!IsAsfObject(h) || size == 0) break;
    u64 next = offset;
    if (!Advance(next, size)) break;
    ++st.walk[kWalkCount];
    st.offset = next;
  }
  if (st.walk[kWalkCount] > 1) return Valid(st, st.offset);
  return kCarveInvalid;
}

// ---- MPEG program stream

namespace {
constexpr u64 kMpegReadBytes = 512;
constexpr std::size_t kMpeg2PackHeaderBytes = 14;
constexpr std::size_t kMpeg1PackHeaderBytes = 12;
constexpr std::size_t kPackVersionOffset = 4;
// Fewer units than this mean no size, whether or not an end code was reached.
constexpr u32 kMpegMinUnits = 11;
constexpr u8 kMpegEndCode = 0xB9;

// A start code is 00 00 01 followed by a code byte of at least 0xB0.
bool IsStartCode(ByteView h, std::size_t at) {
  return h.Has(at, 4) && h.U8(at) == 0 && h.U8(at + 1) == 0 && h.U8(at + 2) == 1 && h.U8(at + 3) >= 0xB0;
}

// The length of the pack header at 0: 12 bytes for an MPEG-1 pack (its
// fifth byte begins with the bits 0010), 14 for MPEG-2.
std::size_t PackHeaderBytes(ByteView h) {
  return (h.U8(kPackVersionOffset) & 0xF0) == 0x20 ? kMpeg1PackHeaderBytes : kMpeg2PackHeaderBytes;
}
}  // namespace

// The first entry expects a pack header at 0, then a system header whose 16-bit length sits at
// pack + 4, then a packet. The walk resumes after that packet.
u32 MpegPsRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kWalkPhase] == 0) {
    const u32 read = io.Read(0, kMpegReadBytes, h);
    if (read != kCarveCopied) return read;
    // The system header follows the pack header; its length field is at +4.
    const std::size_t pack = PackHeaderBytes(h);
    const u32 systemBytes = h.BE16(pack + 4);
    // This keeps packet + 6 within the 512 bytes read, so the packet's start code and length field
    // can be read. For example, an MPEG-2 pack (14) with a 12-byte system header puts the packet
    // at 32.
    if (kMpegReadBytes - 6 < u64{systemBytes} + pack + 6) return kCarveInvalid;
    const std::size_t packet = pack + 6 + systemBytes;
    if (!IsStartCode(h, packet)) return kCarveInvalid;
    // The 6 covers the packet's start code and its 2-byte length field.
    st.offset = packet + 6 + h.BE16(packet + 4);
    st.walk[kWalkPhase] = 1;
  }
  while (true) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, kMpegReadBytes, h);
    if (read != kCarveCopied) return read;
    if (!IsStartCode(h, 0)) break;
    const u8 code = h.U8(3);
    // The program end code closes the stream.
    if (code == kMpegEndCode) {
      if (st.walk[kWalkCount] < kMpegMinUnits) return kCarveInvalid;
      return Valid(st, offset + 4);
    }
    std::size_t packet = 0;
    u64 extra = 0;
    // A 0xBA or 0xB3 unit is a header followed by a packet, and both count as one unit. For
    // example, an MPEG-2 pack at 1000 whose packet holds 2028 bytes leads to 1000 + 2028 + 14 + 6
    // = 3048.
    if (code == 0xBA || code == 0xB3) {
      const std::size_t pack = code == 0xBA ? PackHeaderBytes(h) : kMpeg2PackHeaderBytes;
      if (!IsStartCode(h, pack)) break;
      packet = pack;
      extra = pack;
    }
    ++st.walk[kWalkCount];
    st.offset = offset + h.BE16(packet + 4) + extra + 6;
  }
  if (st.walk[kWalkCount] < kMpegMinUnits) return kCarveInvalid;
  // No end code: the stream ends after the last whole unit.
  return Valid(st, st.offset);
}

// ---- Matroska

namespace {

constexpr u64 kMkvReadBytes = 2048;
constexpr u32 kSegmentId = 0x18538067;

// One EBML number at p: its length in bytes (0 when it cannot be read) and
// its value (sizes lose the length marker, ids keep it).
struct Ebml {
  u32 length = 0;
  u64 value = 0;
  bool unknown = false;  // a size of all ones: "unknown"
};

// The byte count is one more than the leading zero bits of the first byte, so 0x1A gives 4 and
// 0x42 gives 2. A first byte of 0 is refused before the loop, which would otherwise never stop.
Ebml ReadEbml(ByteView h, std::size_t p, bool isId) {
  Ebml e;
  const u8 first = h.U8(p);
  if (first == 0 || !h.Has(p, 1)) return e;
  u32 length = 1;
  while ((first & (0x80 >> (length - 1))) == 0) ++length;
  if (length != 1 && length != 2 && length != 4 && length != 8) return e;
  if (!h.Has(p, length)) return e;
  u64 value = 0;
  for (u32 i = 0; i < length; ++i) value = (value << 8) | h.U8(p + i);
  if (!isId) {
    // For sizes, the marker bit is masked off, so 0x42 0x86 gives 0x0286 = 646. A single 0xFF
    // leaves 0x7F, which marks the size as unknown.
    const u64 marker = u64{1} << (7 * length);
    value &= marker - 1;
    e.unknown = value == marker - 1;
  }
  e.length = length;
  e.value = value;
  return e;
}

}  // namespace

u32 MatroskaRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, kMkvReadBytes, h);
  if (read != kCarveCopied) return read;
  // These are the four magic bytes 1A 45 DF A3, read little-endian.
  if (h.U32(0) != 0xA3DF451A) return kCarveInvalid;
  const Ebml header = ReadEbml(h, 4, false);
  if (header.length == 0 || header.unknown) return kCarveInvalid;
  if (header.value > kMkvReadBytes) return kCarveInvalid;
  // d is the end of the EBML header element. It may be at most 2016, so the segment id and an
  // 8-byte size at d + 4 lie within the read.
  const u64 d = 4 + header.length + header.value;
  if (d > kMkvReadBytes - 32) return kCarveInvalid;
  const Ebml id = ReadEbml(h, static_cast<std::size_t>(d), true);
  if (id.length != 4 || id.value != kSegmentId) return kCarveInvalid;
  const Ebml segment = ReadEbml(h, static_cast<std::size_t>(d + 4), false);
  if (segment.length == 0) return kCarveInvalid;
  // A segment of unknown size (a recording that was never closed) has no
  // length to give: the file keeps no size.
  if (segment.unknown) return kCarveNoRule;
  // For example, a header size byte of 0xA3 (35) gives d = 40. An 8-byte segment size then makes
  // headerBytes 52, and the file size is 52 plus the segment value.
  const u64 headerBytes = d + 4 + segment.length;
  // Checked as a subtraction, as in Advance, so the sum cannot wrap.
  if (segment.value > kLbaLimit * kSectorBytes - headerBytes) return kCarveInvalid;
  return Valid(io.State(), headerBytes + segment.value);
}

// ---- MP4 family

namespace {
// Walk words that keep the MP4 atom counters across calls, together with st.offset.
constexpr std::size_t kMp4MovieAtoms = 0;
constexpr std::size_t kMp4DataAtoms = 1;
constexpr std::size_t kMp4Atoms = 2;
}  // namespace

// Loads the parked walk into Mp4WalkState, runs one step over the bytes at hand, and stores the
// walk back before acting on the result. The next call therefore resumes where this one stopped.
u32 Mp4Rule(RuleIo& io) {
  CarveState& st = io.State();
  Mp4WalkState walk;
  walk.offset = st.offset;
  walk.movieAtoms = st.walk[kMp4MovieAtoms];
  walk.dataAtoms = st.walk[kMp4DataAtoms];
  walk.atoms = st.walk[kMp4Atoms];
  const SizeResult r = Mp4SizeStep(walk, io.FileBytes());
  st.offset = walk.offset;
  st.walk[kMp4MovieAtoms] = walk.movieAtoms;
  st.walk[kMp4DataAtoms] = walk.dataAtoms;
  st.walk[kMp4Atoms] = walk.atoms;
  switch (r.status) {
    // The reader also chooses the file's type.
    case SizeStatus::kValid: st.type = r.type; return Valid(st, r.size);
    case SizeStatus::kNeedMore: {
      const u32 result = io.Want(r.needOffset, r.needLength);
      // Set again after io.Want, so whatever Want does with the state, the resumed walk starts at
      // this step's offset.
      st.offset = walk.offset;
      return result;
    }
    case SizeStatus::kInvalid: return kCarveInvalid;
  }
  return kCarveInvalid;
}

}  // namespace solvane::carving

namespace solvane {

// Sizes a single atom whose offset, within the first sector, is held in a walk word. The atom's
// own 32-bit length must lie between 8 and kMaxMovieAtomBytes. The whole atom must then parse
// through MovieAtomSizeRule.
u32 MoviePieceRule(CarveState& state, ByteView data, u64 dataFirstLba, MovieSummary* summary) {
  const u64 at = state.walk[kMovieAtomOffsetWord];
  if (at >= kSectorBytes) return kCarveInvalid;
  ByteView head;
  u32 read = CarveBytes(state, data, dataFirstLba, at, 4, head);
  if (read != kCarveCopied) return read;
  const u32 size = head.BE32(0);
  if (size < 8 || size > kMaxMovieAtomBytes) return kCarveInvalid;
  ByteView atom;
  read = CarveBytes(state, data, dataFirstLba, at, size, atom);
  if (read != kCarveCopied) return read;
  const SizeResult parsed = MovieAtomSizeRule(ByteView(atom.data(), atom.size()), summary);
  if (parsed.status != SizeStatus::kValid) return kCarveInvalid;
  state.type = readertype::kMoviePiece;
  // The size is the atom's length alone, not the walk word's offset plus that length.
  state.size = size;
  return kCarveValid;
}

}  // namespace solvane
