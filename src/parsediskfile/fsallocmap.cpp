/*
 * Loads the allocation map a free-space scan uses for one volume, chosen by its file-system kind.
 * NTFS gives its cluster bitmap, with cluster 0 at the volume's first sector. FAT12, FAT16 and
 * FAT32 give the bytes of a table copy, with cluster 2 at the data area. exFAT gives a
 * whole-volume map, and every other kind gives no map.
 */
#include "parsediskfile/fsallocmap.h"

#include "parsefilesystem/parsefat/fatlayout.h"
#include "parsefilesystem/parsefat/fattable.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

namespace solvane {

bool LoadFsAllocationMap(const PartInfo& volume, AllocationMap& out) {
  // Reset first, so a false answer never leaves an earlier volume's map in out.
  out = AllocationMap{};
  switch (volume.FsKind) {
    case FileSystemKind::kNtfs: {
      const u32 clusterSectors = NtfsClusterSectors(volume);
      const u64 clusters = NtfsVolumeClusters(volume);
      // Zero geometry could not map clusters to sectors, so this fails before the bitmap is read.
      if (clusterSectors == 0 || clusters == 0) return false;
      std::vector<u8> bitmap;
      if (!ReadNtfsClusterBitmap(volume, bitmap) || bitmap.empty()) return false;
      out.kind = AllocationMap::Kind::kClusterBitmap;
      out.bytes = std::move(bitmap);
      out.clusterSectors = clusterSectors;
      out.dataStartLba = volume.StartLba;  // cluster 0 starts the volume
      out.firstCluster = 0;
      out.clusterCount = clusters;
      return true;
    }
    // exFAT: every cluster counts as free.
    case FileSystemKind::kExfat: out.kind = AllocationMap::Kind::kWholeVolume; return true;
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32: {
      FatLayout layout;
      if (!FatLayoutOf(volume, layout) || layout.clusterCount == 0) return false;
      std::vector<u8> table;
      if (!ReadFatCopy(volume, table) || table.empty()) return false;
      out.kind = AllocationMap::Kind::kFatTable;
      out.bytes = std::move(table);
      out.fatBits = static_cast<u32>(layout.bits);
      out.clusterSectors = layout.spc;
      out.dataStartLba = layout.dataStart;  // cluster 2
      out.firstCluster = 2;
      out.clusterCount = layout.clusterCount;
      return true;
    }
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  // Reached only for a kind value outside the enumerators listed above.
  return false;
}

}  // namespace solvane
