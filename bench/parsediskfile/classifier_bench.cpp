// Sector classification speed, one core: blocks of zeros, of random bytes,
// of real files (a 64 MiB sample of files under /usr, sector-aligned) and of
// a real file-system image (SOLVANE_BENCH_IMAGE, or the FAT fixture image of
// the build tree). Each block runs as the scan worker runs it: signature
// recognition and size rules, the structure tests with FAT directory
// detection on, the sector-tail map, then storing the hits and moving the
// carving window on. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "filetypes/filetypes.h"
#include "parsediskfile/classifier.h"

namespace {

using solvane::u64;
using solvane::u8;

constexpr std::size_t kSampleBytes = 64u << 20;  // eight blocks
constexpr u64 kBlockSectors = solvane::kChunkSectors;
constexpr u64 kDeviceSectors = u64{1} << 24;  // 8 GiB: the sample repeats over it

std::vector<u8> Zeros() { return std::vector<u8>(kSampleBytes, 0); }

std::vector<u8> Random() {
  std::vector<u8> out(kSampleBytes);
  std::mt19937_64 rng(12345);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const u64 v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::vector<u8> UsrFiles() {
  std::vector<u8> out;
  out.reserve(kSampleBytes);
  std::error_code ec;
  for (const char* root : {"/usr/share", "/usr/lib", "/usr/bin"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && out.size() < kSampleBytes; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const auto size = it->file_size(ec);
      if (ec || size == 0 || size > (4u << 20)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), {});
      bytes.resize(std::min(bytes.size(), kSampleBytes - out.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
      out.resize((out.size() + solvane::kSectorBytes - 1) / solvane::kSectorBytes * solvane::kSectorBytes, 0);
    }
  }
  out.resize(kSampleBytes, 0);
  return out;
}

// Up to 64 MiB of the image, from its start (where the file-system
// structures lie).
std::vector<u8> Image() {
  const char* env = std::getenv("SOLVANE_BENCH_IMAGE");
  const std::string path = env != nullptr ? env : SOLVANE_BENCH_FIXTURE_DIR "/fat_listing.img";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<u8> out(kSampleBytes, 0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()) / solvane::kBlockDataBytes * solvane::kBlockDataBytes);
  return out;
}

void Classify(benchmark::State& state, const std::vector<u8>& sample, bool tailMap) {
  if (sample.empty()) {
    state.SkipWithError("no sample (set SOLVANE_BENCH_IMAGE)");
    return;
  }
  solvane::BuildFileTypeCatalogue();
  solvane::SectorClassifier classifier;
  classifier.Reset(kDeviceSectors);
  if (tailMap) classifier.TailMap().Reset(0, kDeviceSectors);
  solvane::ClassifyEnv env;
  env.fatDirDetection = true;
  solvane::ScanCounters counters;
  const std::size_t blocks = sample.size() / solvane::kBlockDataBytes;
  u64 lba = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const solvane::ByteView block(sample.data() + next * solvane::kBlockDataBytes, solvane::kBlockDataBytes);
    classifier.ClassifyBlock(block, lba, env, counters);
    classifier.FinishClassifiedBlock(block, lba, counters);
    next = (next + 1) % blocks;
    lba = (lba + kBlockSectors) % kDeviceSectors;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * solvane::kBlockDataBytes));
  state.counters["hits"] = static_cast<double>(classifier.Store().HitCount());
}

void BM_Zeros(benchmark::State& state) {
  static const std::vector<u8> s = Zeros();
  Classify(state, s, state.range(0) != 0);
}
void BM_Random(benchmark::State& state) {
  static const std::vector<u8> s = Random();
  Classify(state, s, state.range(0) != 0);
}
void BM_UsrFiles(benchmark::State& state) {
  static const std::vector<u8> s = UsrFiles();
  Classify(state, s, state.range(0) != 0);
}
void BM_FsImage(benchmark::State& state) {
  static const std::vector<u8> s = Image();
  Classify(state, s, state.range(0) != 0);
}

// Argument: 1 with the sector-tail map.
BENCHMARK(BM_Zeros)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsrFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
