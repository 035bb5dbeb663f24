// Listing a FAT32 volume of 100,000 files (100 folders of 1000 files with long
// names, one in ten deleted): the whole walk from the FAT load to the linked
// tree, as `solvane list` runs it.
//
// The image is SOLVANE_BENCH_FAT_IMAGE when set, else a 1 GiB FAT32 image
// built once under the temporary folder with mkfs.fat and mtools. Compare
// the figure with `fls -r` of The Sleuth Kit on the same image (warm cache).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/records.h"
#include "parsefilesystem/parsefat/parsefat.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"

namespace {

using namespace solvane;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string BenchImage() {
  if (const char* given = std::getenv("SOLVANE_BENCH_FAT_IMAGE")) return given;
  namespace fs = std::filesystem;
  const fs::path image = fs::temp_directory_path() / "solvane-bench-fat32-100k.img";
  if (fs::exists(image)) return image.string();
  const fs::path stage = fs::temp_directory_path() / "solvane-bench-fat32-stage";
  fs::remove_all(stage);
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = stage / ("Folder " + std::to_string(1000 + d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(dir / (std::to_string(10000 + f) + " photo of the holidays.jpg")) << d << ' ' << f << '\n';
    }
  }
  const std::string tmp = image.string() + ".part";
  const std::string q = "'";
  bool ok = Run("rm -f " + q + tmp + q + " && truncate -s 1G " + q + tmp + q + " && mkfs.fat -F 32 -n BENCH " + q +
                tmp + q + " >/dev/null");
  ok = ok && Run("cd " + q + stage.string() + q + " && MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -s -i " + q + tmp + q +
                 " -- * ::/");
  for (int d = 0; ok && d < kFolders; ++d) {
    std::string del = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mdel -i " + q + tmp + q;
    for (int f = 0; f < kFilesPerFolder; f += 10) {
      del += " " + q + "::/Folder " + std::to_string(1000 + d) + "/" + std::to_string(10000 + f) +
             " photo of the holidays.jpg" + q;
    }
    ok = Run(del);
  }
  fs::remove_all(stage);
  if (!ok) return {};
  fs::rename(tmp, image);
  return image.string();
}

void BM_ListFat32Volume100k(benchmark::State& state) {
  const std::string image = BenchImage();
  if (image.empty()) {
    state.SkipWithError("cannot build the bench image (mkfs.fat and mtools needed)");
    return;
  }
  PartInfo volume;
  volume.DevicePath = image;
  volume.SectorCount = volume.DevSectors = std::filesystem::file_size(image) / kSectorBytes;
  volume.FsKind = FileSystemKind::kFat32;
  volume.DevKind = DeviceKind::kPartition;
  DevHandle dev;
  if (!OpenPartDev(volume, dev)) {
    state.SkipWithError("cannot open the bench image");
    return;
  }
  ReadDevSector(dev, volume.BootSector, 0, 1);
  u32 records = 0;
  for (auto _ : state) {
    volume.FatTable.reset();
    volume.FileTable = std::make_shared<FoundFileTable>();
    ScanStateCell cell{kScanRunning};
    ListFatVolume(cell, dev, volume);
    records = CountLiveRecords(volume);
    benchmark::DoNotOptimize(records);
  }
  CloseDev(dev);
  state.counters["records"] = records;
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListFat32Volume100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
