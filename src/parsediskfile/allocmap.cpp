/*
 * Turns a volume's allocation map into the chunk-aligned LBAs of a sector range that hold at least
 * one free cluster. FreeClusterChunks walks clusters from dataStartLba and asks ClusterFree about
 * each one. It jumps over clusters inside a chunk already queued, and over bitmap bytes that mark
 * eight clusters allocated. Chunks are appended ascending without duplicates.
 */
#include "parsediskfile/allocmap.h"

#include <algorithm>
#include <cstdint>

#include "parsediskfile/scanblock.h"
#include "parsefilesystem/parsefat/fatlayout.h"

namespace solvane {

namespace {

bool ClusterFree(const AllocationMap& map, u64 index) {
  switch (map.kind) {
    case AllocationMap::Kind::kFatTable: {
      const u64 c = index + map.firstCluster;
      // The bytes that end entry c (FAT12 packs two entries in three bytes).
      const u64 end = map.fatBits == 12 ? c + c / 2 + 2 : (c + 1) * (map.fatBits / 8);
      // A table cut short, or a cluster number beyond 32 bits, counts as free.
      if (end > map.bytes.size() || c > UINT32_MAX) return true;
      const ByteView table(map.bytes.data(), map.bytes.size());
      // Any width other than 12 or 32 is read as 16.
      const FatBits bits = map.fatBits == 12 ? FatBits::k12 : map.fatBits == 32 ? FatBits::k32 : FatBits::k16;
      return FatEntryOf(table, bits, static_cast<u32>(c)) == 0;
    }
    case AllocationMap::Kind::kClusterBitmap: {
      const u64 c = index + map.firstCluster;
      // Cluster c is bit c % 8 of byte c / 8; for example, cluster 10 is bit 2 of byte 1.
      if (c / 8 >= map.bytes.size()) return true;
      return (map.bytes[c / 8] & (1u << (c % 8))) == 0;
    }
    case AllocationMap::Kind::kWholeVolume: return true;
    case AllocationMap::Kind::kNone: return false;
  }
  return false;
}

}  // namespace

std::vector<u64> FreeClusterChunks(const AllocationMap& map, u64 startLba, u64 sectorCount) {
  std::vector<u64> chunks;
  if (sectorCount == 0 || map.kind == AllocationMap::Kind::kNone) return chunks;
  const u64 end = startLba + sectorCount;  // exclusive
  if (map.kind == AllocationMap::Kind::kWholeVolume) {
    for (u64 lba = ChunkFloor(startLba); lba < end; lba += kChunkSectors) chunks.push_back(lba);
    return chunks;
  }
  if (map.clusterSectors == 0 || map.dataStartLba >= end) return chunks;
  const u64 spc = map.clusterSectors;
  // Clusters that start inside the range.
  const u64 maxClusters = (end - map.dataStartLba + spc - 1) / spc;
  const u64 clusters = std::min(map.clusterCount, maxClusters);
  for (u64 i = 0; i < clusters; ++i) {
    // Whole bitmap bytes that say "all allocated" are passed over at once.
    if (map.kind == AllocationMap::Kind::kClusterBitmap) {
      const u64 c = i + map.firstCluster;
      // Requires a byte-aligned cluster, a byte inside the bitmap, and eight clusters left in the
      // range.
      if (c % 8 == 0 && c / 8 < map.bytes.size() && map.bytes[c / 8] == 0xFF && i + 8 <= clusters) {
        // Seven here plus the loop's increment pass all eight clusters.
        i += 7;
        continue;
      }
    }
    if (!ClusterFree(map, i)) continue;
    const u64 first = std::max(map.dataStartLba + i * spc, startLba);
    const u64 last = std::min(map.dataStartLba + (i + 1) * spc, end) - 1;
    // A cluster lying wholly before startLba gives first > last.
    if (first > last) continue;
    for (u64 chunk = ChunkFloor(first); chunk <= last; chunk += kChunkSectors) {
      // Skips a chunk already queued by the previous cluster.
      if (chunks.empty() || chunk > chunks.back()) chunks.push_back(chunk);
    }
    // The clusters that lie wholly inside the last queued chunk need no look.
    const u64 nextChunk = ChunkFloor(last) + kChunkSectors;
    const u64 next = (nextChunk - map.dataStartLba) / spc;  // the cluster holding nextChunk
    // i becomes one less than next, because the loop's increment lands on next.
    if (next > i + 1) i = next - 1;
  }
  return chunks;
}

}  // namespace solvane
