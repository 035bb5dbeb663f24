// Listing a whole NTFS volume: every MFT record read, parsed and stored,
// extension records joined, the tree linked. The image comes from
// make_ntfs_bench_image.sh; its path is taken from SOLVANE_NTFS_BENCH_IMAGE.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"

namespace {

using namespace solvane;

void BM_ListNtfsVolume(benchmark::State& state) {
  const char* image = std::getenv("SOLVANE_NTFS_BENCH_IMAGE");
  // Without the image path, the benchmark is skipped rather than failed.
  if (image == nullptr) {
    state.SkipWithError("set SOLVANE_NTFS_BENCH_IMAGE to an image made by make_ntfs_bench_image.sh");
    return;
  }
  PartInfo disk;
  int error = 0;
  DevHandle dev;
  std::array<u8, 512> boot{};
  // The checks run in order: record the source, open the device, read sector 0 into boot. The
  // first failure skips the benchmark.
  if (!SourceRecord(image, disk, error) || !OpenPartDev(disk, dev) || !ReadDevSector(dev, boot, 0, 1)) {
    state.SkipWithError("cannot read the image");
    return;
  }
  PartInfo base;
  // The volume description is built once from the boot sector, over the whole device. Each
  // iteration then copies it.
  MakeNtfsPartInfo(disk, dev, ByteView(boot.data(), boot.size()), 0, disk.DevSectors, base);
  u32 records = 0;
  for (auto _ : state) {
    PartInfo volume = base;
    // Each listing gets a new table, so its records do not pile up on those of the last iteration.
    volume.FileTable = std::make_shared<FoundFileTable>();
    ScanStateCell cell{kScanRunning};
    if (!ListNtfsVolume(cell, volume)) {
      state.SkipWithError("listing failed");
      return;
    }
    // Only the count from the last iteration is kept; every listing reads the same image.
    records = CountLiveRecords(*volume.FileTable);
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = records;
  // With kIsIterationInvariantRate, the count is multiplied by the iterations and divided by the
  // time, which gives records listed per second.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListNtfsVolume)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
