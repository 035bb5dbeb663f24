// Made-up disks for storage tests: a sparse in-memory source (only the
// sectors a test writes exist; the rest read as zeros) registered under a
// path that OpenSource answers, and helpers that write partition tables and
// boot sectors into it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/source.h"

namespace solvane::testing {

using Sector = std::array<u8, 512>;

struct SparseDisk {
  u64 sectorCount = 0;
  std::map<u64, Sector> sectors;
  // Every request that reached the disk: (byte offset, byte length).
  std::vector<std::pair<u64, std::size_t>> requests;
  std::mutex mutex;

  Sector& At(u64 lba) { return sectors[lba]; }
};

class SparseSource final : public platform::Source {
 public:
  explicit SparseSource(std::shared_ptr<SparseDisk> disk) : disk_(std::move(disk)) {}
  u64 SizeBytes() const override { return disk_->sectorCount * 512; }
  platform::ReadResult Read(u64 offset, std::span<u8> out, std::chrono::milliseconds) override {
    std::lock_guard lock(disk_->mutex);
    disk_->requests.emplace_back(offset, out.size());
    const u64 size = SizeBytes();
    if (offset >= size) return {false, 0, 0};
    const std::size_t n = static_cast<std::size_t>(std::min<u64>(out.size(), size - offset));
    for (std::size_t i = 0; i < n;) {
      const u64 at = offset + i;
      const u64 lba = at / 512;
      const std::size_t inSector = static_cast<std::size_t>(at % 512);
      const std::size_t take = std::min<std::size_t>(512 - inSector, n - i);
      auto it = disk_->sectors.find(lba);
      if (it == disk_->sectors.end()) {
        std::fill_n(out.data() + i, take, u8{0});
      } else {
        std::copy_n(it->second.data() + inSector, take, out.data() + i);
      }
      i += take;
    }
    return {n == out.size(), n, 0};
  }

 private:
  std::shared_ptr<SparseDisk> disk_;
};

// Registers the disk under path; OpenSource(path) then opens it.
inline void Register(const std::string& path, std::shared_ptr<SparseDisk> disk) {
  platform::RegisterTestSource(path, [disk] { return platform::OpenResult{std::make_unique<SparseSource>(disk), 0}; });
}

inline void PutEntry(Sector& s, int index, u8 type, u32 start, u32 size, u8 boot = 0) {
  const std::size_t at = 0x1BE + static_cast<std::size_t>(index) * 16;
  s[at] = boot;
  s[at + 4] = type;
  PutU32(s, at + 8, start);
  PutU32(s, at + 12, size);
  s[510] = 0x55;
  s[511] = 0xAA;
}

inline Sector NtfsBoot(u64 totalSectors) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  std::copy_n("NTFS    ", 8, s.begin() + 3);
  PutU16(s, 11, 512);
  s[13] = 8;
  s[21] = 0xF8;
  PutU16(s, 24, 63);
  PutU16(s, 26, 255);
  PutU64(s, 40, totalSectors);
  PutU64(s, 48, 4);
  s[64] = 0xF6;
  s[68] = 1;
  PutU32(s, 72, 0xA1B2C3D4);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

inline Sector FatBoot(bool fat32, u32 totalSectors, const char* label = "NO NAME    ") {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  std::copy_n("MSWIN4.1", 8, s.begin() + 3);
  PutU16(s, 11, 512);
  s[13] = 8;
  PutU16(s, 14, 32);
  s[16] = 2;
  PutU16(s, 17, fat32 ? 0 : 512);
  s[21] = 0xF8;
  PutU16(s, 24, 63);
  PutU16(s, 26, 255);
  PutU32(s, 32, totalSectors);
  // Tables big enough for the clusters of 8 sectors.
  if (fat32) {
    PutU32(s, 36, totalSectors / 1024 + 1);
    PutU32(s, 44, 2);
    PutU32(s, 67, 0x12345678);
    std::copy_n(label, 11, s.begin() + 71);
    std::copy_n("FAT32   ", 8, s.begin() + 82);
  } else {
    PutU16(s, 22, static_cast<u16>(std::min<u32>(totalSectors / 2048 + 1, 0xFFFF)));
    PutU32(s, 39, 0x12345678);
    std::copy_n(label, 11, s.begin() + 43);
    std::copy_n("FAT16   ", 8, s.begin() + 54);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

inline Sector ExfatBoot(u64 volumeLength) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  std::copy_n("EXFAT   ", 8, s.begin() + 3);
  PutU64(s, 72, volumeLength);
  PutU32(s, 100, 0xCAFEF00D);
  s[108] = 9;
  s[109] = 3;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

}  // namespace solvane::testing
