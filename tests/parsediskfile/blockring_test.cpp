#include "parsediskfile/scanblock.h"

#include <gtest/gtest.h>

#include <thread>

namespace solvane {
namespace {

ScanBlock Filled(u64 lba) {
  ScanBlock b = ScanBlock::Allocate();
  b.ResetTail(lba);
  b.SetReadOk(true);
  b.Data()[0] = static_cast<u8>(lba / kChunkSectors);
  return b;
}

TEST(ScanBlockTest, TailHoldsTheLbaAndTheReadFlag) {
  ScanBlock b = ScanBlock::Allocate();
  ASSERT_TRUE(b.Allocated());
  EXPECT_EQ(b.Bytes().size(), 0x800200u);
  b.ResetTail(0x123456789ull);
  b.SetReadOk(true);
  const ByteView tail(b.Bytes().data() + 0x800000, 0x200);
  EXPECT_EQ(tail.U64(0), 0x123456789ull);
  EXPECT_EQ(tail.U32(8), 1u);
  for (std::size_t i = 12; i < 0x200; ++i) EXPECT_EQ(tail.U8(i), 0) << i;
  EXPECT_TRUE(b.ReadOk());
  b.ResetTail(7);
  EXPECT_FALSE(b.ReadOk());
  EXPECT_EQ(b.Lba(), 7u);
}

TEST(BlockRingTest, EightBlocksInOrderAndTheIndexRules) {
  BlockRing ring;
  ring.Allocate();
  ScanBlock spare;
  EXPECT_FALSE(ring.TryTake(spare));

  // Empty ring: the first block goes into the write index itself.
  ScanBlock b = Filled(0);
  ASSERT_TRUE(ring.TryPut(b));
  EXPECT_EQ(ring.WriteIndex(), 0u);
  for (u64 i = 1; i < 8; ++i) {
    ScanBlock next = Filled(i * kChunkSectors);
    ASSERT_TRUE(ring.TryPut(next));
    EXPECT_EQ(ring.WriteIndex(), i);
  }
  EXPECT_EQ(ring.Count(), 8u);
  ScanBlock ninth = Filled(8 * kChunkSectors);
  EXPECT_FALSE(ring.TryPut(ninth));
  EXPECT_EQ(ninth.Lba(), 8 * kChunkSectors);  // refused: the caller keeps its block

  ScanBlock worker = ScanBlock::Allocate();
  for (u64 i = 0; i < 8; ++i) {
    ASSERT_TRUE(ring.TryTake(worker));
    EXPECT_EQ(worker.Lba(), i * kChunkSectors);
    EXPECT_EQ(worker.Data()[0], i);
    // The read index moves on only while blocks remain.
    EXPECT_EQ(ring.ReadIndex(), i < 7 ? i + 1 : 7u);
  }
  EXPECT_EQ(ring.Count(), 0u);
  // Empty again: the next block lands in the write index, where the read index waits.
  ASSERT_TRUE(ring.TryPut(ninth));
  EXPECT_EQ(ring.WriteIndex(), 7u);
  ASSERT_TRUE(ring.TryTake(worker));
  EXPECT_EQ(worker.Lba(), 8 * kChunkSectors);
}

TEST(BlockRingTest, BlocksChangeHandsWithoutCopies) {
  BlockRing ring;
  ring.Allocate();
  ScanBlock reader = Filled(kChunkSectors);
  const u8* filled = reader.Bytes().data();
  ASSERT_TRUE(ring.TryPut(reader));
  EXPECT_FALSE(reader.Allocated());  // nothing spent yet to hand back

  ScanBlock worker = ScanBlock::Allocate();
  const u8* spent = worker.Bytes().data();
  ASSERT_TRUE(ring.TryTake(worker));
  EXPECT_EQ(worker.Bytes().data(), filled);  // the very buffer the reader filled

  EXPECT_EQ(ring.SpareCount(), 1u);
  // The worker's spent buffer is what the reader gets back next.
  ScanBlock again = Filled(2 * kChunkSectors);
  ASSERT_TRUE(ring.TryPut(again));
  EXPECT_EQ(again.Bytes().data(), spent);
  EXPECT_EQ(ring.SpareCount(), 0u);
}

TEST(BlockRingTest, AFullRingAndBothThreadsHoldTenBuffersAtMost) {
  BlockRing ring;
  ring.Allocate();
  int allocated = 0;
  ScanBlock reader;
  ScanBlock worker;
  // The worker stalls: the reader fills all eight slots and one more block.
  for (u64 i = 0; i < 9; ++i) {
    if (!reader.Allocated()) {
      reader = ScanBlock::Allocate();
      ++allocated;
    }
    reader.ResetTail(i * kChunkSectors);
    if (i < 8) {
      ASSERT_TRUE(ring.TryPut(reader));
    }
  }
  EXPECT_FALSE(ring.TryPut(reader));
  ASSERT_TRUE(ring.TryTake(worker));
  EXPECT_EQ(allocated, 9);  // eight slots and the reader's; the worker holds one of them now
  // From here on blocks only circulate.
  for (u64 i = 9; i < 40; ++i) {
    ASSERT_TRUE(ring.TryPut(reader));
    if (!reader.Allocated()) {
      reader = ScanBlock::Allocate();
      ++allocated;
    }
    reader.ResetTail(i * kChunkSectors);
    ASSERT_TRUE(ring.TryTake(worker));
  }
  EXPECT_LE(allocated, static_cast<int>(BlockRing::kMaxBuffers));
}

TEST(BlockRingTest, InterleavedPutsAndTakesKeepTheOrder) {
  BlockRing ring;
  ring.Allocate();
  constexpr u64 kBlocks = 100;
  std::thread producer([&] {
    ScanBlock b;
    for (u64 i = 0; i < kBlocks; ++i) {
      if (!b.Allocated()) b = ScanBlock::Allocate();
      b.ResetTail(i * kChunkSectors);
      ASSERT_TRUE(ring.Put(b, [] { return false; }));
    }
  });
  ScanBlock worker = ScanBlock::Allocate();
  std::vector<u64> seen;
  while (seen.size() < kBlocks) {
    ASSERT_TRUE(ring.Take(worker, [] { return false; }));
    seen.push_back(worker.Lba() / kChunkSectors);
    EXPECT_LE(ring.Count(), 8u);
  }
  producer.join();
  for (u64 i = 0; i < kBlocks; ++i) EXPECT_EQ(seen[i], i);
}

TEST(BlockRingTest, WaitsGiveUpWhenAsked) {
  BlockRing ring;
  ring.Allocate();
  ScanBlock worker = ScanBlock::Allocate();
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    ring.Wake();
  });
  EXPECT_FALSE(ring.Take(worker, [&] { return stop.load(); }));
  stopper.join();
}

TEST(ChunkMapTest, StatesAndReset) {
  ChunkMap map;
  map.Reset(5);
  EXPECT_EQ(map.Size(), 5u);
  map.Set(0, kChunkProcessed);
  map.Set(1, kChunkRead);
  map.Set(3, kChunkProcessed);
  map.Set(9, kChunkProcessed);  // past the end: ignored
  EXPECT_EQ(map.Get(9), kChunkNotRead);
  EXPECT_EQ(map.CountProcessed(), 2u);
  map.ResetReadToNotRead();
  EXPECT_EQ(map.Copy(), (std::vector<u8>{2, 0, 0, 2, 0}));
}

TEST(PrioQueueTest, RefusedEntriesAreDiscarded) {
  PrioQueue q;
  for (u64 lba : {5u, 7u, 9u, 11u}) q.Push(lba);
  EXPECT_EQ(q.PopFirst([](u64 lba) { return lba > 8; }), 9u);
  EXPECT_EQ(q.Entries(), (std::vector<u64>{11}));
  EXPECT_FALSE(q.PopFirst([](u64) { return false; }).has_value());
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace solvane
