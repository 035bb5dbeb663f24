// Size rules of archives and documents: RAR blocks, the ZIP record walk
// (with the Office details), compound documents (with their details),
// compiled help files and Windows help files.
#include <array>
#include <cstring>

#include "filetypes/carving/recognize.h"
#include "filetypes/carving/sizerules.h"
#include "filetypes/readers/ole2.h"
#include "filetypes/readers/zip.h"
#include "filetypes/typeids.h"

namespace solvane::carving {

namespace {

u32 StoreDetails(CarveState& st, CarveContext& context, const std::optional<DocDetailTexts>& texts) {
  if (!texts) return 0;
  if (auto details = MakeDocDetails(texts->a, texts->b, texts->c, texts->d)) {
    st.details = context.details.Add(*details);
  }
  return st.details;
}

}  // namespace

// ---- RAR

namespace {
constexpr u64 kRarReadBytes = 16;
constexpr std::size_t kRarHeadTypeOffset = 2;  // u8
constexpr std::size_t kRarFlagsOffset = 3;     // u16
constexpr std::size_t kRarHeadSizeOffset = 5;  // u16
constexpr std::size_t kRarAddSizeOffset = 7;   // u32
constexpr u16 kRarLongBlock = 0x8000;
constexpr u8 kRarEndBlock = '{';
}  // namespace

u32 RarRule(RuleIo& io) {
  CarveState& st = io.State();
  while (true) {
    const u64 offset = st.offset;
    ByteView h;
    const u32 read = io.Read(offset, kRarReadBytes, h);
    if (read != kCarveCopied) return read;
    const u8 headType = h.U8(kRarHeadTypeOffset);
    const u16 flags = h.U16(kRarFlagsOffset);
    const u16 headBytes = h.U16(kRarHeadSizeOffset);
    if (headType == kRarEndBlock && headBytes == 7) return Valid(st, offset + 7);
    if (headType != 'r' && headType != 's' && headType != 't' && headType != 'z' && headType != kRarEndBlock) {
      return kCarveInvalid;
    }
    if (headBytes == 0) return kCarveInvalid;
    // In 64 bits: the 32-bit packed size plus the header cannot wrap.
    u64 next = offset + headBytes;
    if ((flags & kRarLongBlock) != 0) next += h.U32(kRarAddSizeOffset);
    st.offset = next;
  }
}

// ---- ZIP family

namespace {
constexpr std::size_t kZipHeadersSeen = 0;
constexpr std::size_t kZipSeenFlags = 1;
constexpr std::size_t kZipType = 2;
constexpr std::size_t kZipInData = 3;
constexpr std::size_t kZipDataStart = 4;  // u64 in words 4..5
}  // namespace

u32 ZipRule(RuleIo& io, CarveContext& context) {
  CarveState& st = io.State();
  ZipWalkState walk;
  walk.offset = st.offset;
  walk.headersSeen = st.walk[kZipHeadersSeen];
  walk.seenFlags = st.walk[kZipSeenFlags];
  walk.type = st.walk[kZipType];
  walk.inData = st.walk[kZipInData];
  walk.dataStart = st.Walk64(kZipDataStart);
  const SizeResult r = ZipSizeStep(walk, io.FileBytes());
  st.walk[kZipHeadersSeen] = walk.headersSeen;
  st.walk[kZipSeenFlags] = walk.seenFlags;
  st.walk[kZipType] = walk.type;
  st.walk[kZipInData] = walk.inData;
  st.SetWalk64(kZipDataStart, walk.dataStart);
  switch (r.status) {
    case SizeStatus::kValid: {
      st.offset = walk.offset;
      st.type = r.type;
      st.size = r.size;
      const ByteView file = io.FileFromStart();
      if (!file.empty()) StoreDetails(st, context, OoxmlDetails(r.type, file.Sub(0, static_cast<std::size_t>(r.size))));
      return kCarveValid;
    }
    case SizeStatus::kNeedMore: {
      const u32 result = io.Want(r.needOffset, r.needLength);
      st.offset = walk.offset;
      // An archive whose first 48 MiB hold the wanted bytes waits until the
      // window holds all of it from its first byte (the window keeps 48 MiB
      // from a file's start wherever in its block it begins), so its details
      // can be read when the walk ends; a longer one waits only for the bytes
      // the walk wants.
      if (result == kCarveNeedMore && st.needEnd - st.start <= kMaxCarveReadBytes / kSectorBytes) {
        st.needStart = st.start;
      }
      return result;
    }
    case SizeStatus::kInvalid: return kCarveInvalid;
  }
  return kCarveInvalid;
}

// ---- Compound documents

u32 CompoundRule(RuleIo& io, CarveContext& context) {
  CarveState& st = io.State();
  const ByteView file = io.FileFromStart();
  if (file.empty()) return io.Want(0, st.length > kSectorBytes ? st.length : kSectorBytes);
  const SizeResult r = CompoundSizeAndKind(file);
  switch (r.status) {
    case SizeStatus::kValid: {
      st.type = r.type;
      st.size = r.size;
      if (r.type == ftype::kDoc || r.type == ftype::kXls || r.type == ftype::kPpt) {
        StoreDetails(st, context, CompoundDetails(r.type, file.Sub(0, static_cast<std::size_t>(r.size))));
      }
      return kCarveValid;
    }
    case SizeStatus::kNeedMore: {
      const u32 result = io.Want(0, r.needLength);
      if (result == kCarveNeedMore) st.length = static_cast<u32>(r.needLength);
      return result;
    }
    case SizeStatus::kInvalid: return kCarveInvalid;
  }
  return kCarveInvalid;
}

// ---- Compiled help

namespace {
constexpr std::size_t kChmGuid1Offset = 24;
constexpr std::size_t kChmGuid2Offset = 40;
constexpr std::size_t kChmFileSizeOffset = 104;  // u32, in header section 0
// {7C01FD10-7BAA-11D0-9E0C-00A0C922E6EC} and {7C01FD11-...}, as stored.
constexpr std::array<u8, 16> kChmGuid1 = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                          0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr std::array<u8, 16> kChmGuid2 = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                          0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
}  // namespace

u32 ChmRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, 256, h);
  if (read != kCarveCopied) return read;
  if (std::memcmp(h.data() + kChmGuid1Offset, kChmGuid1.data(), 16) != 0 ||
      std::memcmp(h.data() + kChmGuid2Offset, kChmGuid2.data(), 16) != 0) {
    return kCarveInvalid;
  }
  return Valid(io.State(), h.U32(kChmFileSizeOffset));
}

