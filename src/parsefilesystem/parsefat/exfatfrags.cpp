#include "parsefilesystem/parsefat/exfatfrags.h"

#include <algorithm>

#include "parsefilesystem/parsefat/exfat.h"

namespace solvane {

namespace {

bool InBitmap(const PartInfo& volume, u32 c) {
  return volume.AllocBitmap && c >= 2 && (c - 2) / 8 < volume.AllocBitmap->size();
}

}  // namespace

void GetExfatClusters(const PartInfo& volume, const FoundFileInfo& file, std::vector<u32>& out) {
  out.clear();
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return;
  const u32 firstCluster = file.dataInfo;
  if (!layout.IsDataCluster(firstCluster)) return;
  const u64 clusterBytes = layout.ClusterBytes();
  // Never more clusters than the size needs, nor than the volume has.
  const u64 budget = std::min<u64>((file.size + clusterBytes - 1) / clusterBytes, layout.clusterCount);
  if ((file.flags & kFlagExfatChain) == 0) {
    for (u64 c = firstCluster; out.size() < budget && layout.IsDataCluster(c); ++c) out.push_back(static_cast<u32>(c));
    return;
  }
  u32 highest = 0;
  u32 c = firstCluster;
  while (out.size() < budget && layout.IsDataCluster(c)) {
    out.push_back(c);
    highest = std::max(highest, c);
    u32 next = ExfatFatEntry(volume, c);
    // A free or end entry, or one outside the bitmap: the next cluster.
    if (next == 0xFFFFFFFF || next == 0 || !InBitmap(volume, next)) next = c + 1;
    if (next < 2) break;
    // A link back into clusters already taken is a loop in the chain.
    if (next <= highest && std::find(out.begin(), out.end(), next) != out.end()) break;
    c = next;
  }
}

bool GetExfatFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  out.clear();
  ExfatLayout layout;
  if (!ExfatLayoutOf(volume, layout)) return false;
  if (file.extents) {
    // Built when the file was listed: its valid bytes, then zeros.
    for (const FileFrag& f : file.extents.Frags()) out.push_back({0, 0, f.startLba, f.sectorCount});
    return !out.empty();
  }
  std::vector<u32> clusters;
  GetExfatClusters(volume, file, clusters);
  const u64 spc = layout.Spc();
  for (u32 c : clusters) {
    const u64 lba = layout.ClusterLba(c);
    if (!out.empty() && out.back().startLba + out.back().sectorCount == lba) {
      out.back().sectorCount += spc;
    } else {
      out.push_back({0, 0, lba, spc});
    }
  }
  return !out.empty();
}

}  // namespace solvane
