// Size rules of pictures and drawings: JPEG, BMP, EPS, DWG and the TIFF
// family.
#include <algorithm>
#include <array>
#include <cstring>

#include "filetypes/carving/sizerules.h"
#include "filetypes/readers/tiff.h"

namespace solvane::carving {

namespace {

// JPEG walk words.
constexpr std::size_t kJpegFlags = 0;    // bit 0 entered, bit 1 scan position known
constexpr std::size_t kJpegScanPos = 1;  // u64 in words 1..2
constexpr std::size_t kJpegLength = 3;   // u64 in words 3..4: the bytes read from the file start
constexpr u32 kJpegEntered = 0x1;
constexpr u32 kJpegScanKnown = 0x2;
constexpr u64 kJpegGrowBytes = 8388608;
constexpr u64 kJpegLaterEntryLimit = 268435456;  // 256 MiB
constexpr u64 kJpegLengthLimit = 536870912;      // 512 MiB
constexpr u64 kJpegOverrunLimit = 1048576;
constexpr u8 kMarkerSos = 0xDA;
constexpr u8 kMarkerSoi = 0xD8;
constexpr u8 kMarkerEoi = 0xD9;

enum class MarkerWalk { kScanFound, kInvalid, kNeedMore };

// Walks the markers of buf from 0; sets scanPos at a start-of-scan marker.
MarkerWalk WalkJpegMarkers(ByteView buf, u64& scanPos) {
  const u64 n = buf.size();
  u64 p = 0;
  while (true) {
    if (p >= n) break;  // ran past the end
    if (buf.U8(p) != 0xFF) break;
    while (p < n && buf.U8(p) == 0xFF) ++p;
    if (p >= n) break;
    const u8 marker = buf.U8(p);
    if (marker == kMarkerSos) {
      scanPos = p;
      return MarkerWalk::kScanFound;
    }
    if (marker == kMarkerSoi) {
      p += 1;
      continue;
    }
    if (n - p - 1 < 2) {
      p = n;  // the length lies past the end
      break;
    }
    const u16 length = buf.BE16(p + 1);
    if (length == 0) break;
    p += 1 + static_cast<u64>(length);
  }
  if (p + 2 < n) return MarkerWalk::kInvalid;
  if (p < n + kJpegOverrunLimit) return MarkerWalk::kNeedMore;
  return MarkerWalk::kInvalid;
}

}  // namespace

u32 JpegRule(RuleIo& io) {
  CarveState& st = io.State();
  u64 length = 0;
  if ((st.walk[kJpegFlags] & kJpegEntered) == 0) {
    st.walk[kJpegFlags] |= kJpegEntered;
    const u64 dataEnd = io.DataFirstLba() + io.DataSectors();
    if (st.start >= dataEnd || st.start < io.DataFirstLba()) return kCarveInvalid;
    length = (dataEnd - st.start) * kSectorBytes;
  } else {
    length = st.Walk64(kJpegLength);
    if (length > kJpegLaterEntryLimit) return kCarveInvalid;
  }
  while (true) {
    st.SetWalk64(kJpegLength, length);
    ByteView buf;
    const u32 read = io.Read(0, length, buf);
    if (read != kCarveCopied) return read;
    // Fewer bytes than asked for: the data ends for good within them.
    const bool atEnd = buf.size() < length;
    if ((st.walk[kJpegFlags] & kJpegScanKnown) == 0) {
      u64 scanPos = 0;
      const MarkerWalk walk = WalkJpegMarkers(buf, scanPos);
      if (walk == MarkerWalk::kInvalid || (walk == MarkerWalk::kNeedMore && atEnd)) return kCarveInvalid;
      if (walk == MarkerWalk::kScanFound) {
        st.walk[kJpegFlags] |= kJpegScanKnown;
        st.SetWalk64(kJpegScanPos, scanPos);
      }
    }
    if ((st.walk[kJpegFlags] & kJpegScanKnown) != 0) {
      const u64 from = st.Walk64(kJpegScanPos);
      const u8* begin = buf.data();
      for (u64 p = from; p + 1 < buf.size();) {
        const void* hit = std::memchr(begin + p, 0xFF, buf.size() - 1 - p);
        if (hit == nullptr) break;
        const u64 at = static_cast<u64>(static_cast<const u8*>(hit) - begin);
        if (buf.U8(at + 1) == kMarkerEoi) return Valid(st, at + 2);
        p = at + 1;
      }
      if (atEnd) return kCarveInvalid;
      st.SetWalk64(kJpegScanPos, buf.size() - 1);
    }
    length += kJpegGrowBytes;
    // Never reached in practice: a read above 48 MiB is invalid first.
    if (length > kJpegLengthLimit) return kCarveInvalid;
  }
}

namespace {
constexpr std::size_t kBmpFileSizeOffset = 2;     // u32
constexpr std::size_t kBmpReserved1Offset = 6;    // u16
constexpr std::size_t kBmpReserved2Offset = 8;    // u16
constexpr std::size_t kBmpHeaderSizeOffset = 14;  // u32
}  // namespace

u32 BmpRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, 256, h);
  if (read != kCarveCopied) return read;
  const u32 headerSize = h.U32(kBmpHeaderSizeOffset);
  if (h.U16(kBmpReserved1Offset) != 0 || h.U16(kBmpReserved2Offset) != 0 || (headerSize != 40 && headerSize != 124)) {
    return kCarveInvalid;
  }
  return Valid(io.State(), h.U32(kBmpFileSizeOffset));
}

