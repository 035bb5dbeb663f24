// Small FAT32 and FAT16 volumes built in memory for the parser tests and the
// fuzz target: a boot sector, both FATs and directory clusters written into a
// sparse disk that OpenPartDev opens by its path.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "storage/disk_builder.h"
#include "storage/partinfo.h"

namespace solvane::testing {

using DirEntry = std::array<u8, 32>;

// A short entry: name11 is the 11 space-padded name bytes.
inline DirEntry ShortEntry(const char* name11, u8 attr, u32 cluster, u32 size, u16 date = 0x5821 /* 2024-01-01 */,
                           u16 time = 0x5000 /* 10:00:00 */) {
  DirEntry e{};
  std::copy_n(name11, 11, e.begin());
  e[11] = attr;
  PutU16(e, 14, time);
  PutU16(e, 16, date);
  PutU16(e, 18, date);
  PutU16(e, 20, static_cast<u16>(cluster >> 16));
  PutU16(e, 22, time);
  PutU16(e, 24, date);
  PutU16(e, 26, static_cast<u16>(cluster));
  PutU32(e, 28, size);
  return e;
}

inline u8 Checksum11(const u8* name) {
  u8 sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<u8>(((sum >> 1) | (sum << 7)) + name[i]);
  return sum;
}

// The long-name entries (stored order: last part first) of name for a short
// entry whose 11 name bytes give the checksum.
inline std::vector<DirEntry> LongEntries(const std::u16string& name, const DirEntry& shortEntry) {
  static constexpr std::size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const u8 sum = Checksum11(shortEntry.data());
  const std::size_t parts = (name.size() + 12) / 13;
  std::vector<DirEntry> out;
  for (std::size_t k = parts; k >= 1; --k) {
    DirEntry e{};
    e[0] = static_cast<u8>(k | (k == parts ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (std::size_t i = 0; i < 13; ++i) {
      const std::size_t at = (k - 1) * 13 + i;
      u16 unit = 0xFFFF;
      if (at < name.size()) unit = name[at];
      if (at == name.size()) unit = 0;
      PutU16(e, kOffsets[i], unit);
    }
    out.push_back(e);
  }
  return out;
}

inline std::vector<DirEntry> Deleted(std::vector<DirEntry> entries) {
  for (auto& e : entries) e[0] = 0xE5;
  return entries;
}

class FatVolumeBuilder {
 public:
  // A FAT32 volume of totalSectors with 1 sector a cluster (or FAT16 with a
  // 512-entry root), registered under path.
  FatVolumeBuilder(std::string path, bool fat32, u32 totalSectors, u8 spc = 1)
      : path_(std::move(path)), fat32_(fat32), disk_(std::make_shared<SparseDisk>()) {
    disk_->sectorCount = totalSectors;
    spc_ = spc;
    const u32 entryBytes = fat32 ? 4 : 2;
    fatSize_ = (totalSectors / spc * entryBytes + 511) / 512 + 1;
    Sector& boot = disk_->At(0);
    boot = FatBoot(fat32, totalSectors);
    boot[13] = spc;
    PutU16(boot, 14, kReserved);
    if (fat32) {
      PutU16(boot, 22, 0);
      PutU32(boot, 36, fatSize_);
      PutU32(boot, 44, 2);
    } else {
      PutU16(boot, 22, static_cast<u16>(fatSize_));
    }
    rootDirSectors_ = fat32 ? 0 : 512 * 32 / 512;
    dataStart_ = kReserved + 2 * fatSize_ + rootDirSectors_;
    SetFat(0, fat32 ? 0x0FFFFFF8 : 0xFFF8);
    SetFat(1, fat32 ? 0x0FFFFFFF : 0xFFFF);
    if (fat32) SetFat(2, 0x0FFFFFFF);  // the root
    Register(path_, disk_);
  }

  const std::string& path() const { return path_; }
  SparseDisk& disk() { return *disk_; }
  u64 ClusterLba(u32 c) const { return dataStart_ + static_cast<u64>(c - 2) * spc_; }
  u64 FirstFatLba() const { return kReserved; }
  u32 FatSize() const { return fatSize_; }
  u64 RootLba() const { return kReserved + 2 * fatSize_; }

  void SetFat(u32 c, u32 value) {
    for (u32 copy = 0; copy < 2; ++copy) {
      const u64 byte = static_cast<u64>(c) * (fat32_ ? 4 : 2);
      Sector& s = disk_->At(kReserved + copy * fatSize_ + byte / 512);
      if (fat32_) {
        PutU32(s, byte % 512, value);
      } else {
        PutU16(s, byte % 512, static_cast<u16>(value));
      }
    }
  }
  // Links clusters into a chain ending with an end mark.
  void Chain(std::initializer_list<u32> clusters) {
    const u32* prev = nullptr;
    for (const u32& c : clusters) {
      if (prev) SetFat(*prev, c);
      prev = &c;
    }
    if (prev) SetFat(*prev, fat32_ ? 0x0FFFFFFF : 0xFFFF);
  }
  // Writes entries from the start of lba onwards (any number of sectors).
  void WriteEntriesAt(u64 lba, const std::vector<DirEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Sector& s = disk_->At(lba + i / 16);
      std::copy(entries[i].begin(), entries[i].end(), s.begin() + static_cast<std::ptrdiff_t>((i % 16) * 32));
    }
  }
  void WriteDir(u32 cluster, const std::vector<DirEntry>& entries) { WriteEntriesAt(ClusterLba(cluster), entries); }
  void WriteRoot(const std::vector<DirEntry>& entries) {
    if (fat32_) {
      WriteDir(2, entries);
    } else {
      WriteEntriesAt(RootLba(), entries);
    }
  }

  PartInfo Volume() const {
    PartInfo v;
    v.DevicePath = path_;
    v.StartLba = 0;
    v.SectorCount = disk_->sectorCount;
    v.DevSectors = disk_->sectorCount;
    v.FsKind = fat32_ ? FileSystemKind::kFat32 : FileSystemKind::kFat16;
    v.DevKind = DeviceKind::kPartition;
    auto it = disk_->sectors.find(0);
    if (it != disk_->sectors.end()) std::copy(it->second.begin(), it->second.end(), v.BootSector.begin());
    return v;
  }

 private:
  static constexpr u32 kReserved = 32;
  std::string path_;
  bool fat32_;
  std::shared_ptr<SparseDisk> disk_;
  u8 spc_ = 1;
  u32 fatSize_ = 0;
  u32 rootDirSectors_ = 0;
  u64 dataStart_ = 0;
};

}  // namespace solvane::testing
