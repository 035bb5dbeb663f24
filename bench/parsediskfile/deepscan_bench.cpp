// A full deep scan of one image with the real classifier and assembly: read,
// classify every sector, size the carved files, assemble the carved-files
// volume. tools/bench_deepscan.sh runs it over a page-cached image of real
// mixed content and compares it with cat and PhotoRec, over sparse 2 TiB
// images for the memory a scan holds, and over a throttled source for how
// well a scan keeps up with a slow device.
//
//   deepscan_bench IMAGE [RUNS] [--workers N] [--views | --buffers | --measure] [--single] [--limit-mbps M] [--sectors
//   N] deepscan_bench --make-sparse OUT --from IMAGE [--size-gib G] [--pieces K] [--piece-mib P] [--hits H]
//
// The first form prints one line per run: the scan (start to results
// pending: reading, classifying and carving), the assembly, MB/s of the
// scan, the counters, and at the end the process's peak resident size.
// --workers sets the classifying workers (default: one per core); the
// workers read the blocks of the mapped image a piece at a time unless
// --buffers reads them into buffers with several requests in flight,
// --views views them, or --measure measures views and buffers on the first
// blocks and keeps the cheaper; --single reads one request at a time,
// --sectors scans only the first N sectors. --limit-mbps M reads the image
// through the fault-injecting source held to M MB/s, and first times
// reading the same range alone through it.
//
// The second form writes a sparse image of G GiB (default 2048) holding K
// pieces (default 4) of P MiB (default 256) of IMAGE spread over it, and
// with --hits H sectors that each hold a WAVE file of 512 bytes (H hits and
// H carved files), after the first piece.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/volumelist.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"
#include "platform/source.h"
#include "storage/devhandle.h"

namespace {

using namespace solvane;
using Clock = std::chrono::steady_clock;

class TimingFrontEnd : public ScanFrontEnd {
 public:
  void ResultsPending() override { pending = Clock::now(); }
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
  Clock::time_point pending{};
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const char* Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

u64 ArgU64(int argc, char** argv, const char* name, u64 otherwise) {
  const char* v = Arg(argc, argv, name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : otherwise;
}

int MakeSparse(int argc, char** argv) {
  const char* out = Arg(argc, argv, "--make-sparse");
  const char* from = Arg(argc, argv, "--from");
  if (out == nullptr || from == nullptr) {
    std::fprintf(stderr, "deepscan_bench: --make-sparse OUT --from IMAGE\n");
    return 2;
  }
  const u64 size = ArgU64(argc, argv, "--size-gib", 2048) << 30;
  const u64 pieces = ArgU64(argc, argv, "--pieces", 4);
  const u64 pieceBytes = ArgU64(argc, argv, "--piece-mib", 256) << 20;
  const u64 hits = ArgU64(argc, argv, "--hits", 0);
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::fprintf(stderr, "deepscan_bench: cannot make %s from %s\n", out, from);
    return 1;
  }
  std::vector<char> buffer(8 << 20);
  for (u64 k = 0; k < pieces; ++k) {
    // Spread evenly, the last piece ending with the image; each piece starts
    // 1 GiB into the source, past its partition table and boot sectors.
    const u64 at = pieces > 1 ? (size - pieceBytes) / (pieces - 1) * k / (8 << 20) * (8 << 20) : 0;
    for (u64 done = 0; done < pieceBytes; done += buffer.size()) {
      const ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>((1ull << 30) + done));
      if (n <= 0 || ::pwrite(fd, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(at + done)) != n) {
        std::fprintf(stderr, "deepscan_bench: short copy into %s\n", out);
        return 1;
      }
    }
  }
  if (hits > 0) {
    // One WAVE file of 512 bytes in every sector, after the first piece.
    std::vector<char> sectors(1 << 20, 0);
    for (std::size_t s = 0; s < sectors.size(); s += 512) {
      std::memcpy(sectors.data() + s, "RIFF\xF8\x01\0\0WAVEfmt ", 16);
    }
    const u64 start = pieceBytes + (64ull << 20);
    for (u64 done = 0; done < hits * 512; done += sectors.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<u64>(sectors.size(), hits * 512 - done));
      if (::pwrite(fd, sectors.data(), n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) return 1;
    }
  }
  ::close(in);
  ::close(fd);
  std::printf("made %s: %llu GiB, %llu pieces of %llu MiB, %llu hit sectors\n", out,
              static_cast<unsigned long long>(size >> 30), static_cast<unsigned long long>(pieces),
              static_cast<unsigned long long>(pieceBytes >> 20), static_cast<unsigned long long>(hits));
  return 0;
}

// Reads the chunks a scan of device reads, one block after another.
double ReadAlone(const PartInfo& device) {
  DevHandle dev;
  if (!OpenPartDev(device, dev)) return 0;
  std::vector<u8> block(kChunkSectors * kSectorBytes);
  const u64 chunks = (device.DevSectors + kChunkSectors - 1) / kChunkSectors;
  const Clock::time_point start = Clock::now();
  for (u64 lba = 0; lba <= ChunkFloor(device.SectorCount) && lba / kChunkSectors < chunks; lba += kChunkSectors) {
    ReadDevSector(dev, block, lba, static_cast<u32>(kChunkSectors));
  }
  const double seconds = Seconds(start, Clock::now());
  CloseDev(dev);
  return seconds;
}

// The scan's reader with nothing behind it: start to results pending.
double ReaderAlone(const ScanSetup& base) {
  ScanSetup setup = base;
  setup.plugins = ScanPlugins{};
  ScanStateCell state{kScanRunning};
  TimingFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  const Clock::time_point start = Clock::now();
  {
    DiskScan scan(state, setup, &frontEnd, mailbox);
    scan.Start();
    scan.Join();
  }
  return Seconds(start, frontEnd.pending);
}

}  // namespace