namespace {
constexpr std::size_t kEpsPsOffset = 4;
constexpr std::size_t kEpsPsLength = 8;
constexpr std::size_t kEpsWmfOffset = 12;
constexpr std::size_t kEpsWmfLength = 16;
constexpr std::size_t kEpsTiffOffset = 20;
constexpr std::size_t kEpsTiffLength = 24;
constexpr std::size_t kEpsChecksumOffset = 28;
}  // namespace

u32 EpsRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, 512, h);
  if (read != kCarveCopied) return read;
  const u32 tail = h.U32(kEpsChecksumOffset);
  // Sums of 32-bit fields, in 64 bits.
  if (tail == 0x2125FFFF || tail == 0x0000FFFF) {
    return Valid(io.State(),
                 u64{h.U32(kEpsWmfOffset)} + h.U32(kEpsWmfLength) + h.U32(kEpsTiffOffset) + h.U32(kEpsTiffLength));
  }
  if (tail == 0x4949FFFF) return Valid(io.State(), u64{h.U32(kEpsPsOffset)} + h.U32(kEpsPsLength));
  return kCarveInvalid;
}

namespace {
constexpr u64 kDwgReadBytes = 65536;
constexpr std::size_t kDwgImageAddressOffset = 13;  // u32
constexpr std::size_t kDwgRecordCountOffset = 21;   // u32
constexpr std::size_t kDwgRecordsOffset = 25;
constexpr std::size_t kDwgRecordBytes = 9;  // number u8, address u32, size u32
constexpr u32 kDwgMaxRecords = 100;
constexpr std::array<u8, 16> kDwgImageSentinel = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                                  0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
}  // namespace

u32 DwgRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, kDwgReadBytes, h);
  if (read != kCarveCopied) return read;
  CarveState& st = io.State();
  const bool sized = h.Equals(0, std::string_view("AC1015\0\0", 8)) || h.Equals(0, std::string_view("AC1014\0\0", 8)) ||
                     h.Equals(0, std::string_view("AC1013\0\0", 8)) || h.Equals(0, std::string_view("AC1012\0\0", 8));
  if (!sized) return Valid(st, 0);
  const u32 image = h.U32(kDwgImageAddressOffset);
  const u32 count = h.U32(kDwgRecordCountOffset);
  if (image == 0 || image > kDwgReadBytes - 16 || count < 1 || count > kDwgMaxRecords || !h.Has(image, 16) ||
      std::memcmp(h.data() + image, kDwgImageSentinel.data(), 16) != 0) {
    return Valid(st, 0);
  }
  u32 largest = 0;
  u32 sizeOfLargest = 0;
  bool any = false;
  for (u32 i = 0; i < count; ++i) {
    const std::size_t at = kDwgRecordsOffset + static_cast<std::size_t>(i) * kDwgRecordBytes;
    const u32 address = h.U32(at + 1);
    if (!any || address > largest) {
      largest = address;
      sizeOfLargest = h.U32(at + 5);
      any = true;
    }
  }
  return Valid(st, u64{largest} + sizeOfLargest);
}

