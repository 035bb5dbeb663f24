// solvane image SOURCE OUT.img [--map OUT.map] [--volume N] [--json]
// Copies a disk, an image or one of its volumes sector by sector into an
// image file, with zeros where sectors cannot be read, and optionally writes
// a GNU ddrescue mapfile of what was copied and what could not be read.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/recover_frontend.h"
#include "cli/rescuemap_option.h"
#include "cli/terminal.h"
#include "cli/terminal_frontend.h"
#include "config/langtext.h"
#include "parsediskfile/diskclone.h"
#include "parsediskfile/diskscan.h"
#include "platform/source.h"
#include "recovery/savefolder.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"
#include "storage/rescuemap.h"

namespace solvane::cli {

namespace {

// When output is neither JSON nor a terminal, a progress line is written at most once every 10 s
// unless forced.
constexpr unsigned long long kPlainLineEveryMs = 10000;

// volume 0 copies the whole source; an empty map writes no mapfile.
struct ImageArgs {
  std::string source;
  std::string out;
  std::string map;
  u32 volume = 0;
  bool json = false;
};

unsigned long long NowMs() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The same file (a path that names the source itself, through a link or
// not) or a device node: never written.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // Returns false when either path cannot be stat'ed, as for an output that does not exist yet.
  // Callers therefore also compare the strings.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// JSON mode writes every snapshot. A terminal gets one line rewritten in place with a carriage
// return and erase-to-end, cut to one column less than the width so it never wraps. Other output
// is throttled: the first call (lastPlainMs 0) and forced calls always print. With lastPlainMs
// 5000, a call at 12000 is skipped (7000 < 10000) and a call at 15000 prints.
void PrintProgress(const CloneProgress& p, bool json, bool tty, unsigned long long& lastPlainMs, bool force) {
  if (json) {
    nlohmann::ordered_json j;
    j["phase"] = kPhaseImaging;
    j["sectorsDone"] = p.sectorsDone;
    j["sectorsTotal"] = p.sectorsTotal;
    j["badSectors"] = p.badSectors;
    j["blocksOk"] = p.blocksOk;
    j["blocksFailed"] = p.blocksFailed;
    j["blocksTotal"] = p.blocksTotal;
    std::printf("%s\n", JsonLine(j).c_str());
  } else {
    const std::string line = "imaging " + ToUtf8(FormatCloneProgress(p));
    if (tty) {
      std::printf("\r%s\x1b[K", FitWidth(line, TerminalWidth() - 1).c_str());
    } else {
      const unsigned long long now = NowMs();
      if (!force && lastPlainMs != 0 && now - lastPlainMs < kPlainLineEveryMs) return;
      lastPlainMs = now;
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
}

int RunImage(const ImageArgs& a) {
  PartInfo disk;
  int error = 0;
  if (!SourceRecord(a.source, disk, error)) {
    std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(a.source, error)) << '\n';
    return kExitCannotOpen;
  }
  PartInfo target = disk;
  // --volume N lists the source's partitions just as the partitions command does and copies entry
  // N - 1. A number past the end fails with kExitFailed, not kExitCannotOpen.
  if (a.volume != 0) {
    DevHandle dev;
    if (!OpenPartDev(disk, dev)) {
      std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(a.source, GetReadState().LastReadError))
                << '\n';
      return kExitCannotOpen;
    }
    const PartInfoList found = ListSourcePartitions(disk, dev);
    CloseDev(dev);
    if (a.volume > found.size()) {
      std::cerr << "solvane: " << NoSuchVolumeText(a.volume, found.size()) << '\n';
      return kExitFailed;
    }
    target = found[a.volume - 1];
  }
  if (target.SectorCount == 0) {
    std::cerr << "solvane: " << GetLangTextUtf8("DevSizeZero") << '\n';
    return kExitFailed;
  }
  // Both output paths are compared to the source, as files and as strings; an empty map is
  // skipped.
  for (const std::string& path : {a.out, a.map}) {
    if (!path.empty() && (SameFile(path, a.source) || path == a.source)) {
      std::cerr << "solvane: " << EscapeForTerminal(path) << " is the source itself; choose another file\n";
      return kExitFailed;
    }
  }
  if (!a.map.empty() && (a.map == a.out || SameFile(a.map, a.out))) {
    std::cerr << "solvane: the image and the map must be two files\n";
    return kExitFailed;
  }
  // The folder of the image must be on another drive, with room for it.
  std::string folder = std::filesystem::path(a.out).parent_path().string();
  // A bare file name has no parent path, so its folder is the current one.
  if (folder.empty()) folder = ".";
  // The end of the target in bytes; it is used only in the message below.
  const u64 bytes = (target.StartLba + target.SectorCount) * kSectorBytes;
  const SaveFolderVerdict verdict = CheckSaveFolder(folder, 0, target);
  if (verdict != SaveFolderVerdict::kOk) {
    std::cerr << "solvane: " << GetLangTextUtf8(SaveFolderTextKey(verdict)) << '\n';
    return kExitFailed;
  }
  const u64 freeBytes = GetVolumeFreeBytes(folder);
  // A free size of 0 is taken as unknown and skips the check. Otherwise the folder needs about 10%
  // more free sectors than the target, with the division done first: 1,000,000 sectors need
  // 1,100,000 free, and 250 need 220.
  if (freeBytes != 0 && freeBytes / kSectorBytes < target.SectorCount / 100 * 110) {
    std::cerr << "solvane: " << GetLangTextUtf8("SavePartSmall") << " (" << FormatSize(bytes) << ")\n";
    return kExitFailed;
  }

  // The target and its scan parameters are made current before the scan is built; the same param
  // is also copied into the setup below.
  SetCurrDevice(target, true);
  ScanParam param = PrepareScanParam(target, ScanMode::kImaging);
  CommitScanParam(param);

  auto job = std::make_shared<DiskCloneJob>(a.out, a.map);
  std::string header = "Command line: solvane image " + a.source + " " + a.out + " --map " + a.map;
  if (a.volume != 0) header += " --volume " + std::to_string(a.volume);
  job->SetMapHeader({header});
  if (!job->Create(error)) {
    std::cerr << "solvane: cannot create " << EscapeForTerminal(a.out) << ": " << std::strerror(error) << '\n';
    return kExitFailed;
  }

  ScanSetup setup;
  setup.mode = ScanMode::kImaging;
  setup.param = param;
  setup.plugins = GetScanPlugins();
  // The imaging worker runs the job's copy loop inside the scan. The lambda holds a shared_ptr, so
  // the job stays alive as long as the scan can call it.
  setup.plugins.imagingWorker = [job](DiskScan& scan) { job->DiskCloneHandThread(scan); };

  ScanStateCell state{kScanRunning};
  TerminalOptions options;
  options.json = a.json;
  // Interactive means stdin is a terminal. Stdout is tested on its own below, since either may be
  // redirected.
  options.interactive = ::isatty(STDIN_FILENO) == 1;
  TerminalFrontEnd frontEnd(options, state);
  InterruptScope interrupts(state, "\nsolvane: stopping the copy (Ctrl-C again to quit at once)\n");
  // Cleared so the first Take cannot return a snapshot left from an earlier scan.
  GlobalScanInfo().Clear();
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  unsigned long long lastPlainMs = 0;

  DiskScan scan(state, setup, &frontEnd);
  scan.Start();
  ScanInfo info;
  CloneProgress last;
  // Takes the newest snapshot if there is one. Imaging snapshots go to PrintProgress and are kept
  // in last; any other phase goes to the front end.
  const auto render = [&](bool force) {
    if (!GlobalScanInfo().Take(info)) return;
    if (info.Phase() == kPhaseImaging) {
      last = ReadCloneSnapshot(info);
      PrintProgress(last, a.json, tty, lastPlainMs, force);
    } else {
      frontEnd.Render(info, scan);
    }
  };
  // Polls every 200 ms; prompts from the front end are serviced on this thread between renders.
  while (!scan.Done()) {
    frontEnd.ServicePrompts();
    render(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  scan.Join();
  // Forced after Join so that the final snapshot is printed even under the plain-output throttle.
  render(true);
  if (tty && !a.json) std::printf("\n");

  const CloneOutcome out = job->Outcome();
  if (a.json) {
    nlohmann::ordered_json j;
    PutText(j, "image", a.out);
    PutText(j, "map", a.map);
    j["finished"] = out.finished;
    j["start"] = target.StartLba;
    j["sectors"] = out.progress.sectorsTotal;
    // Copied sectors are the done sectors minus the unreadable ones, clamped so the subtraction
    // cannot wrap: 1000 done with 12 bad gives 988.
    j["sectorsCopied"] = out.progress.sectorsDone - std::min(out.progress.sectorsDone, out.progress.badSectors);
    j["badSectors"] = out.progress.badSectors;
    j["badAreas"] = out.badRuns.size();
    j["writeFailed"] = out.writeFailed;
    std::printf("%s\n", JsonLine(nlohmann::ordered_json{{"summary", j}}).c_str());
  } else {
    std::printf("image %s: %s\n", out.finished ? "finished" : "stopped", EscapeForTerminal(a.out).c_str());
    std::printf("%s\n", ToUtf8(FormatCloneProgress(out.progress)).c_str());
    if (out.progress.badSectors != 0) {
      std::printf("%llu sectors in %zu areas could not be read and are zeros in the image\n",
                  static_cast<unsigned long long>(out.progress.badSectors), out.badRuns.size());
    }
    if (!a.map.empty()) std::printf("map: %s\n", EscapeForTerminal(a.map).c_str());
  }
  // Exit status is decided in this order: a write failure, then a stop (kExitInterrupted only
  // after Ctrl-C), then any bad sector. Each of these is kExitFailed unless said otherwise.
  if (out.writeFailed) {
    std::cerr << "solvane: writing " << EscapeForTerminal(a.out) << " failed: " << std::strerror(out.writeError)
              << '\n';
    return kExitFailed;
  }
  if (!out.finished) return interrupts.Interrupted() ? kExitInterrupted : kExitFailed;
  return out.progress.badSectors == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// The map is applied in parse_complete_callback, after the whole command line is read, so source
// already holds SOURCE. source must be a string that outlives the parse. A map that
// UseRescueMapForSource rejects becomes a CLI validation error on --map.
void AddRescueMapOption(CLI::App& command, const std::string& source) {
  auto map = std::make_shared<std::string>();
  command.add_option("--map", *map,
                     "GNU ddrescue mapfile of the source: areas it does not mark as copied read as "
                     "unreadable");
  command.parse_complete_callback([map, &source] {
    if (map->empty()) return;
    std::string error;
    if (!UseRescueMapForSource(*map, source, error)) throw CLI::ValidationError("--map", error);
  });
}

void AddImageCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ImageArgs>();
  auto* image = app.add_subcommand("image", "Copy a disk, an image or one of its volumes into an image file");
  image->add_option("SOURCE", args->source, "Disk or image file")->required();
  image->add_option("OUT", args->out, "Image file to write (sector n of the source at byte n * 512)")->required();
  image->add_option("--map", args->map, "Also write a GNU ddrescue mapfile of what was copied and what was not");
  AddVolumeOption(*image, args->volume, "Copy only volume N, as `solvane partitions SOURCE` numbers them");
  image->add_flag("--json", args->json, "One JSON object per progress snapshot, then a summary object");
  image->footer(
      "Unreadable sectors are zeros in the image; each failed 8 MiB block is read again in smaller pieces\n"
      "down to single sectors. Exit status: 0 every sector was copied; 1 some could not be read (see the map),\n"
      "the copy was stopped or the image could not be written; 2 the source could not be opened,\n"
      "130 interrupted by Ctrl-C, above 100 the command line was not understood.");
  // args is a shared_ptr held by the callback, so the parsed values outlive this function;
  // exitCode must outlive the parse.
  image->callback([&exitCode, args] { exitCode = RunImage(*args); });
}

}  // namespace solvane::cli