int main(int argc, char** argv) {
  if (Flag(argc, argv, "--make-sparse")) return MakeSparse(argc, argv);
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: deepscan_bench IMAGE [RUNS] [options]; see the source\n");
    return 2;
  }
  const std::string image = argv[1];
  const int runs = argc > 2 && argv[2][0] != '-' ? std::max(1, std::atoi(argv[2])) : 1;
  std::error_code ec;
  const u64 bytes = std::filesystem::file_size(image, ec);
  if (ec || bytes < kSectorBytes) {
    std::fprintf(stderr, "deepscan_bench: cannot use %s\n", image.c_str());
    return 1;
  }
  BuildFileTypeCatalogue();

  PartInfo device;
  device.DevicePath = device.SourcePath = image;
  device.DevKind = DeviceKind::kImage;
  device.DevSectors = bytes / kSectorBytes;
  device.SectorCount = std::min(device.DevSectors, ArgU64(argc, argv, "--sectors", device.DevSectors));
  const u64 limitMbps = ArgU64(argc, argv, "--limit-mbps", 0);
  if (limitMbps != 0) {
    // The image behind a device of that bandwidth.
    const std::string path = "throttled:" + image;
    platform::RegisterTestSource(path, [image, limitMbps] {
      platform::OpenResult opened = platform::OpenSource(image);
      if (!opened.source) return opened;
      platform::FaultPlan plan;
      plan.bytesPerSecond = limitMbps * 1'000'000;
      // As a disk does through io_uring: the next request waits at the
      // device, so it never idles between two.
      plan.queuedReads = true;
      return platform::OpenResult{std::make_unique<platform::FaultySource>(std::move(opened.source), plan), 0};
    });
    device.DevicePath = path;
  }
  SetCurrDevice(device);
  const double scannedMB = static_cast<double>(device.SectorCount * kSectorBytes) / 1e6;

  ScanSetup setup;
  setup.mode = ScanMode::kDeepScan;
  setup.param.Options = DefaultScanOptions(ScanMode::kDeepScan);
  setup.plugins = GetScanPlugins();
  const std::shared_ptr<ScanAssembly> assembly = InstallDeepScanPlugins(setup.plugins);
  setup.assemblyDelay = std::chrono::milliseconds(0);
  setup.workers = static_cast<u32>(ArgU64(argc, argv, "--workers", 0));
  if (Flag(argc, argv, "--views")) setup.imageReads = ImageReads::kViews;
  if (Flag(argc, argv, "--measure")) setup.imageReads = ImageReads::kMeasure;
  if (Flag(argc, argv, "--buffers")) setup.imageReads = ImageReads::kBuffers;
  if (Flag(argc, argv, "--single")) setup.readQueueDepth = 1;

  double alone = 0;
  if (limitMbps != 0) {
    // Reading alone: block after block, and the scan's own reader without a
    // classifier; the faster of the two is the yardstick.
    const double plain = ReadAlone(device);
    const double reader = ReaderAlone(setup);
    alone = std::min(plain, reader);
    std::printf("reading alone at %llu MB/s: block after block %.3f s, the scan's reader %.3f s (%.0f MB/s)\n",
                static_cast<unsigned long long>(limitMbps), plain, reader, scannedMB / alone);
  }

  double best = 0;
  double bestSeconds = 0;
  for (int run = 0; run < runs; ++run) {
    ScanStateCell state{kScanRunning};
    TimingFrontEnd frontEnd;
    ScanInfoMailbox mailbox;
    const Clock::time_point start = Clock::now();
    ReaderStats reader;
    u32 workers = 0;
    {
      DiskScan scan(state, setup, &frontEnd, mailbox);
      scan.Start();
      scan.Join();
      reader = scan.Reader();
      workers = scan.Workers();
    }
    const Clock::time_point end = Clock::now();
    if (state.load() != kScanFinished) {
      std::fprintf(stderr, "deepscan_bench: the scan did not finish (state %u)\n", state.load());
      return 1;
    }
    const double scanSeconds = Seconds(start, frontEnd.pending);
    const double mbps = scannedMB / scanSeconds;
    if (mbps > best) {
      best = mbps;
      bestSeconds = scanSeconds;
    }
    const AssemblyCounts& c = assembly->Counts();
    std::printf(
        "run %d: scan %.3f s (%.0f MB/s), assembly %.3f s; %u hits, %u file hits, %u carved files, %u structures; "
        "%u workers; blocks viewed %llu, in pieces %llu, holes %llu, queued %llu, single %llu\n",
        run + 1, scanSeconds, mbps, Seconds(frontEnd.pending, end), c.collected, c.fileHits, c.carvedFiles,
        c.structures, workers, static_cast<unsigned long long>(reader.viewed),
        static_cast<unsigned long long>(reader.pieced), static_cast<unsigned long long>(reader.holes),
        static_cast<unsigned long long>(reader.queued), static_cast<unsigned long long>(reader.single));
    if (reader.chose) {
      std::printf("  measured: a viewed block cost %.2f ms, a read one %.2f ms of processor time: %s\n",
                  static_cast<double>(reader.viewNsPerBlock) / 1e6, static_cast<double>(reader.bufferNsPerBlock) / 1e6,
                  reader.choseViews ? "viewing" : "reading");
    }
  }
  std::printf("best %.0f MB/s over %.1f MiB; peak RSS %.1f MiB\n", best,
              static_cast<double>(device.SectorCount * kSectorBytes) / 1048576.0, PeakRssMiB());
  if (limitMbps != 0) {
    std::printf("keep-up: the scan took %.1f %% longer than reading alone\n", (bestSeconds / alone - 1.0) * 100.0);
  }
  return 0;
}
