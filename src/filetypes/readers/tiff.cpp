#include "filetypes/readers/tiff.h"

#include <algorithm>
#include <unordered_set>

namespace solvane {

namespace {

constexpr std::size_t kFirstIfdOffset = 4;  // u32 in the file's byte order
constexpr std::size_t kIfdEntryBytes = 12;
constexpr std::size_t kNextIfdLinkBytes = 4;
constexpr u64 kMaxTiffBytes = 0x100000000ull;  // 32-bit offsets address at most 4 GiB
constexpr u32 kMaxIfdEntries = 512;
constexpr u32 kMaxLinkedIfds = 512;  // offsets a SubIFDs or Exif tag may give
constexpr int kMaxIfdDepth = 8;      // sub-directory nesting followed
constexpr u32 kMaxIfds = 4096;       // directories visited in one walk
constexpr std::size_t kMaxTextBytes = 64;

// Tags.
constexpr u16 kTagMake = 271;
constexpr u16 kTagModel = 272;
constexpr u16 kTagStripOffsets = 273;
constexpr u16 kTagStripByteCounts = 279;
constexpr u16 kTagDateTime = 306;
constexpr u16 kTagTileOffsets = 324;
constexpr u16 kTagTileByteCounts = 325;
constexpr u16 kTagSubIfds = 330;
constexpr u16 kTagJpegOffset = 513;
constexpr u16 kTagJpegLength = 514;
constexpr u16 kTagExifIfd = 34665;
constexpr u16 kTagDateTimeOriginal = 36867;
constexpr u16 kTagDngVersion = 50706;

// Bytes per value of a field type; 0 for types without a size.
u32 TypeBytes(u16 type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default: return 0;
  }
}

class Walker {
 public:
  Walker(ByteView file, TiffWalk& out) : file_(file), out_(out) {}

  u16 R16(u64 at) const { return out_.littleEndian ? file_.U16(at) : file_.BE16(at); }
  u32 R32(u64 at) const { return out_.littleEndian ? file_.U32(at) : file_.BE32(at); }

  void Raise(u64 end) { out_.extent = std::max(out_.extent, end); }

  // The end of a strip, tile or preview: it needs no reading, only a place
  // inside what 32-bit offsets can address.
  void RaiseData(u64 offset, u64 length) {
    if (offset + length <= kMaxTiffBytes) Raise(offset + length);
  }

  // A structure ending at end could not be read from the bytes given; more
  // bytes help only when it lies within the part of the file that is read.
  void RanOut(u64 end) {
    if (end <= kTiffReadBytes) out_.ranOut = true;
  }

  // Element index of an entry's SHORT or LONG array; false for other types.
  bool Element(u16 type, u64 valueAt, u32 index, u32& value) const {
    if (type == 3) {
      value = R16(valueAt + 2ull * index);
      return true;
    }
    if (type == 4 || type == 13) {
      value = R32(valueAt + 4ull * index);
      return true;
    }
    return false;
  }

  std::string Text(u64 at, u32 count) const {
    std::string text;
    const u64 n = std::min<u64>(count, kMaxTextBytes);
    for (u64 i = 0; i < n; ++i) {
      const u8 c = file_.U8(at + i);
      if (c == 0) break;
      text.push_back(static_cast<char>(c));
    }
    return text;
  }

  void Chain(u64 offset, int depth) {
    while (true) {
      if (out_.ifdCount >= kMaxIfds || !visited_.insert(offset).second) return;
      if (!file_.Has(offset, 2)) {
        RanOut(offset + 2);
        return;
      }
      ++out_.ifdCount;
      const u32 count = R16(offset);
      if (count == 0 || count > kMaxIfdEntries) return;
      const u64 ifdEnd = offset + 2 + kIfdEntryBytes * count;
      // The link to the next directory ends the directory on disk; when the
      // directory is the last thing in the file, the file ends after it.
      Raise(ifdEnd + kNextIfdLinkBytes);
      if (ifdEnd > file_.size()) {
        RanOut(ifdEnd);
        return;
      }
      Entries(offset, count, depth);
      if (!file_.Has(ifdEnd, kNextIfdLinkBytes)) {
        RanOut(ifdEnd + kNextIfdLinkBytes);
        return;
      }
      const u64 next = R32(ifdEnd);
      // Only forward: a link back would walk the chain again.
      if (next == 0 || next <= ifdEnd) return;
      offset = next;
    }
  }

