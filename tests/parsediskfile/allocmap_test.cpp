#include "parsediskfile/allocmap.h"

#include <gtest/gtest.h>

#include "parsediskfile/fsallocmap.h"
#include "parsediskfile/scanblock.h"
#include "parsefilesystem/parsefat/fatlayout.h"

namespace solvane {
namespace {

constexpr u64 C = kChunkSectors;

// A FAT32 volume at 2048 whose clusters (8 sectors each) start at 4096.
AllocationMap Fat32(u32 clusters) {
  AllocationMap m;
  m.kind = AllocationMap::Kind::kFatTable;
  m.fatBits = 32;
  m.clusterSectors = 8;
  m.dataStartLba = 4096;
  m.firstCluster = 2;
  m.clusterCount = clusters;
  m.bytes.assign((clusters + 2) * 4, 0);
  for (u32 c = 0; c < clusters + 2; ++c) PutU32(m.bytes, c * 4, 0xFFFFFFFF);  // all taken
  return m;
}

void FreeFat32(AllocationMap& m, u32 cluster) { PutU32(m.bytes, cluster * 4, 0); }

TEST(FreeClusterChunksTest, FatTableChunksWithAFreeCluster) {
  const u32 clusters = 20000;  // 160000 sectors from 4096
  AllocationMap m = Fat32(clusters);
  const u64 start = 2048;
  const u64 count = 4096 - 2048 + clusters * 8ull;
  EXPECT_TRUE(FreeClusterChunks(m, start, count).empty());  // a full volume

  // Cluster 2 (LBA 4096, chunk 0), the last cluster of chunk 2 and the
  // first cluster of chunk 5.
  FreeFat32(m, 2);
  FreeFat32(m, static_cast<u32>((3 * C - 8 - 4096) / 8 + 2));
  FreeFat32(m, static_cast<u32>((5 * C - 4096) / 8 + 2));
  EXPECT_EQ(FreeClusterChunks(m, start, count), (std::vector<u64>{0, 2 * C, 5 * C}));
  // FAT16 entries are two bytes wide.
  AllocationMap fat16 = m;
  fat16.fatBits = 16;
  fat16.bytes.assign((clusters + 2) * 2, 0xFF);
  PutU16(fat16.bytes, 2 * 9000, 0);
  EXPECT_EQ(FreeClusterChunks(fat16, start, count), (std::vector<u64>{ChunkFloor(4096 + 8998 * 8)}));
}

// FAT12 packs two entries into three bytes: an even cluster's entry is the
// low 12 bits of the u16 at 1.5 c, an odd one's the high 12 bits.
TEST(FreeClusterChunksTest, Fat12EntriesAreTwelveBitsWide) {
  AllocationMap m;
  m.kind = AllocationMap::Kind::kFatTable;
  m.fatBits = 12;
  m.clusterSectors = 64;
  m.dataStartLba = 2048;
  m.firstCluster = 2;
  m.clusterCount = 4000;  // 256000 sectors: chunks 0 .. 15
  m.bytes.assign((4002 * 3 + 1) / 2, 0xFF);
  const u64 count = 4000 * 64;
  EXPECT_TRUE(FreeClusterChunks(m, 2048, count).empty());
  auto freeCluster = [&](u32 c) {
    const std::size_t at = c + c / 2;
    if (c % 2 == 0) {
      m.bytes[at] = 0;
      m.bytes[at + 1] &= 0xF0;
    } else {
      m.bytes[at] &= 0x0F;
      m.bytes[at + 1] = 0;
    }
  };
  freeCluster(1000);  // LBA 2048 + 998 * 64 = 65920: chunk 4
  freeCluster(3001);  // LBA 2048 + 2999 * 64 = 193984: chunk 11
  EXPECT_EQ(FreeClusterChunks(m, 2048, count), (std::vector<u64>{4 * C, 11 * C}));
  // Its neighbours in the same three bytes stay taken.
  for (u32 c : {999u, 1001u, 3000u, 3002u}) {
    const ByteView table(m.bytes.data(), m.bytes.size());
    EXPECT_EQ(FatEntryOf(table, FatBits::k12, c), 0xFFFu) << c;
  }
}

TEST(FreeClusterChunksTest, ClusterAcrossAChunkBoundaryQueuesBothChunks) {
  AllocationMap m;
  m.kind = AllocationMap::Kind::kClusterBitmap;
  m.clusterSectors = 8;
  m.dataStartLba = C - 4;  // cluster 0 covers C-4 .. C+3
  m.clusterCount = 4096;
  m.bytes.assign(512, 0xFF);
  m.bytes[0] = 0xFE;  // cluster 0 free
  EXPECT_EQ(FreeClusterChunks(m, C - 4, 4096 * 8), (std::vector<u64>{0, C}));
}

TEST(FreeClusterChunksTest, NtfsBitmapSkipsFullBytesAndCountsAMissingTailAsFree) {
  AllocationMap m;
  m.kind = AllocationMap::Kind::kClusterBitmap;
  m.clusterSectors = 8;
  m.dataStartLba = 10 * C;    // volume start
  m.clusterCount = 2048 * 4;  // four chunks of clusters, 256 bitmap bytes each
  m.bytes.assign(m.clusterCount / 8, 0xFF);
  m.bytes[256 * 2 + 100] = 0x7F;  // one free cluster in the third chunk
  EXPECT_EQ(FreeClusterChunks(m, 10 * C, 4 * C), (std::vector<u64>{12 * C}));
  // A bitmap cut short: the clusters it does not cover are scanned.
  m.bytes.resize(256 * 3);
  EXPECT_EQ(FreeClusterChunks(m, 10 * C, 4 * C), (std::vector<u64>{12 * C, 13 * C}));
}

TEST(FreeClusterChunksTest, WholeVolumeAndUnusableMaps) {
  AllocationMap exfat;
  exfat.kind = AllocationMap::Kind::kWholeVolume;
  EXPECT_EQ(FreeClusterChunks(exfat, C + 5, 2 * C), (std::vector<u64>{C, 2 * C, 3 * C}));
  AllocationMap broken = Fat32(100);
  broken.clusterSectors = 0;
  EXPECT_TRUE(FreeClusterChunks(broken, 0, 100000).empty());
  EXPECT_TRUE(FreeClusterChunks(AllocationMap{}, 0, 100000).empty());
  // Clusters past the range end are not looked at.
  AllocationMap huge = Fat32(10);
  huge.clusterCount = ~0ull;
  huge.bytes.clear();  // every cluster "missing", so free
  EXPECT_EQ(FreeClusterChunks(huge, 0, 2 * C), (std::vector<u64>{0, C}));
}

}  // namespace
}  // namespace solvane

namespace solvane {
namespace {

TEST(LoadFsAllocationMapTest, ExfatIsWholeAndUnreadableVolumesHaveNoMap) {
  PartInfo v;
  v.StartLba = 2048;
  v.SectorCount = 100000;
  AllocationMap m;
  v.FsKind = FileSystemKind::kExfat;
  ASSERT_TRUE(LoadFsAllocationMap(v, m));
  EXPECT_EQ(m.kind, AllocationMap::Kind::kWholeVolume);
  // FAT volumes without a usable boot sector, and volumes of no file system.
  for (FileSystemKind k : {FileSystemKind::kFat16, FileSystemKind::kFat32, FileSystemKind::kNone}) {
    v.FsKind = k;
    EXPECT_FALSE(LoadFsAllocationMap(v, m));
    EXPECT_EQ(m.kind, AllocationMap::Kind::kNone);
  }
  // An NTFS boot sector without a cluster size: no map (and no read).
  v.FsKind = FileSystemKind::kNtfs;
  v.DevicePath = "mem:no-such-device";
  EXPECT_FALSE(LoadFsAllocationMap(v, m));
}

}  // namespace
}  // namespace solvane
