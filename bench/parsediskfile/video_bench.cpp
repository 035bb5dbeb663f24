// The camera-video passes over 8 MiB blocks: the MP4/MOV block pass (every
// byte looked at, the chain windows searched) over random bytes, and the MTS
// walker over a stream of 192-byte packets.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "parsediskfile/mtsassembly.h"
#include "parsediskfile/videoassembly.h"

namespace {

using namespace solvane;

std::vector<u8> RandomBlock(unsigned seed) {
  std::vector<u8> block(kBlockBytes);
  std::mt19937 gen(seed);
  for (auto& b : block) b = static_cast<u8>(gen());
  return block;
}

void BM_VideoPassRandom(benchmark::State& state) {
  const std::vector<u8> block = RandomBlock(1);
  VideoCollector collector;
  collector.Begin();
  u64 lba = 0;
  for (auto _ : state) {
    collector.HandBlock(ByteView(block), lba);
    lba += kBlockSectors;
  }
  collector.Finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BM_VideoPassRandom)->Unit(benchmark::kMillisecond);

void BM_MtsWalkPackets(benchmark::State& state) {
  std::vector<u8> block(kBlockBytes);
  static const u32 pids[] = {0x0000, 0x1011, 0x1100, 0x1200};
  std::array<int, 4> cc{};
  u64 lba = 0;
  MtsWalker walker;
  walker.Begin();
  for (auto _ : state) {
    // A continuing stream: the packets go on from block to block.
    for (std::size_t at = 0; at + kMtsPacketBytes <= block.size(); at += kMtsPacketBytes) {
      const std::size_t which = (at / kMtsPacketBytes) % 4;
      block[at + 4] = 0x47;
      block[at + 5] = static_cast<u8>(pids[which] >> 8);
      block[at + 6] = static_cast<u8>(pids[which]);
      block[at + 7] = static_cast<u8>(0x10 | cc[which]);
      cc[which] = (cc[which] + 1) & 15;
    }
    walker.HandBlock(ByteView(block), lba);
    lba += kBlockSectors;
  }
  walker.Finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BM_MtsWalkPackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
