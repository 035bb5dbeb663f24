// The geometry of a FAT16 or FAT32 volume from its boot sector, and lookups in
// its file allocation table. All sector arithmetic is in 512-byte sectors,
// whatever the boot sector's bytes-per-sector field says.
#pragma once

#include "base/bytes.h"
#include "storage/partinfo.h"

namespace solvane {

// Boot-sector fields (offsets in the 512-byte boot sector).
namespace fatboot {
inline constexpr std::size_t kSectorsPerCluster = 13;  // u8
inline constexpr std::size_t kReservedSectors = 14;    // u16
inline constexpr std::size_t kFatCount = 16;           // u8
inline constexpr std::size_t kRootEntries = 17;        // u16
inline constexpr std::size_t kTotalSectors16 = 19;     // u16
inline constexpr std::size_t kFatSize16 = 22;          // u16
inline constexpr std::size_t kTotalSectors32 = 32;     // u32
inline constexpr std::size_t kFatSize32 = 36;          // u32
inline constexpr std::size_t kRootCluster = 44;        // u32 (FAT32)
}  // namespace fatboot

// The highest cluster numbers a FAT16 and a FAT32 table can describe; larger
// values are reserved, bad-cluster or end-of-chain marks.
inline constexpr u32 kFat16MaxCluster = 0xFFF6;
inline constexpr u32 kFat32MaxCluster = 0x0FFFFFF6;
inline constexpr u32 kFat32EntryMask = 0x0FFFFFFF;

// A FAT16 or FAT32 boot sector for a volume the user names (a volume image, a
// partition): the FAT32 test, or the FAT16 test without its disk-geometry
// condition (63 sectors a track or 255 heads), which volumes made on image
// files and by cameras often lack. The deep scan keeps the full tests.
bool IsNamedFatVolumeBootSector(ByteView sector);

struct FatLayout {
  bool fat32 = false;   // 32-bit table entries (kinds 11 and 15)
  u32 spc = 0;          // sectors per cluster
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

  u32 EntryBytes() const { return fat32 ? 4 : 2; }
  // The highest valid cluster number.
  u32 LastCluster() const { return clusterCount + 1; }
  bool IsDataCluster(u64 c) const { return c >= 2 && c <= LastCluster(); }
  // First sector of cluster c; c must be a data cluster.
  u64 ClusterLba(u32 c) const { return dataStart + static_cast<u64>(c - 2) * spc; }
  u64 ClusterBytes() const { return static_cast<u64>(spc) * kSectorBytes; }
  // Whether a table entry marks the end of a chain.
  bool IsEndOfChain(u32 entry) const { return fat32 ? (entry & kFat32EntryMask) >= 0x0FFFFFF8 : entry >= 0xFFF8; }
};

// Derives the layout of a FAT volume starting at startLba. False (and out
// left with clusterCount 0) when the fields cannot describe a volume: sectors
// per cluster not a power of two from 1 to 128, no reserved sectors, a FAT
// count other than 1 or 2, a FAT size of 0, or tables and root directory that
// fill the whole volume. Sizes are computed in 64 bits, so no field can
// wrap another around; the cluster count is capped at what the table's entry
// width can number. volumeSectors (0: none) is the room the volume really
// has (its partition, or the image that holds it): a boot sector claiming
// more counts only the clusters that lie inside it.
bool ComputeFatLayout(ByteView boot, u64 startLba, bool fat32, FatLayout& out, u64 volumeSectors = 0);

// The layout of a FAT16 (kind 10), FAT32 (11) or rebuilt FAT32 (15) volume
// from its boot-sector copy and SectorCount; false for any other kind or a bad
// boot sector.
bool FatLayoutOf(const PartInfo& volume, FatLayout& out);

inline bool IsFatKind(FileSystemKind kind) {
  return kind == FileSystemKind::kFat16 || kind == FileSystemKind::kFat32 || kind == FileSystemKind::kRebuiltFat32;
}

// Entry c of a FAT copy: FAT16 the u16 at 2c, FAT32 the u32 at 4c with its
// four reserved top bits cleared. 0 past the end of the copy.
inline u32 FatEntryOf(ByteView table, bool fat32, u32 c) {
  if (fat32) return table.U32(static_cast<std::size_t>(c) * 4) & kFat32EntryMask;
  return table.U16(static_cast<std::size_t>(c) * 2);
}

// The volume's FAT copy as a view (empty when it has none).
inline ByteView FatTableView(const PartInfo& volume) {
  if (!volume.FatTable) return {};
  return ByteView(volume.FatTable->data(), volume.FatTable->size());
}

}  // namespace solvane