// ---- Windows help

namespace {
constexpr std::size_t kHlpDirectoryOffset = 4;  // u32
constexpr std::size_t kHlpFileSizeOffset = 12;  // u32
}  // namespace

u32 HlpRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, 256, h);
  if (read != kCarveCopied) return read;
  const u32 size = h.U32(kHlpFileSizeOffset);
  if (size >= 512 && size >= h.U32(kHlpDirectoryOffset)) return Valid(io.State(), size);
  return kCarveInvalid;
}

// ---- 7z: the start header gives where the archive's last header lies.

namespace {
constexpr u64 k7zStartHeaderBytes = 32;
constexpr std::size_t k7zNextHeaderOffset = 12;  // u64 from the end of the start header
constexpr std::size_t k7zNextHeaderSize = 20;    // u64
constexpr u64 k7zMaxBytes = u64{1} << 40;
}  // namespace

u32 SevenZipRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, k7zStartHeaderBytes, h);
  if (read != kCarveCopied) return read;
  if (h.size() < k7zStartHeaderBytes) return kCarveInvalid;
  const u64 offset = h.U64(k7zNextHeaderOffset);
  const u64 size = h.U64(k7zNextHeaderSize);
  if (size == 0 || offset >= k7zMaxBytes || size >= k7zMaxBytes) return kCarveInvalid;
  return Valid(io.State(), k7zStartHeaderBytes + offset + size);
}

// ---- Cabinets: the header gives the cabinet's length.

namespace {
constexpr std::size_t kCabSizeOffset = 8;    // u32
constexpr std::size_t kCabFilesOffset = 16;  // u32: offset of the first file entry
constexpr u64 kCabHeaderBytes = 36;
}  // namespace

u32 CabRule(RuleIo& io) {
  ByteView h;
  const u32 read = io.Read(0, kCabHeaderBytes, h);
  if (read != kCarveCopied) return read;
  // The InstallShield form ("ISc(") keeps its length elsewhere: no rule.
  if (!h.Equals(0, "MSCF")) return kCarveNoRule;
  const u32 size = h.U32(kCabSizeOffset);
  if (size < kCabHeaderBytes || h.U32(kCabFilesOffset) >= size) return kCarveInvalid;
  return Valid(io.State(), size);
}

// ---- Tar: the headers and their data, to the two zero blocks that end the
// archive, padded to the 10240-byte records tar writes when the padding is
// there (zeros).

namespace {
constexpr u64 kTarBlockBytes = 512;
constexpr u64 kTarRecordBytes = 10240;  // 20 blocks, tar's default record
constexpr std::size_t kTarPhase = 0;    // 0 walking headers, 1 at the end blocks
constexpr std::size_t kTarEnd = 1;      // u64 in words 1..2: the end after the zero blocks

bool AllZero(ByteView v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.U8(i) != 0) return false;
  }
  return true;
}
}  // namespace

u32 TarRule(RuleIo& io) {
  CarveState& st = io.State();
  ByteView h;
  while (st.walk[kTarPhase] == 0) {
    const u64 offset = st.offset;
    const u32 read = io.Read(offset, 2 * kTarBlockBytes, h);
    if (read != kCarveCopied) return read;
    const ByteView header = h.Sub(0, kTarBlockBytes);
    if (header.size() == kTarBlockBytes && AllZero(header)) {
      // The end: a second zero block follows (a writer may leave it out).
      const ByteView second = h.Sub(kTarBlockBytes, kTarBlockBytes);
      const u64 end = offset + (second.size() == kTarBlockBytes && AllZero(second) ? 2 : 1) * kTarBlockBytes;
      st.SetWalk64(kTarEnd, end);
      st.walk[kTarPhase] = 1;
      break;
    }
    if (!IsTarHeader(header)) return offset == 0 ? kCarveInvalid : Valid(st, offset);
    const std::optional<u64> data = TarOctal(header.Sub(124, 12));
    if (!data) return offset == 0 ? kCarveInvalid : Valid(st, offset);
    st.offset = offset + kTarBlockBytes + (*data + kTarBlockBytes - 1) / kTarBlockBytes * kTarBlockBytes;
  }
  const u64 end = st.Walk64(kTarEnd);
  const u64 padded = (end + kTarRecordBytes - 1) / kTarRecordBytes * kTarRecordBytes;
  if (padded == end) return Valid(st, end);
  ByteView pad;
  const u32 read = io.Read(end, padded - end, pad);
  if (read != kCarveCopied) return read;
  return Valid(st, pad.size() == padded - end && AllZero(pad) ? padded : end);
}

}  // namespace solvane::carving
