#include "parsefilesystem/parsefat/fatlayout.h"

#include <bit>

#include "storage/bootsector.h"

namespace solvane {

bool ComputeFatLayout(ByteView boot, u64 startLba, bool fat32, FatLayout& out, u64 volumeSectors) {
  out = FatLayout{};
  out.fat32 = fat32;
  const u32 spc = boot.U8(fatboot::kSectorsPerCluster);
  if (spc == 0 || spc > 128 || !std::has_single_bit(spc)) return false;
  const u32 reserved = boot.U16(fatboot::kReservedSectors);
  const u32 fatCount = boot.U8(fatboot::kFatCount);
  if (reserved == 0 || fatCount < 1 || fatCount > 2) return false;
  u64 fatSize = boot.U16(fatboot::kFatSize16);
  if (fatSize == 0) fatSize = boot.U32(fatboot::kFatSize32);
  if (fatSize == 0) return false;
  u64 total = boot.U16(fatboot::kTotalSectors16);
  if (total == 0) total = boot.U32(fatboot::kTotalSectors32);

  out.spc = spc;
  out.reserved = reserved;
  out.fatCount = fatCount;
  out.rootEntries = boot.U16(fatboot::kRootEntries);
  out.fatSize = fatSize;
  out.rootDirSectors = (static_cast<u64>(out.rootEntries) * 32 + kSectorBytes - 1) / kSectorBytes;
  out.firstFatLba = startLba + reserved;
  out.secondFatLba = fatCount == 2 ? out.firstFatLba + fatSize : 0;
  out.rootDirLba = startLba + reserved + fatCount * fatSize;
  out.dataStart = out.rootDirLba + out.rootDirSectors;
  out.totalSectors = total;
  out.rootCluster = fat32 ? boot.U32(fatboot::kRootCluster) : 0;

  const u64 meta = reserved + fatCount * fatSize + out.rootDirSectors;
  if (volumeSectors != 0 && volumeSectors < total) total = volumeSectors;
  if (total <= meta) return false;  // the tables fill (or overrun) the volume
  u64 clusters = (total - meta) / spc;
  const u64 maxClusters = (fat32 ? kFat32MaxCluster : kFat16MaxCluster) - 1;
  if (clusters > maxClusters) clusters = maxClusters;
  out.clusterCount = static_cast<u32>(clusters);
  return out.clusterCount != 0;
}

bool IsNamedFatVolumeBootSector(ByteView sector) {
  if (IsFat16BootSector(sector) || IsFat32BootSector(sector)) return true;
  if (!HasBootSignature(sector) || !sector.Equals(54, "FAT16")) return false;
  if (sector.U8(0) != 0xEB && sector.U8(2) != 0x90) return false;
  const u16 bps = sector.U16(11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const u32 spc = sector.U8(fatboot::kSectorsPerCluster);
  if (spc == 0 || spc > 128 || !std::has_single_bit(spc)) return false;
  const u8 fats = sector.U8(fatboot::kFatCount);
  return (fats == 1 || fats == 2) && sector.U8(21) == 0xF8;
}

bool FatLayoutOf(const PartInfo& volume, FatLayout& out) {
  if (!IsFatKind(volume.FsKind)) {
    out = FatLayout{};
    return false;
  }
  return ComputeFatLayout(volume.Boot(), volume.StartLba, volume.FsKind != FileSystemKind::kFat16, out,
                          volume.SectorCount);
}

}  // namespace solvane
