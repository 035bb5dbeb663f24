// Recognition speed: 1 GiB of real files (a 64 MiB sample of files found
// under /usr, sector-aligned, classified 16 times) and 1 GiB of zeros, one
// core. "recognise" is RecognizeSignature alone; "carve" adds the size
// rules, the waiting states and the window, as the scan worker runs them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "filetypes/carving/recognize.h"
#include "filetypes/carving/session.h"

namespace {

using solvane::u8;
using solvane::u64;

// Sixty-four MiB of sample is classified 16 times per iteration, so each iteration covers 1 GiB.
constexpr std::size_t kSampleBytes = 64u << 20;
constexpr std::size_t kPasses = 16;  // 16 x 64 MiB = 1 GiB

// Files under /usr (programs, libraries, pictures, fonts, packed manuals),
// each starting on a sector boundary, until 64 MiB are gathered.
const std::vector<u8>& RealSample() {
  // The sample is built once, on the first call, and is then shared by both real-file benchmarks;
  // the first call comes before their timing loops start.
  static const std::vector<u8> sample = [] {
    std::vector<u8> out;
    out.reserve(kSampleBytes);
    std::error_code ec;
    for (const char* root : {"/usr/share", "/usr/lib", "/usr/bin"}) {
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, ec);
           it != std::filesystem::recursive_directory_iterator() && out.size() < kSampleBytes; it.increment(ec)) {
        // Errors, symlinks and anything that is not a regular file are passed over rather than
        // stopping the walk.
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const auto size = it->file_size(ec);
        // Files over 4 MiB are skipped, so no single large file fills the sample.
        if (ec || size == 0 || size > (4u << 20)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), {});
        const std::size_t room = kSampleBytes - out.size();
        // The file is cut to the room left, so the data never grows past 64 MiB before padding.
        bytes.resize(std::min(bytes.size(), room));
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Zeros pad up to the next sector multiple, so the next file starts on a sector boundary;
        // with 512-byte sectors, 1000 bytes become 1024.
        out.resize((out.size() + solvane::kSectorBytes - 1) / solvane::kSectorBytes * solvane::kSectorBytes, 0);
      }
    }
    // If /usr held less than 64 MiB, the rest is zeros.
    out.resize(kSampleBytes, 0);
    return out;
  }();
  return sample;
}

const std::vector<u8>& Zeros() {
  static const std::vector<u8> zeros(kSampleBytes, 0);
  return zeros;
}

void Recognise(benchmark::State& state, const std::vector<u8>& sample) {
  const solvane::ByteView all(sample.data(), sample.size());
  u64 found = 0;
  for (auto _ : state) {
    // Each iteration starts with a new SignatureMemory, so no iteration sees state carried over
    // from another.
    solvane::SignatureMemory memory;
    for (std::size_t pass = 0; pass < kPasses; ++pass) {
      for (std::size_t s = 0; s < sample.size() / solvane::kSectorBytes; ++s) {
        solvane::u32 type = 0;
        // Each pass gives its sectors new positions: sector 0 of pass 1 is given 64 MiB / 512 =
        // 131072.
        found += solvane::RecognizeSignature(all.Sub(s * solvane::kSectorBytes, solvane::kSectorBytes), type,
                                             pass * kSampleBytes / 512 + s, memory);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPasses * sample.size()));
  // This is the mean number of recognised sectors per 64 MiB pass.
  state.counters["hits_per_pass"] = static_cast<double>(found) / static_cast<double>(state.iterations() * kPasses);
}

void Carve(benchmark::State& state, const std::vector<u8>& sample) {
  u64 hitsTotal = 0;
  for (auto _ : state) {
    // Each iteration starts from a new session.
    solvane::CarveSession session;
    std::vector<solvane::SignatureHit> hits;
    for (std::size_t pass = 0; pass < kPasses; ++pass) {
      for (std::size_t at = 0; at < sample.size(); at += solvane::kBlockBytes) {
        const solvane::ByteView block(sample.data() + at, solvane::kBlockBytes);
        const u64 lba = (pass * kSampleBytes + at) / solvane::kSectorBytes;
        hits.clear();
        session.CarveBlock(block, lba, hits);
        // NewBlock runs after CarveBlock, so each block is carved before the window moves past it.
        session.NewBlock(block, lba, nullptr);
        hitsTotal += hits.size();
      }
    }
    benchmark::DoNotOptimize(hitsTotal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPasses * sample.size()));
}

void BM_RecogniseRealFiles(benchmark::State& state) { Recognise(state, RealSample()); }
void BM_RecogniseZeros(benchmark::State& state) { Recognise(state, Zeros()); }
void BM_CarveRealFiles(benchmark::State& state) { Carve(state, RealSample()); }
void BM_CarveZeros(benchmark::State& state) { Carve(state, Zeros()); }

// The iteration counts are fixed because each iteration already covers 1 GiB.
BENCHMARK(BM_RecogniseRealFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecogniseZeros)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CarveRealFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CarveZeros)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
