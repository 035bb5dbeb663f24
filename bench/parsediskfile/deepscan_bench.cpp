// A full deep scan of one image with the real classifier and assembly: read,
// classify every sector, size the carved files, assemble the carved-files
// volume. tools/bench_deepscan.sh runs it over a page-cached image of real
// mixed content and compares it with cat and PhotoRec.
//
//   deepscan_bench IMAGE [RUNS]
//
// Prints one line per run: the scan (start to results pending: reading,
// classifying and carving), the assembly, MB/s of the scan, the counters,
// and at the end the process's peak resident size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalogue/volumelist.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deepscan_bench IMAGE [RUNS]\n");
    return 2;
  }
  const std::string image = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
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
  device.SectorCount = device.DevSectors;
  SetCurrDevice(device);

  ScanSetup setup;
  setup.mode = kModeDeepScan;
  setup.param.Options = DefaultScanOptions(kModeDeepScan);
  setup.plugins = GetScanPlugins();
  const std::shared_ptr<ScanAssembly> assembly = InstallDeepScanPlugins(setup.plugins);
  setup.assemblyDelay = std::chrono::milliseconds(0);

  double best = 0;
  for (int run = 0; run < runs; ++run) {
    ScanStateCell state{kScanRunning};
    TimingFrontEnd frontEnd;
    ScanInfoMailbox mailbox;
    const Clock::time_point start = Clock::now();
    {
      DiskScan scan(state, setup, &frontEnd, mailbox);
      scan.Start();
      scan.Join();
    }
    const Clock::time_point end = Clock::now();
    if (state.load() != kScanFinished) {
      std::fprintf(stderr, "deepscan_bench: the scan did not finish (state %u)\n", state.load());
      return 1;
    }
    const double scanSeconds = Seconds(start, frontEnd.pending);
    const double mbps = static_cast<double>(bytes) / 1e6 / scanSeconds;
    best = std::max(best, mbps);
    const AssemblyCounts& c = assembly->Counts();
    std::printf(
        "run %d: scan %.3f s (%.0f MB/s), assembly %.3f s; %u hits, %u file hits, %u carved files, %u structures\n",
        run + 1, scanSeconds, mbps, Seconds(frontEnd.pending, end), c.collected, c.fileHits, c.carvedFiles,
        c.structures);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("best %.0f MB/s over %.1f MiB; peak RSS %.1f MiB\n", best, static_cast<double>(bytes) / 1048576.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
