// The geometry of a FAT12, FAT16 or FAT32 volume from its boot sector, the
// layout of its 32-byte directory entries, and lookups in its file allocation
// table. All sector arithmetic is in 512-byte
// sectors: the boot sector's counts of larger logical sectors (1024, 2048 or
// 4096 bytes) are turned into ours.
#pragma once

#include "base/bytes.h"
#include "storage/bootlayout.h"
#include "storage/partinfo.h"

namespace solvane {

// ---- Directory entries ---------------------------------------------------------
// Short entry fields (offsets in the 32-byte entry); long-name entries share
// the first byte, the attributes and the checksum at 13.
namespace fatdir {
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::size_t kName = 0;           // 8 bytes, space-padded
inline constexpr std::size_t kExtension = 8;      // 3 bytes, space-padded
inline constexpr std::size_t kAttributes = 11;    // u8
inline constexpr std::size_t kCaseFlags = 12;     // u8: 0x08 base, 0x10 extension lower case
inline constexpr std::size_t kLongChecksum = 13;  // u8 (long-name entries)
inline constexpr std::size_t kCreateTime = 14;    // u16
inline constexpr std::size_t kCreateDate = 16;    // u16
inline constexpr std::size_t kAccessDate = 18;    // u16
inline constexpr std::size_t kClusterHigh = 20;   // u16
inline constexpr std::size_t kModifyTime = 22;    // u16
inline constexpr std::size_t kModifyDate = 24;    // u16
inline constexpr std::size_t kClusterLow = 26;    // u16
inline constexpr std::size_t kFileSize = 28;      // u32

inline constexpr u8 kAttrLabel = 0x08;
inline constexpr u8 kAttrDirectory = 0x10;
inline constexpr u8 kAttrArchiveLabel = 0x28;
inline constexpr u8 kAttrLongName = 0x0F;
inline constexpr u8 kAttrReserved = 0x40;
inline constexpr u8 kDeleted = 0xE5;
inline constexpr u8 kEscapedE5 = 0x05;  // a name whose first byte really is 0xE5
inline constexpr u8 kLastLongPart = 0x40;
inline constexpr u32 kLongPartChars = 13;
inline constexpr u32 kMaxLongParts = 20;  // 260 characters: the longest name (255) fits
}  // namespace fatdir

// The highest cluster numbers a FAT12, FAT16 and FAT32 table can describe;
// larger values are reserved, bad-cluster or end-of-chain marks.
inline constexpr u32 kFat12MaxCluster = 0xFF6;
inline constexpr u32 kFat16MaxCluster = 0xFFF6;
inline constexpr u32 kFat32MaxCluster = 0x0FFFFFF6;
inline constexpr u32 kFat32EntryMask = 0x0FFFFFFF;

// The width of the table's entries.
enum class FatBits : u32 { k12 = 12, k16 = 16, k32 = 32 };

struct FatLayout {
  bool fat32 = false;  // 32-bit table entries (kinds 11 and 15)
  FatBits bits = FatBits::k16;
  u32 spc = 0;          // sectors (of 512 bytes) per cluster
  u32 reserved = 0;     // reserved sectors before the first FAT
  u32 fatCount = 0;     // 1 or 2
  u32 rootEntries = 0;  // FAT16 root directory entries
  u64 fatSize = 0;      // sectors of one FAT
  u64 rootDirSectors = 0;
  u64 firstFatLba = 0;
  u64 secondFatLba = 0;  // 0 when there is one FAT
  u64 rootDirLba = 0;    // FAT16 fixed root directory
  u64 dataStart = 0;     // LBA of cluster 2
  u64 totalSectors = 0;
  u32 clusterCount = 0;  // data clusters: numbers 2 .. clusterCount + 1
  u32 rootCluster = 0;   // FAT32

