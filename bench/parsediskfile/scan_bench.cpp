// The scan driver with an empty classifier: how fast the reader and the
// worker move blocks through the ring, and how much memory a scan holds.
//
// BM_ScanCachedImage scans an image that sits in the page cache: the figure
// to compare with `cat image >/dev/null` on the same file (the reader must
// not be what limits a scan). The image is SOLVANE_BENCH_IMAGE when set,
// else a 4 GiB file of pseudo-random bytes made once under the temporary
// folder. BM_PlainReads reads the same file with read(2) in 1 MiB requests,
// the in-process form of cat.
//
// BM_SparseScanPeakRss scans the first 64 GiB of a sparse 2 TiB image file
// and reports the process's peak resident size: it must stay bounded by the
// ring, the chunk map and the per-scan tables, whatever the device size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "parsediskfile/diskscan.h"

namespace {

using namespace solvane;
namespace fs = std::filesystem;

std::string CachedImage() {
  if (const char* given = std::getenv("SOLVANE_BENCH_IMAGE")) return given;
  const fs::path path = fs::temp_directory_path() / "solvane-bench-4g.img";
  constexpr u64 kBytes = 4ull << 30;
  std::error_code ec;
  if (fs::file_size(path, ec) != kBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(7);
    std::vector<u64> chunk(1 << 17);
    for (u64 done = 0; done < kBytes; done += chunk.size() * 8) {
      for (auto& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  return path.string();
}

class NullFrontEnd : public ScanFrontEnd {
 public:
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

// Scans sectorCount sectors of the image at path; answers the sectors processed.
u64 ScanImage(const std::string& path, u64 sectorCount) {
  PartInfo part;
  part.DevicePath = part.SourcePath = path;
  part.DevKind = DeviceKind::kImage;
  part.DevSectors = fs::file_size(path) / kSectorBytes;
  part.SectorCount = sectorCount;
  SetCurrDevice(part);  // not USB: 1 MiB requests
  ScanSetup setup;
  setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  setup.assemblyDelay = std::chrono::milliseconds(0);
  ScanStateCell state{kScanRunning};
  NullFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  DiskScan scan(state, setup, &frontEnd, mailbox);
  scan.Start();
  scan.Join();
  return scan.ProcessedSectors();
}

void BM_ScanCachedImage(benchmark::State& state) {
  const std::string image = CachedImage();
  const u64 sectors = fs::file_size(image) / kSectorBytes;
  // Bring the file into the page cache once.
  ScanImage(image, sectors);
  u64 bytes = 0;
  for (auto _ : state) bytes += ScanImage(image, sectors) * kSectorBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScanCachedImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainReads(benchmark::State& state) {
  const std::string image = CachedImage();
  std::vector<char> buffer(1 << 20);
  u64 bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the bench image");
      return;
    }
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<u64>(n);
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SparseScanPeakRss(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / "solvane-bench-sparse-2t.img";
  { std::ofstream touch(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, 2ull << 40);  // sparse: no blocks on disk
  constexpr u64 kScanSectors = (64ull << 30) / kSectorBytes;
  u64 bytes = 0;
  for (auto _ : state) bytes += ScanImage(path.string(), kScanSectors) * kSectorBytes;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  fs::remove(path);
}
BENCHMARK(BM_SparseScanPeakRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
