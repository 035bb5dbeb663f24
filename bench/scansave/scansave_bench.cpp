// Saving and loading a scan of 1,000,000 hits: a 64 GiB device whose
// chunks hold files, FAT directory sectors and boot sectors, as a deep scan
// of a full card leaves them. Reports the file's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "parsediskfile/scanblock.h"
#include "scansave/scansavefile.h"

namespace solvane {
namespace {

constexpr u64 kHits = 1000000;
constexpr u64 kDeviceSectors = u64{64} << 21;  // 64 GiB

// Builds a whole scan in memory: every chunk is marked processed, and the hits are spread evenly
// over the chunks, with each chunk's batch handed to the store in chunk order.
struct Scan {
  SavedDevice device;
  std::vector<u8> map;
  FoundStore store;
  DocDetailsStore details;

  Scan() {
    device.mode = 1;
    device.devSectors = device.sectorCount = kDeviceSectors;
    device.modelName = u"bench card";
    const u64 chunks = kDeviceSectors / kChunkSectors;
    map.assign(chunks, kChunkProcessed);
    store.Reset(kDeviceSectors);
    std::array<u8, 512> sector{};
    FatDirSummary dir;
    dir.kind = FatDirSectorKind::kOther;
    const u32 doc = details.Add(*MakeDocDetails(u"Title", u"", u"", u""));
    // Rounded up so that the chunks can hold all kHits; both loops stop once kHits are made, so
    // the last chunks may get fewer hits or none.
    const u64 perChunk = kHits / chunks + 1;
    u64 made = 0;
    for (u64 c = 0; c < chunks && made < kHits; ++c) {
      std::vector<SignatureHit> hits;
      for (u64 i = 0; i < perChunk && made < kHits; ++i, ++made) {
        const u64 lba = c * kChunkSectors + i * 8;
        // Hits at i = 0, 50, 100, ... keep a sector copy, and the other multiples of 5 keep a FAT
        // directory summary. The rest are type 40 hits sized 4096 × i, and those at multiples of 7
        // point to the one doc entry.
        if (i % 50 == 0) {
          hits.push_back({227, 4, lba, 0, store.KeepSectorCopy(ByteView(sector.data(), sector.size()))});
        } else if (i % 5 == 0) {
          hits.push_back({229, 4, lba, 512, store.KeepFatDir(dir)});
        } else {
          hits.push_back({40, 4, lba, 4096 * i, i % 7 == 0 ? doc : 0});
        }
      }
      store.StoreBlockHits(std::move(hits), c * kChunkSectors);
    }
  }
  // The source points into this Scan, so the Scan must outlive every write that uses it; rangeLast
  // is the first sector of the last chunk.
  ScanSaveSource Source() const {
    ScanSaveSource s;
    s.device = &device;
    s.chunkMap = map;
    s.rangeLast = (kDeviceSectors / kChunkSectors - 1) * kChunkSectors;
    s.store = &store;
    s.details = &details;
    return s;
  }
};

// The process id in the name keeps two runs at the same time from writing the same file.
std::string BenchPath() {
  return (std::filesystem::temp_directory_path() / ("solvane-scansave-bench-" + std::to_string(::getpid()) + ".dat"))
      .string();
}

void BM_SaveMillionHits(benchmark::State& state) {
  const Scan scan;
  const std::string path = BenchPath();
  ScanSaveLayout layout;
  for (auto _ : state) {
    std::string error;
    // Each iteration overwrites the same path; layout keeps the figures of the last write.
    if (!WriteScanData(path, scan.Source(), error, &layout)) state.SkipWithError(error.c_str());
  }
  state.counters["hits"] = static_cast<double>(scan.store.HitCount());
  state.counters["fileMiB"] = static_cast<double>(layout.size) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveMillionHits)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadMillionHits(benchmark::State& state) {
  const std::string path = BenchPath();
  {
    const Scan scan;
    std::string error;
    if (!WriteScanData(path, scan.Source(), error)) state.SkipWithError(error.c_str());
  }
  u64 hits = 0;
  for (auto _ : state) {
    SavedScan loaded;
    std::string error;
    if (!ReadScanData(path, loaded, error)) state.SkipWithError(error.c_str());
    hits = loaded.store.HitCount();
  }
  state.counters["hits"] = static_cast<double>(hits);
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadMillionHits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace solvane

BENCHMARK_MAIN();
