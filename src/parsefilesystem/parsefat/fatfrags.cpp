#include "parsefilesystem/parsefat/fatfrags.h"

#include <algorithm>

#include "parsefilesystem/parsefat/fatlayout.h"

namespace solvane {

namespace {

bool InsideExtents(const std::vector<ReadSegment>& extents, u64 lba) {
  return std::any_of(extents.begin(), extents.end(),
                     [lba](const ReadSegment& s) { return lba >= s.startLba && lba - s.startLba < s.sectorCount; });
}

}  // namespace

bool GetFatFileFrags(const PartInfo& volume, const FoundFileInfo& file, std::vector<ReadSegment>& out) {
  out.clear();
  FatLayout layout;
  if (!FatLayoutOf(volume, layout)) return false;
  const u32 firstCluster = file.dataInfo;
  if (!layout.IsDataCluster(firstCluster)) return false;

  if ((file.flags & (kFlagInUse | kFlagFolder)) == kFlagFolder) {
    // A deleted folder: its chain is gone; one cluster at least, at its start.
    const u64 sectors = std::max<u64>((file.size + kSectorBytes - 1) / kSectorBytes, layout.spc);
    out.push_back({0, 0, layout.ClusterLba(firstCluster), sectors});
    return true;
  }

  const ByteView table = FatTableView(volume);
  const u64 clusterBytes = layout.ClusterBytes();
  // A file never holds more clusters than its size needs, nor than the volume has.
  const u64 budget =
      std::min<u64>(std::max<u64>((file.size + clusterBytes - 1) / clusterBytes, 1), layout.clusterCount);
  u64 taken = 0;
  u32 highestTaken = 0;
  u32 c = firstCluster;
  while (layout.IsDataCluster(c) && taken < budget) {
    const u64 lba = layout.ClusterLba(c);
    if (!out.empty() && out.back().startLba + out.back().sectorCount == lba) {
      out.back().sectorCount += layout.spc;
    } else {
      out.push_back({0, 0, lba, layout.spc});
    }
    ++taken;
    highestTaken = std::max(highestTaken, c);
    if (taken * clusterBytes >= file.size) break;
    const u32 next = FatEntryOf(table, layout, c);
    // A free entry (a deleted file), an end mark before the size is covered,
    // or a link out of the volume: go on with the next cluster.
    c = (next != 0 && next <= layout.LastCluster()) ? next : c + 1;
    // A link back into clusters already taken is a loop in the chain.
    if (c <= highestTaken && layout.IsDataCluster(c) && InsideExtents(out, layout.ClusterLba(c))) break;
  }
  return !out.empty();
}

}  // namespace solvane