  void Entries(u64 ifd, u32 count, int depth) {
    bool haveStrip = false;
    u64 stripOffset = 0;
    u32 stripIndex = 0;
    bool haveTile = false;
    u64 tileOffset = 0;
    u32 tileIndex = 0;
    for (u32 i = 0; i < count; ++i) {
      const u64 entry = ifd + 2 + kIfdEntryBytes * i;
      const u16 tag = R16(entry);
      const u16 type = R16(entry + 2);
      const u32 n = R32(entry + 4);
      // In 64 bits: a count near 2^32 times 8 must not wrap.
      const u64 valueBytes = static_cast<u64>(n) * TypeBytes(type);
      u64 valueAt = entry + 8;
      if (valueBytes > 4) {
        valueAt = R32(entry + 8);
        if (!file_.Has(valueAt, valueBytes)) {
          RanOut(valueAt + valueBytes);
          return;
        }
        Raise(valueAt + valueBytes);
      }
      u32 value = 0;
      switch (tag) {
        case kTagStripOffsets:
        case kTagJpegOffset:
          if (n > 0 && Element(type, valueAt, n - 1, value)) {
            haveStrip = true;
            stripOffset = value;
            stripIndex = n - 1;
          }
          break;
        case kTagStripByteCounts:
        case kTagJpegLength:
          if (haveStrip && stripIndex < n && Element(type, valueAt, stripIndex, value)) RaiseData(stripOffset, value);
          break;
        case kTagTileOffsets:
          if (n > 0 && Element(type, valueAt, n - 1, value)) {
            haveTile = true;
            tileOffset = value;
            tileIndex = n - 1;
          }
          break;
        case kTagTileByteCounts:
          if (haveTile && tileIndex < n && Element(type, valueAt, tileIndex, value)) RaiseData(tileOffset, value);
          break;
        case kTagSubIfds:
        case kTagExifIfd:
          if (n >= 1 && n <= kMaxLinkedIfds && depth < kMaxIfdDepth) {
            for (u32 k = 0; k < n; ++k) {
              if (Element(type, valueAt, k, value)) Chain(value, depth + 1);
            }
          }
          break;
        case kTagMake:
          if (out_.make.empty()) out_.make = Text(valueAt, n);
          break;
        case kTagModel:
          if (out_.model.empty()) out_.model = Text(valueAt, n);
          break;
        case kTagDateTime:
        case kTagDateTimeOriginal:
          if (out_.dateTime.empty()) out_.dateTime = Text(valueAt, n);
          break;
        case kTagDngVersion: out_.dngVersion = true; break;
        default: break;
      }
    }
  }

 private:
  ByteView file_;
  TiffWalk& out_;
  std::unordered_set<u64> visited_;
};

}  // namespace

TiffWalk WalkTiff(ByteView file) {
  TiffWalk out;
  if (file.Equals(0, "II")) {
    out.littleEndian = true;
  } else if (file.Equals(0, "MM")) {
    out.littleEndian = false;
  } else {
    return out;
  }
  out.header = true;
  const ByteView bytes = file.Sub(0, kTiffReadBytes);
  Walker walker(bytes, out);
  walker.Chain(walker.R32(kFirstIfdOffset), 0);
  return out;
}

u32 CameraTypeFromMake(std::string_view make) {
  struct MakeType {
    std::string_view word;
    u32 type;
  };
  static constexpr MakeType kMakes[] = {
      {"Canon", ftype::kCr2},      {"NIKON", ftype::kNef},   {"PENTAX", ftype::kPef},
      {"SONY", ftype::kSr2},       {"OLYMPUS", ftype::kOrf}, {"Panasonic", ftype::kRaw},
      {"Hasselblad", ftype::kRaw}, {"SAMSUNG", ftype::kDng}, {"Mamiya", ftype::kMef},
  };
  for (const MakeType& entry : kMakes) {
    if (make.find(entry.word) != std::string_view::npos) return entry.type;
  }
  return ftype::kRaw;
}

SizeResult TiffSizeRule(ByteView file) {
  const TiffWalk walk = WalkTiff(file);
  if (!walk.header) return SizeInvalid();
  // A walk that stopped at the end of fewer than 40 MiB might go further.
  if (walk.ranOut && file.size() < kTiffReadBytes) return SizeNeedMore(0, kTiffReadBytes);
  if (walk.extent < kTiffMinFileBytes) return SizeInvalid();
  // A DNG keeps the make of the camera it came from.
  const u32 type = walk.dngVersion ? ftype::kDng : CameraTypeFromMake(walk.make);
  return SizeValid(type, walk.extent);
}

}  // namespace solvane