  // Bytes of table per entry, rounded up (FAT12 packs two in three bytes).
  u32 EntryBytes() const { return fat32 ? 4 : 2; }
  // Bytes of table that hold entries 0 .. n - 1.
  u64 TableBytesFor(u64 n) const { return bits == FatBits::k12 ? (n * 3 + 1) / 2 : n * EntryBytes(); }
  // The highest valid cluster number.
  u32 LastCluster() const { return clusterCount + 1; }
  bool IsDataCluster(u64 c) const { return c >= 2 && c <= LastCluster(); }
  // First sector of cluster c; c must be a data cluster.
  u64 ClusterLba(u32 c) const { return dataStart + static_cast<u64>(c - 2) * spc; }
  u64 ClusterBytes() const { return static_cast<u64>(spc) * kSectorBytes; }
  // Whether a table entry marks the end of a chain.
  bool IsEndOfChain(u32 entry) const {
    switch (bits) {
      case FatBits::k12: return entry >= 0xFF8;
      case FatBits::k16: return entry >= 0xFFF8;
      case FatBits::k32: return (entry & kFat32EntryMask) >= 0x0FFFFFF8;
    }
    return true;
  }
  // Whether a table entry marks a bad cluster.
  bool IsBadCluster(u32 entry) const {
    switch (bits) {
      case FatBits::k12: return entry == 0xFF7;
      case FatBits::k16: return entry == 0xFFF7;
      case FatBits::k32: return (entry & kFat32EntryMask) == 0x0FFFFFF7;
    }
    return false;
  }
};

// Derives the layout of a FAT volume starting at startLba. False (and out
// left with clusterCount 0) when the fields cannot describe a volume: bytes
// per sector not 512, 1024, 2048 or 4096, sectors per cluster not a power of
// two from 1 to 128, no reserved sectors, a FAT count other than 1 or 2, a FAT
// size of 0, or tables and root directory that fill the whole volume. Sizes
// are computed in 64 bits, so no field can wrap another around; the cluster
// count is capped at what the table's entry width can number. volumeSectors
// (0: none) is the room the volume really has (its partition, or the image
// that holds it): a boot sector claiming more counts only the clusters that
// lie inside it.
bool ComputeFatLayout(ByteView boot, u64 startLba, FatBits bits, FatLayout& out, u64 volumeSectors = 0);

// The layout of a FAT12 (kind 9), FAT16 (10), FAT32 (11) or rebuilt FAT32
// (15) volume from its boot-sector copy and SectorCount; false for any other
// kind or a bad boot sector.
bool FatLayoutOf(const PartInfo& volume, FatLayout& out);

inline bool IsFatKind(FileSystemKind kind) {
  return kind == FileSystemKind::kFat12 || kind == FileSystemKind::kFat16 || kind == FileSystemKind::kFat32 ||
         kind == FileSystemKind::kRebuiltFat32;
}
// FAT12 and FAT16 keep their root directory in a fixed place.
inline bool HasFixedRoot(FileSystemKind kind) {
  return kind == FileSystemKind::kFat12 || kind == FileSystemKind::kFat16;
}

// Entry c of a FAT copy: FAT12 the 12 bits at 1.5 c (the low ones of the u16
// at 3c / 2 for even c, the high ones for odd c), FAT16 the u16 at 2c, FAT32
// the u32 at 4c with its four reserved top bits cleared. 0 past the end of
// the copy.
inline u32 FatEntryOf(ByteView table, FatBits bits, u32 c) {
  switch (bits) {
    case FatBits::k12: {
      const std::size_t at = static_cast<std::size_t>(c) + c / 2;
      if (!table.Has(at, 2)) return 0;
      const u32 pair = table.U16(at);
      return (c & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
    }
    case FatBits::k16: return table.U16(static_cast<std::size_t>(c) * 2);
    case FatBits::k32: return table.U32(static_cast<std::size_t>(c) * 4) & kFat32EntryMask;
  }
  return 0;
}
inline u32 FatEntryOf(ByteView table, const FatLayout& layout, u32 c) { return FatEntryOf(table, layout.bits, c); }

// The volume's FAT copy as a view (empty when it has none).
inline ByteView FatTableView(const PartInfo& volume) {
  if (!volume.FatTable) return {};
  return ByteView(volume.FatTable->data(), volume.FatTable->size());
}

}  // namespace solvane
