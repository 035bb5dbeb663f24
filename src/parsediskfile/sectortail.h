// The sector-tail map: for every sector of the scanned range, how far into
// the sector its data reaches (the number of 16-bit words up to and
// including the last non-zero one, 255 for a sector whose last word is
// non-zero, 0 for an all-zero sector). The FAT32 start-cluster relocation
// reads it after a scan to tell where files ended.
#pragma once

#include <memory>

#include "base/bytes.h"

namespace solvane {

class SectorTailMap {
 public:
  // One zeroed byte per sector of [startLba, startLba + sectorCount). False
  // (and no map) when the memory cannot be had.
  bool Reset(u64 startLba, u64 sectorCount);
  void Clear();

  bool Active() const { return bytes_ != nullptr; }
  u64 StartLba() const { return startLba_; }
  u64 SectorCount() const { return sectorCount_; }
  bool Covers(u64 lba) const { return bytes_ != nullptr && lba >= startLba_ && lba - startLba_ < sectorCount_; }

  // Records the tail value of the sector at lba when the map covers it.
  void Record(u64 lba, ByteView sector) {
    if (Covers(lba)) bytes_[lba - startLba_] = TailValue(sector);
  }
  // The value recorded for lba; 0 outside the map.
  u8 At(u64 lba) const { return Covers(lba) ? bytes_[lba - startLba_] : 0; }

  // The values recorded for count sectors from lba (a saved scan keeps
  // them); empty unless the map covers them all.
  ByteView Values(u64 lba, u64 count) const {
    if (count == 0 || !Covers(lba) || count > sectorCount_ - (lba - startLba_)) return {};
    return ByteView(bytes_.get() + (lba - startLba_), static_cast<std::size_t>(count));
  }
  // Puts back values saved from sectors lba..; those outside the map are
  // left out.
  void Load(u64 lba, ByteView values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (Covers(lba + i)) bytes_[lba + i - startLba_] = values.U8(i);
    }
  }

  // The tail value of one 512-byte sector (a shorter view reads as padded
  // with zeros).
  static u8 TailValue(ByteView sector);

 private:
  struct Free {
    void operator()(u8* p) const;
  };
  std::unique_ptr<u8[], Free> bytes_;
  u64 startLba_ = 0;
  u64 sectorCount_ = 0;
};

}  // namespace solvane