u32 TiffRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView file = io.FileFromStart();
  if (file.empty()) return io.Want(0, kTiffReadBytes);
  file = file.Sub(0, kTiffReadBytes);
  const SizeResult r = TiffSizeRule(file);
  switch (r.status) {
    case SizeStatus::kValid: st.type = r.type; return Valid(st, r.size);
    case SizeStatus::kNeedMore: return io.Want(r.needOffset, r.needLength);
    case SizeStatus::kInvalid: return kCarveInvalid;
  }
  return kCarveInvalid;
}

}  // namespace solvane::carving

namespace solvane::carving {

// ---- PNG: chunks from offset 8 to the IEND chunk.

namespace {
constexpr std::size_t kPngPhase = 0;  // 0 before the signature was checked
constexpr u64 kPngSignatureBytes = 8;
constexpr u64 kPngChunkOverhead = 12;  // length, type, CRC
constexpr u32 kPngMaxChunkBytes = 0x7FFFFFFF;

bool IsChunkLetter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

u32 PngRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kPngPhase] == 0) {
    const u32 read = io.Read(0, kPngSignatureBytes, h);
    if (read != kCarveCopied) return read;
    if (!h.Equals(0, std::string_view("\x89PNG\r\n\x1A\n", 8))) return kCarveInvalid;
    st.walk[kPngPhase] = 1;
    st.offset = kPngSignatureBytes;
  }
  while (true) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, 8, h);
    if (read != kCarveCopied) return read;
    // The data ends before the IEND chunk: no end the format gives.
    if (h.size() < 8) return kCarveInvalid;
    const u32 length = h.BE32(0);
    if (length > kPngMaxChunkBytes) return kCarveInvalid;
    for (std::size_t i = 4; i < 8; ++i) {
      if (!IsChunkLetter(h.U8(i))) return kCarveInvalid;
    }
    const u64 next = offset + kPngChunkOverhead + length;
    if (h.Equals(4, "IEND")) return Valid(st, next);
    st.offset = next;
  }
}

// ---- GIF: the blocks after the screen descriptor, to the trailer byte.

namespace {
constexpr std::size_t kGifPhase = 0;  // 0 header, 1 at a block, 2 in a chain of sub-blocks
constexpr u64 kGifReadBytes = 65536;
constexpr u64 kGifScreenEnd = 13;  // signature 6, logical screen descriptor 7
constexpr u64 kGifImageDescriptorBytes = 10;
constexpr u8 kGifExtension = 0x21;
constexpr u8 kGifImage = 0x2C;
constexpr u8 kGifTrailer = 0x3B;

u64 ColorTableBytes(u8 flags) { return (flags & 0x80) != 0 ? u64{3} << ((flags & 7) + 1) : 0; }
}  // namespace

u32 GifRule(RuleIo& io) {
  CarveState& st = io.State();
  while (true) {
    const u64 base = st.offset;
    ByteView v;
    const u32 read = io.Read(base, kGifReadBytes, v);
    if (read != kCarveCopied) return read;
    const u64 n = v.size();
    u32 phase = st.walk[kGifPhase];
    u64 p = 0;
    if (phase == 0) {
      if (!(v.Equals(0, "GIF87a") || v.Equals(0, "GIF89a")) || n < kGifScreenEnd) return kCarveInvalid;
      p = kGifScreenEnd + ColorTableBytes(v.U8(10));
      phase = 1;
    }
    // Walks while the next structure lies whole in the view.
    while (true) {
      if (phase == 1) {
        if (p >= n) break;
        const u8 kind = v.U8(p);
        if (kind == kGifTrailer) return Valid(st, base + p + 1);
        if (kind == kGifExtension) {
          if (p + 2 > n) break;
          p += 2;  // introducer and label
        } else if (kind == kGifImage) {
          if (p + kGifImageDescriptorBytes + 1 > n) break;
          const u64 skip = kGifImageDescriptorBytes + ColorTableBytes(v.U8(p + 9)) + 1;  // + LZW code size
          if (p + skip > n) break;
          p += skip;
        } else {
          return kCarveInvalid;
        }
        phase = 2;
      } else {
        if (p >= n) break;
        const u64 size = v.U8(p);
        if (size == 0) {
          p += 1;
          phase = 1;
          continue;
        }
        if (p + 1 + size > n) break;
        p += 1 + size;
      }
    }
    // A structure runs past the view: read on from it. A view cut short by
    // the end of the data, or one that holds no whole structure, ends here.
    if (n < kGifReadBytes || p == 0) return kCarveInvalid;
    st.offset = base + p;
    st.walk[kGifPhase] = phase;
  }
}

