// Size rules of sound files: MP3 (tag and frame walk, with the artist and
// title for the name) and RIFF containers (WAV, AVI, ANI, CDR).
#include <string>

#include "base/text.h"
#include "filetypes/carving/sizerules.h"
#include "filetypes/readers/readresult.h"
#include "filetypes/typeids.h"

namespace solvane::carving {

namespace {

constexpr u64 kMp3ReadBytes = 65536;
constexpr u32 kId3HeaderBytes = 10;
constexpr std::size_t kId3VersionOffset = 3;
constexpr std::size_t kId3SizeOffset = 6;  // four synch-safe bytes
constexpr u32 kId3MaxTagBytes = 10485760;  // 10 MiB
constexpr u32 kId3FrameHeaderBytes = 10;
constexpr u32 kId3FrameWalkMargin = 1034;
constexpr u32 kMinFrames = 11;  // more than 10 units
constexpr std::size_t kApeTagSizeOffset = 12;
constexpr u32 kLaterApeTagStep = 32;
constexpr u32 kId1TagBytes = 128;

// MP3 walk words.
constexpr std::size_t kMp3Phase = 0;    // 0 before the tag, 1 walking frames
constexpr std::size_t kMp3Count = 1;    // units walked
constexpr std::size_t kMp3ApeSeen = 2;  // an APE tag was met

// Bitrates in kbit/s: [MPEG-1 or not][layer 1..3][index].
constexpr u16 kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
constexpr u32 kSampleRates[4][3] = {
    {11025, 12000, 8000},   // MPEG 2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG 2
    {44100, 48000, 32000},  // MPEG 1
};

// An ID3 text frame's content: encoding byte, then the text.
std::u16string Id3Text(ByteView content) {
  const u8 encoding = content.U8(0);
  const ByteView text = content.Sub(1);
  std::u16string out;
  switch (encoding) {
    case 0: out = ToUtf16(NarrowToUtf8(text)); break;
    case 1: {
      if (text.U16(0) != 0xFEFF) return {};
      out = Utf16FromLe(text.Sub(2), (text.size() - 2) / 2);
      break;
    }
    case 3: out = ToUtf16(std::string(reinterpret_cast<const char*>(text.data()), text.size())); break;
    default: return {};
  }
  const std::size_t zero = out.find(u'\0');
  if (zero != std::u16string::npos) out.resize(zero);
  return out;
}

}  // namespace

u32 MpegAudioFrameBytes(u32 h) {
  if ((h & 0xFF) != 0xFF) return 0;
  const u32 b1 = (h >> 8) & 0xFF;
  const u32 b2 = (h >> 16) & 0xFF;
  if ((b1 & 0xE0) != 0xE0) return 0;
  const u32 version = (b1 >> 3) & 3;    // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
  const u32 layerBits = (b1 >> 1) & 3;  // 1 layer III, 2 layer II, 3 layer I
  const u32 rateIndex = (b2 >> 4) & 0xF;
  const u32 sampleIndex = (b2 >> 2) & 3;
  const u32 padding = (b2 >> 1) & 1;
  if (version == 1 || layerBits == 0 || sampleIndex == 3 || rateIndex == 0) return 0;
  const u32 layer = 4 - layerBits;  // 1..3
  const u32 kbps = kBitrates[version == 3 ? 0 : 1][layer - 1][rateIndex];
  const u32 rate = kSampleRates[version][sampleIndex];
  if (kbps == 0 || rate == 0) return 0;
  const u32 bps = kbps * 1000;
  if (layer == 1) return (12 * bps / rate + padding) * 4;
  if (layer == 3 && version != 3) return 72 * bps / rate + padding;
  return 144 * bps / rate + padding;
}

u32 Mp3Rule(RuleIo& io, CarveContext& context) {
  CarveState& st = io.State();
  if (st.walk[kMp3Phase] == 0) {
    ByteView h;
    const u32 read = io.Read(0, kMp3ReadBytes, h);
    if (read != kCarveCopied) return read;
    const u8 version = h.U8(kId3VersionOffset);
    if (!h.Equals(0, "ID3") || version < 2 || version > 4) return kCarveInvalid;
    u32 tagBytes = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const u8 b = h.U8(kId3SizeOffset + i);
      if (b >= 0x80) return kCarveInvalid;
      tagBytes = (tagBytes << 7) | b;
    }
    if (tagBytes > kId3MaxTagBytes) return kCarveInvalid;
    // The artist and the title for the name.
    std::u16string artist;
    std::u16string title;
    for (u64 q = 0; q < tagBytes && q + kId3FrameWalkMargin <= kMp3ReadBytes;) {
      const ByteView frame = h.Sub(kId3HeaderBytes + q);
      const u32 size = frame.BE32(4);
      if (size == 0) break;
      if (size >= 2 && size <= 259) {
        const ByteView content = frame.Sub(kId3FrameHeaderBytes, size);
        if (frame.Equals(0, "TPE1")) artist = Id3Text(content);
        if (frame.Equals(0, "TIT2")) title = Id3Text(content);
      }
      q += kId3FrameHeaderBytes + static_cast<u64>(size);
    }
    if (!artist.empty() || !title.empty()) {
      if (auto details = MakeDocDetails(artist, u"", title, u"")) st.details = context.details.Add(*details);
    }
    st.walk[kMp3Phase] = 1;
    st.offset = u64{tagBytes} + kId3HeaderBytes;
    st.walk[kMp3Count] = 0;
  }
  while (true) {
    const u64 offset = st.offset;
    ByteView unit;
    const u32 read = io.Read(offset, kMp3ReadBytes, unit);
    if (read != kCarveCopied) return read;
    u64 step = 0;
    if (unit.Equals(0, "APETAGEX")) {
      step = st.walk[kMp3ApeSeen] == 0 ? unit.U32(kApeTagSizeOffset) : kLaterApeTagStep;
      st.walk[kMp3ApeSeen] = 1;
    } else if (unit.Equals(0, "TAG")) {
      step = kId1TagBytes;
    } else {
      step = MpegAudioFrameBytes(unit.U32(0));
    }
    // A zero step would never move on.
    if (step == 0) break;
    ++st.walk[kMp3Count];
    st.offset = offset + step;
  }
  if (st.walk[kMp3Count] >= kMinFrames) return Valid(st, st.offset);
  return kCarveInvalid;
}

