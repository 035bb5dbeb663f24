/*
 * Checks whether a stretch of a carved file's bytes lies in the sector data at hand, and runs the
 * per-type size rules over that data. CarveBytes turns a file offset and length into the sectors
 * they span from state.start. It then views them in data, asks for the missing sectors through
 * needStart..needEnd, or rejects them; GetCarveData and every RuleIo read go through it. RuleIo
 * cuts reads at its end sector, so a rule reaching past the scanned range gets short or empty
 * reads instead of waiting.
 */
#include "filetypes/carving/sizes.h"

#include <algorithm>
#include <cstring>

#include "filetypes/carving/sizerules.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"

namespace solvane {

// Offset and length are stored in the state before any test, so GetCarveData can retry a
// kCarveNeedMore answer with the same values; a length above kMaxCarveReadBytes is stored as 0,
// which GetCarveData rejects.
u32 CarveBytes(CarveState& state, ByteView data, u64 dataFirstLba, u64 offset, u64 length, ByteView& out) {
  out = ByteView();
  state.offset = offset;
  state.length = length > kMaxCarveReadBytes ? 0 : static_cast<u32>(length);
  if (length == 0 || length > kMaxCarveReadBytes) return kCarveInvalid;
  // No file reaches past the last sector number; this also keeps the sums
  // below from wrapping.
  if (state.start >= kLbaLimit || offset >= kLbaLimit * kSectorBytes) return kCarveInvalid;
  // first and last are the sectors holding the first and last wanted byte; if kSectorBytes were
  // 512, start 100, offset 1000 and length 100 would give first 101 and last 102.
  const u64 first = state.start + offset / kSectorBytes;
  const u64 last = state.start + (offset + length - 1) / kSectorBytes;
  if (last >= kLbaLimit) return kCarveInvalid;
  const u64 dataEnd = dataFirstLba + data.size() / kSectorBytes;  // the sector after the data
  // A range that ends before the data can never be served from it, so it is rejected rather than
  // waited for.
  if (last < dataFirstLba) return kCarveInvalid;
  if (first >= dataEnd && first - dataEnd >= kMaxCarveAheadSectors) return kCarveInvalid;
  // If any part lies outside the data, the whole span first..last is asked for; needEnd is one
  // past the last sector.
  if (first < dataFirstLba || last >= dataEnd) {
    state.needStart = first;
    state.needEnd = last + 1;
    return kCarveNeedMore;
  }
  // In the example above with dataFirstLba 100, the view starts 1 * 512 + 1000 % 512 = 1000 bytes
  // into data.
  out = data.Sub(static_cast<std::size_t>((first - dataFirstLba) * kSectorBytes + offset % kSectorBytes),
                 static_cast<std::size_t>(length));
  // The view carries the file offset it starts at as its base offset.
  out = ByteView(out.data(), out.size(), offset);
  return kCarveCopied;
}

// Copies only when the bytes are at hand, and the destination must hold all of them.
u32 GetCarveData(CarveState& state, ByteView data, u64 dataFirstLba, std::span<u8> destination) {
  if (destination.empty() || state.length == 0 || state.length > destination.size()) return kCarveInvalid;
  ByteView bytes;
  const u32 result = CarveBytes(state, data, dataFirstLba, state.offset, state.length, bytes);
  if (result == kCarveCopied) std::memcpy(destination.data(), bytes.data(), bytes.size());
  return result;
}

namespace carving {

// All bits set means no bound, because the end sector or the file start lies at or past kLbaLimit;
// otherwise it is the bytes from offset up to endLba_, or 0 once offset reaches it.
u64 RuleIo::BytesLeft(u64 offset) const {
  if (endLba_ >= kLbaLimit || state_.start >= kLbaLimit) return ~u64{0};
  if (state_.start >= endLba_) return 0;
  const u64 fileBytes = (endLba_ - state_.start) * kSectorBytes;
  return offset >= fileBytes ? 0 : fileBytes - offset;
}

u32 RuleIo::Read(u64 offset, u64 length, ByteView& out) {
  const u64 left = BytesLeft(offset);
  if (length > left) {
    if (left == 0) {
      // Nothing of the file exists there: an empty read, not a wait.
      state_.offset = offset;
      state_.length = 0;
      out = ByteView(data_.data(), 0, offset);
      return kCarveCopied;
    }
    length = left;
  }
  return CarveBytes(state_, data_, dataFirstLba_, offset, length, out);
}

// When the file starts inside the data, the view begins at file offset 0. When the file started
// earlier, the view begins at the data's first sector, and its base offset says how far into the
// file that is. For example, start 10 and dataFirstLba 12 give two sectors' worth of bytes.
ByteView RuleIo::FileBytes() const {
  u64 dataEnd = dataFirstLba_ + DataSectors();
  // The end is clamped to endLba_ but never below dataFirstLba, so the lengths below cannot go
  // negative.
  if (dataEnd > endLba_) dataEnd = std::max(endLba_, dataFirstLba_);
  if (state_.start >= dataEnd) return ByteView();
  if (state_.start >= dataFirstLba_) {
    const ByteView v = data_.Sub(static_cast<std::size_t>((state_.start - dataFirstLba_) * kSectorBytes),
                                 static_cast<std::size_t>((dataEnd - state_.start) * kSectorBytes));
    return ByteView(v.data(), v.size(), 0);
  }
  const ByteView v = data_.Sub(0, static_cast<std::size_t>((dataEnd - dataFirstLba_) * kSectorBytes));
  return ByteView(v.data(), v.size(), (dataFirstLba_ - state_.start) * kSectorBytes);
}

ByteView RuleIo::FileFromStart() const {
  const ByteView v = FileBytes();
  return v.baseOffset() == 0 ? v : ByteView();
}

// This asks for bytes without handing them out. It answers kCarveNeedMore, with needStart/needEnd
// set, only when sectors must still arrive, and kCarveInvalid for every other outcome, including
// bytes already at hand.
u32 RuleIo::Want(u64 offset, u64 length) {
  if (Clipped(offset, length)) {
    // Part of what the reader wants lies past the end of the data: what there
    // is must do. Only bytes before the end that are not at hand yet are
    // worth waiting for.
    length = BytesLeft(offset);
    if (length == 0) return kCarveInvalid;
  }
  ByteView unused;
  const u32 result = CarveBytes(state_, data_, dataFirstLba_, offset, length, unused);
  return result == kCarveCopied ? kCarveInvalid : result;
}

}  // namespace carving

u32 DetermineFileSize(CarveState& state, ByteView data, u64 dataFirstLba, CarveContext& context) {
  using namespace carving;
  RuleIo io(state, data, dataFirstLba, context.dataEndLba);
  u32 result = kCarveNoRule;
  switch (state.type) {
    case ftype::kDoc: result = CompoundRule(io, context); break;
    case ftype::kDocx:
    case ftype::kXlsx:
    case ftype::kZip:
    case ftype::kPptx:
    case ftype::kCdr: result = ZipRule(io, context); break;
    case ftype::kChm: result = ChmRule(io); break;
    case ftype::kHlp: result = HlpRule(io); break;
    case ftype::kJpg: result = JpegRule(io); break;
    case ftype::kBmp: result = BmpRule(io); break;
    case ftype::kTif: result = TiffRule(io); break;
    case ftype::kMp3: result = Mp3Rule(io, context); break;
    case ftype::kRar: result = RarRule(io); break;
    case ftype::kFlv: result = FlvRule(io); break;
    case ftype::kRmvb: result = RealMediaRule(io); break;
    case ftype::kMov:
    case ftype::k3gp:
    case ftype::kM4a:
    case ftype::kM4v:
    case ftype::kMp4: result = Mp4Rule(io); break;
    case ftype::kDwg: result = DwgRule(io); break;
    case ftype::kMpg: result = MpegPsRule(io); break;
    case ftype::kMkv: result = MatroskaRule(io); break;
    case ftype::kWmv: result = AsfRule(io); break;
    case kRiffUnknownType: result = RiffRule(io); break;
    case ftype::kEps: result = EpsRule(io); break;
    // Formats that mark their own end.
    case ftype::kPng: result = PngRule(io); break;
    case ftype::kGif: result = GifRule(io); break;
    case ftype::kPsd: result = PsdRule(io); break;
    case ftype::kOgg: result = OggRule(io); break;
    case ftype::kMid: result = MidiRule(io); break;
    case ftype::k7z: result = SevenZipRule(io); break;
    case ftype::kCab: result = CabRule(io); break;
    case ftype::kTar: result = TarRule(io); break;
    case kKindFat32Table: result = Fat32TableRule(io); break;
    case kKindExfatDirEntry: result = ExfatDirRule(io, context); break;
    default:
      // Types in the video-piece range go to the hook with the raw state and data rather than
      // through RuleIo; without the hook they keep kCarveNoRule.
      if (state.type >= kFirstVideoPieceType && state.type <= kLastVideoPieceType && context.hooks.videoPieceRule) {
        result = context.hooks.videoPieceRule(state, data, dataFirstLba);
      }
      break;
  }
  if (result == kCarveCopied) result = kCarveInvalid;  // never a final answer
  if (result == kCarveNoRule) state.size = 0;
  state.result = result;
  return result;
}

}  // namespace solvane
