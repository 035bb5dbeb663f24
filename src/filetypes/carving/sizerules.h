// The size rules behind DetermineFileSize, one group of files per family of
// formats. Internal to the carving library.
#pragma once

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/carving/sizes.h"

namespace solvane::carving {

// The data a rule runs on, seen from the file being sized.
class RuleIo {
 public:
  // endLba: no data exists at or after this sector (see
  // CarveContext::dataEndLba).
  RuleIo(CarveState& state, ByteView data, u64 dataFirstLba, u64 endLba = kLbaLimit)
      : state_(state), data_(data), dataFirstLba_(dataFirstLba), endLba_(endLba) {}

  CarveState& State() { return state_; }
  ByteView Data() const { return data_; }
  u64 DataFirstLba() const { return dataFirstLba_; }
  u64 DataSectors() const { return data_.size() / kSectorBytes; }

  // length bytes at the file offset: kCarveCopied with out set, or the
  // result code that ends the rule. A read that runs past the end of the
  // data for good gets the bytes before it (out is shorter, maybe empty).
  u32 Read(u64 offset, u64 length, ByteView& out);

  // The bytes of the file that exist at all: from the file offset on, how many
  // lie before the end of the data for good (or u64 max when it is far).
  u64 BytesLeft(u64 offset) const;
  bool Clipped(u64 offset, u64 length) const { return length > BytesLeft(offset); }

  // The file's bytes at hand: a view whose baseOffset() is the file offset of
  // its first byte. Empty when the data ends before the file begins.
  ByteView FileBytes() const;
  // The bytes from the file's first byte to the end of the data; empty when
  // the file's first sector is not in the data.
  ByteView FileFromStart() const;

  // A content reader asked for these bytes of the file: the need range
  // (kCarveNeedMore) or kCarveInvalid. Bytes that are already at hand are
  // a reader fault and end the rule as invalid rather than looping; so are
  // bytes that lie past the end of the data for good.
  u32 Want(u64 offset, u64 length);

 private:
  CarveState& state_;
  ByteView data_;
  u64 dataFirstLba_;
  u64 endLba_;
};

// Sets the size and answers kCarveValid.
inline u32 Valid(CarveState& state, u64 size) {
  state.size = size;
  return kCarveValid;
}

// Images.
u32 JpegRule(RuleIo& io);
u32 BmpRule(RuleIo& io);
u32 EpsRule(RuleIo& io);
u32 DwgRule(RuleIo& io);
u32 TiffRule(RuleIo& io);
u32 PngRule(RuleIo& io);
u32 GifRule(RuleIo& io);
u32 PsdRule(RuleIo& io);
// Sound.
u32 Mp3Rule(RuleIo& io, CarveContext& context);
u32 RiffRule(RuleIo& io);
u32 OggRule(RuleIo& io);
u32 MidiRule(RuleIo& io);
// Video.
u32 FlvRule(RuleIo& io);
u32 RealMediaRule(RuleIo& io);
u32 AsfRule(RuleIo& io);
u32 MpegPsRule(RuleIo& io);
u32 MatroskaRule(RuleIo& io);
u32 Mp4Rule(RuleIo& io);
// Archives and documents.
u32 RarRule(RuleIo& io);
u32 ZipRule(RuleIo& io, CarveContext& context);
u32 CompoundRule(RuleIo& io, CarveContext& context);
u32 ChmRule(RuleIo& io);
u32 HlpRule(RuleIo& io);
u32 SevenZipRule(RuleIo& io);
u32 CabRule(RuleIo& io);
u32 TarRule(RuleIo& io);
// File-system structures.
u32 Fat32TableRule(RuleIo& io);
u32 ExfatDirRule(RuleIo& io, CarveContext& context);

// The frame length of an MPEG audio frame header (its four bytes read
// little-endian), or 0 when the header is not one.
u32 MpegAudioFrameBytes(u32 header);

}  // namespace solvane::carving