namespace {
constexpr std::size_t kRiffSizeOffset = 4;  // u32, leaves out the 8-byte header
constexpr std::size_t kRiffFormOffset = 8;
constexpr std::size_t kRiffFirstChunkOffset = 12;
constexpr u64 kRiffHeaderBytes = 8;
constexpr u32 kRiffUnknownLength = 0xFFFFFFFF;  // written by programs that could not seek back
constexpr std::size_t kRiffPhase = 0;           // 0 first header, 1 looking for an AVIX extension
}  // namespace

// The RIFF length field gives the file's exact length. An AVI past 1 GiB
// goes on in further RIFF chunks of form "AVIX", which belong to the file.
u32 RiffRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kRiffPhase] == 0) {
    const u32 read = io.Read(0, 32, h);
    if (read != kCarveCopied) return read;
    if (h.Equals(kRiffFormOffset, "WAVE") && h.Equals(kRiffFirstChunkOffset, "fmt ")) {
      st.type = ftype::kWav;
    } else if (h.Equals(kRiffFormOffset, "AVI ") && h.Equals(kRiffFirstChunkOffset, "LIST")) {
      st.type = ftype::kAvi;
    } else if (h.Equals(kRiffFormOffset, "ACON")) {
      st.type = ftype::kAni;
    } else if (h.Equals(kRiffFormOffset, "CDR")) {
      st.type = ftype::kCdr;
    }
    const u32 field = h.U32(kRiffSizeOffset);
    // No length was written: the file's end is not known from it.
    if (field == kRiffUnknownLength || field < 4) return kCarveNoRule;
    // In 64 bits: a field near 4 GiB must not wrap.
    st.offset = u64{field} + kRiffHeaderBytes;
    if (st.type != ftype::kAvi) return Valid(st, st.offset);
    st.walk[kRiffPhase] = 1;
  }
  while (true) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, 12, h);
    if (read != kCarveCopied) return read;
    if (!h.Equals(0, "RIFF") || !h.Equals(kRiffFormOffset, "AVIX")) return Valid(st, offset);
    const u32 field = h.U32(kRiffSizeOffset);
    if (field == kRiffUnknownLength || field < 4) return Valid(st, offset);
    st.offset = offset + kRiffHeaderBytes + field;
  }
}

