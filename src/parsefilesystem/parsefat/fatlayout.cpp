/*
 * Derives a FAT volume's geometry from its boot sector, keeping every sector count and LBA in
 * 512-byte units whatever the volume's own sector size. ComputeFatLayout checks the boot fields
 * and places the tables, the fixed root and the data area after the reserved sectors. It bounds
 * the cluster count by the volume's size, the FAT width and the table's own length. FatLayoutOf
 * picks the width from the volume's file-system kind and then calls ComputeFatLayout.
 */
#include "parsefilesystem/parsefat/fatlayout.h"

#include <bit>

#include "storage/bootsector.h"

namespace solvane {

bool ComputeFatLayout(ByteView boot, u64 startLba, FatBits bits, FatLayout& out, u64 volumeSectors) {
  out = FatLayout{};
  const bool fat32 = bits == FatBits::k32;
  out.fat32 = fat32;
  out.bits = bits;
  const u32 bytesPerSector = BootBytesPerSector(boot);
  if (bytesPerSector == 0) return false;
  // For example, 4096-byte logical sectors give a ratio of 8, so 8 sectors per cluster become 64
  // units.
  const u64 ratio = bytesPerSector / kSectorBytes;  // our sectors per logical sector
  const u32 spc = boot.U8(fatboot::kSectorsPerCluster);
  // Only 1, 2, 4 and so on up to 128 are accepted.
  if (spc == 0 || spc > 128 || !std::has_single_bit(spc)) return false;
  const u32 reserved = boot.U16(fatboot::kReservedSectors);
  const u32 fatCount = boot.U8(fatboot::kFatCount);
  if (reserved == 0 || fatCount < 1 || fatCount > 2) return false;
  u64 fatSize = boot.U16(fatboot::kFatSize16);
  if (fatSize == 0) fatSize = boot.U32(fatboot::kFatSize32);
  if (fatSize == 0) return false;
  u64 total = FatTotalSectors(boot);

  out.spc = static_cast<u32>(spc * ratio);
  out.reserved = static_cast<u32>(reserved * ratio);
  out.fatCount = fatCount;
  out.rootEntries = boot.U16(fatboot::kRootEntries);
  out.fatSize = fatSize * ratio;
  // For example, 512 root entries of 32 bytes with 512-byte sectors fill 32 sectors. A FAT32 boot
  // sector with 0 root entries gives 0.
  out.rootDirSectors = ((static_cast<u64>(out.rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector) * ratio;
  out.firstFatLba = startLba + out.reserved;
  out.secondFatLba = fatCount == 2 ? out.firstFatLba + out.fatSize : 0;
  out.rootDirLba = startLba + out.reserved + fatCount * out.fatSize;
  out.dataStart = out.rootDirLba + out.rootDirSectors;
  total *= ratio;
  out.totalSectors = total;
  out.rootCluster = fat32 ? boot.U32(fatboot::kRootCluster) : 0;

  const u64 meta = out.reserved + fatCount * out.fatSize + out.rootDirSectors;
  // A nonzero volume size smaller than the boot sector's claim caps total.
  if (volumeSectors != 0 && volumeSectors < total) total = volumeSectors;
  if (total <= meta) return false;  // the tables fill (or overrun) the volume
  u64 clusters = (total - meta) / out.spc;
  const u32 maxCluster = bits == FatBits::k12 ? kFat12MaxCluster : (fat32 ? kFat32MaxCluster : kFat16MaxCluster);
  if (clusters > maxCluster - 1) clusters = maxCluster - 1;
  // Never more clusters than the table has entries for (a volume that claims
  // more is read as far as its table goes).
  const u64 tableBytes = out.fatSize * kSectorBytes;
  // A FAT12 entry takes 1.5 bytes. For example, a 9-sector table holds 4608 bytes, which is 3072
  // entries, and at most 3070 clusters after the first two entries.
  const u64 tableEntries = bits == FatBits::k12 ? tableBytes * 2 / 3 : tableBytes / out.EntryBytes();
  if (tableEntries < 3) return false;
  if (clusters > tableEntries - 2) clusters = tableEntries - 2;
  out.clusterCount = static_cast<u32>(clusters);
  return out.clusterCount != 0;
}

bool FatLayoutOf(const PartInfo& volume, FatLayout& out) {
  FatBits bits = FatBits::k32;
  switch (volume.FsKind) {
    case FileSystemKind::kFat12: bits = FatBits::k12; break;
    case FileSystemKind::kFat16: bits = FatBits::k16; break;
    case FileSystemKind::kFat32:
    case FileSystemKind::kRebuiltFat32: bits = FatBits::k32; break;
    case FileSystemKind::kNone:
    case FileSystemKind::kExfat:
    case FileSystemKind::kNtfs:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    // Kinds that are not FAT reset out and give no layout.
    case FileSystemKind::kRebuiltExfat: out = FatLayout{}; return false;
  }
  return ComputeFatLayout(volume.Boot(), volume.StartLba, bits, out, volume.SectorCount);
}

}  // namespace solvane