// ---- Photoshop: the header, three length-prefixed sections and the image
// data, whose length follows from its compression.

namespace {
constexpr u64 kPsdHeaderBytes = 26;
constexpr std::size_t kPsdVersionOffset = 4;    // BE u16: 1 PSD, 2 PSB
constexpr std::size_t kPsdChannelsOffset = 12;  // BE u16
constexpr std::size_t kPsdHeightOffset = 14;    // BE u32
constexpr std::size_t kPsdWidthOffset = 18;     // BE u32
constexpr std::size_t kPsdDepthOffset = 22;     // BE u16
constexpr std::size_t kPsdPhase = 0;            // 0 header, 1..3 sections read, 4 image data
constexpr std::size_t kPsdChannels = 1;
constexpr std::size_t kPsdHeight = 2;
constexpr std::size_t kPsdWidth = 3;
constexpr std::size_t kPsdDepth = 4;
constexpr u32 kPsdMaxChannels = 56;
constexpr u32 kPsdMaxSide = 30000;
}  // namespace

u32 PsdRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  if (st.walk[kPsdPhase] == 0) {
    const u32 read = io.Read(0, kPsdHeaderBytes, h);
    if (read != kCarveCopied) return read;
    if (h.size() < kPsdHeaderBytes || !h.Equals(0, "8BPS")) return kCarveInvalid;
    // Large-document files (version 2) have wider length fields: no rule.
    if (h.BE16(kPsdVersionOffset) != 1) return kCarveNoRule;
    const u32 channels = h.BE16(kPsdChannelsOffset);
    const u32 height = h.BE32(kPsdHeightOffset);
    const u32 width = h.BE32(kPsdWidthOffset);
    const u32 depth = h.BE16(kPsdDepthOffset);
    if (channels == 0 || channels > kPsdMaxChannels || height == 0 || height > kPsdMaxSide || width == 0 ||
        width > kPsdMaxSide || (depth != 1 && depth != 8 && depth != 16 && depth != 32)) {
      return kCarveInvalid;
    }
    st.walk[kPsdChannels] = channels;
    st.walk[kPsdHeight] = height;
    st.walk[kPsdWidth] = width;
    st.walk[kPsdDepth] = depth;
    st.walk[kPsdPhase] = 1;
    st.offset = kPsdHeaderBytes;
  }
  // Colour mode data, image resources, layer and mask information.
  while (st.walk[kPsdPhase] <= 3) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, 4, h);
    if (read != kCarveCopied) return read;
    if (h.size() < 4) return kCarveInvalid;
    st.offset = offset + 4 + h.BE32(0);
    ++st.walk[kPsdPhase];
  }
  const u64 offset = st.offset;
  const u32 read = io.Read(offset, 2, h);
  if (read != kCarveCopied) return read;
  if (h.size() < 2) return kCarveInvalid;
  const u64 channels = st.walk[kPsdChannels];
  const u64 height = st.walk[kPsdHeight];
  const u64 width = st.walk[kPsdWidth];
  const u64 depth = st.walk[kPsdDepth];
  const u64 rowBytes = (width * depth + 7) / 8;
  switch (h.BE16(0)) {
    case 0: return Valid(st, offset + 2 + channels * height * rowBytes);
    case 1: {
      // Run-length coded rows: a table of each row's byte count first.
      const u64 rows = channels * height;
      ByteView table;
      const u32 tableRead = io.Read(offset + 2, rows * 2, table);
      if (tableRead != kCarveCopied) return tableRead;
      if (table.size() < rows * 2) return kCarveInvalid;
      u64 data = 0;
      for (u64 r = 0; r < rows; ++r) data += table.BE16(r * 2);
      return Valid(st, offset + 2 + rows * 2 + data);
    }
    default: return kCarveNoRule;  // zip-compressed data gives no length
  }
}

}  // namespace solvane::carving