// ---- Ogg: pages to the one that ends the last open logical stream.

namespace {
constexpr u64 kOggPageHeaderBytes = 27;
constexpr std::size_t kOggFlagsOffset = 5;
constexpr std::size_t kOggSegmentsOffset = 26;
constexpr u8 kOggFirstPage = 0x02;
constexpr u8 kOggLastPage = 0x04;
constexpr std::size_t kOggOpenStreams = 0;  // streams begun and not yet ended
constexpr std::size_t kOggPages = 1;
}  // namespace

u32 OggRule(RuleIo& io) {
  CarveState& st = io.State();
  while (true) {
    const u64 offset = st.offset;
    ByteView h;
    const u32 read = io.Read(offset, kOggPageHeaderBytes + 255, h);
    if (read != kCarveCopied) return read;
    const u32 pages = st.walk[kOggPages];
    if (!h.Equals(0, "OggS") || h.U8(4) != 0 || !h.Has(0, kOggPageHeaderBytes)) {
      // The pages stop without a last page: they end the file all the same.
      return pages >= 2 ? Valid(st, offset) : kCarveInvalid;
    }
    const u8 flags = h.U8(kOggFlagsOffset);
    const u32 segments = h.U8(kOggSegmentsOffset);
    if (!h.Has(kOggPageHeaderBytes, segments)) return kCarveInvalid;
    u64 body = 0;
    for (u32 i = 0; i < segments; ++i) body += h.U8(kOggPageHeaderBytes + i);
    const u64 next = offset + kOggPageHeaderBytes + segments + body;
    u32& open = st.walk[kOggOpenStreams];
    if ((flags & kOggFirstPage) != 0) ++open;
    st.walk[kOggPages] = pages + 1;
    if ((flags & kOggLastPage) != 0 && open > 0 && --open == 0) return Valid(st, next);
    st.offset = next;
  }
}

// ---- MIDI: the header chunk and as many track chunks as it names.

namespace {
constexpr std::size_t kMidiTracksOffset = 10;  // BE u16 in the header chunk
constexpr std::size_t kMidiTracksLeft = 0;
constexpr std::size_t kMidiPhase = 1;
}  // namespace

u32 MidiRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kMidiPhase] == 0) {
    const u32 read = io.Read(0, 14, h);
    if (read != kCarveCopied) return read;
    if (h.size() < 14 || !h.Equals(0, "MThd") || h.BE32(4) < 6) return kCarveInvalid;
    st.walk[kMidiTracksLeft] = h.BE16(kMidiTracksOffset);
    st.walk[kMidiPhase] = 1;
    st.offset = 8 + u64{h.BE32(4)};
    if (st.walk[kMidiTracksLeft] == 0) return kCarveInvalid;
  }
  while (true) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, 8, h);
    if (read != kCarveCopied) return read;
    if (h.size() < 8 || !h.Equals(0, "MTrk")) return kCarveInvalid;
    const u64 next = offset + 8 + h.BE32(4);
    if (--st.walk[kMidiTracksLeft] == 0) return Valid(st, next);
    st.offset = next;
  }
}

}  // namespace solvane::carving
