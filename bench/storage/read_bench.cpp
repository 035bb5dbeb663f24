// Sequential reads of a page-cached image through ReadDevSector in scan-block
// sized requests (16384 sectors), the scan reader's access pattern.
//
// The image is SOLVANE_BENCH_IMAGE when set, else a 1 GiB file of
// pseudo-random bytes made once under the temporary folder. Compare the
// figure with `cat image >/dev/null` on the same cached file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "storage/devhandle.h"

namespace {

using namespace solvane;

std::string BenchImage() {
  if (const char* given = std::getenv("SOLVANE_BENCH_IMAGE")) return given;
  const auto path = std::filesystem::temp_directory_path() / "solvane-bench-1g.img";
  constexpr u64 kBytes = 1ull << 30;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != kBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<u64> chunk(1 << 17);
    for (u64 done = 0; done < kBytes; done += chunk.size() * 8) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  return path.string();
}

void BM_ReadDevSectorScanBlocks(benchmark::State& state) {
  const std::string image = BenchImage();
  PartInfo part;
  part.DevicePath = image;
  part.SectorCount = part.DevSectors = std::filesystem::file_size(image) / kSectorBytes;
  SetCurrDevice(part);  // not USB: 1 MiB requests
  DevHandle dev;
  if (!OpenPartDev(part, dev)) {
    state.SkipWithError("cannot open the bench image");
    return;
  }
  std::vector<u8> block(static_cast<std::size_t>(kScanBlockSectors) * kSectorBytes);
  u64 bytes = 0;
  for (auto _ : state) {
    for (u64 lba = 0; lba < part.SectorCount; lba += kScanBlockSectors) {
      ReadDevSector(dev, block, lba, kScanBlockSectors);
      bytes += block.size();
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  CloseDev(dev);
}
BENCHMARK(BM_ReadDevSectorScanBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
