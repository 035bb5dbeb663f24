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
  auto take = [&](u32 c) {
    const u64 lba = layout.ClusterLba(c);
    if (!out.empty() && out.back().startLba + out.back().sectorCount == lba) {
      out.back().sectorCount += layout.spc;
    } else {
      out.push_back({0, 0, lba, layout.spc});
    }
  };
  // Without a FAT copy every cluster reads as free.
  auto used = [&](u32 c) { return FatEntryOf(table, layout, c) != 0; };

  if ((file.flags & kFlagInUse) == 0 || table.empty()) {
    if (used(firstCluster)) return false;
    u64 taken = 0;
    for (u32 c = firstCluster; layout.IsDataCluster(c) && taken < budget; ++c) {
      if (used(c)) continue;
      take(c);
      ++taken;
    }
    return !out.empty();
  }

  u64 taken = 0;
  u32 highestTaken = 0;
  u32 c = firstCluster;
  while (layout.IsDataCluster(c) && taken < budget) {
    take(c);
    ++taken;
    highestTaken = std::max(highestTaken, c);
    if (taken * clusterBytes >= file.size) break;
    const u32 next = FatEntryOf(table, layout, c);
    if (!layout.IsDataCluster(next)) break;  // an end mark, free, bad or outside: the chain stops
    // A link back into clusters already taken is a loop in the chain.
    if (next <= highestTaken && InsideExtents(out, layout.ClusterLba(next))) break;
    c = next;
  }
  return !out.empty();
}

}  // namespace solvane
