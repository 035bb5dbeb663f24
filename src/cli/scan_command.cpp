// solvane scan SOURCE [--volume N] --mode MODE [--start LBA] [--sectors N]
//   [--priority-start LBA] [--priority-sectors N] [--json] [--to DIR]
//   [--yes | --no]
// Scans a disk, an image or one of its volumes sector by sector, showing the
// progress, and prints what the scan found; with --to, recovers everything
// the scan published into DIR.
#include "cli/recover_frontend.h"
// clang-format off
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/rescuemap_option.h"
#include "cli/terminal.h"
#include "cli/terminal_frontend.h"
#include "parsediskfile/diskscan.h"
#include "platform/source.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"
// clang-format on

namespace solvane::cli {

namespace {

const std::map<std::string, int>& ModeNames() {
  static const std::map<std::string, int> names = {
      {"deep", kModeDeepScan},     {"deleted", kModeDeletedFiles}, {"formatted", kModeFormatted},
      {"usb", kModeUsbCard},       {"recycle", kModeRecycleBin},   {"lost", kModeLostPartitions},
      {"video", kModeCameraVideo},
  };
  return names;
}

struct ScanArgs {
  std::string source;
  u32 volume = 0;
  std::string mode;
  std::string start;
  std::string sectors;
  std::string prioStart;
  std::string prioSectors;
  bool json = false;
  std::string to;
  bool yes = false;
  bool no = false;
};

// What the command's options do to the prepared parameters: the same checks
// and clamping as the parameter dialog.
bool ApplyRangeOptions(const ScanArgs& a, ScanParam& param) {
  if (a.start.empty() && a.sectors.empty() && a.prioStart.empty() && a.prioSectors.empty()) return true;
  ScanParamForm form = FormFromParam(param);
  if (!a.start.empty()) form.scanStart = a.start;
  if (!a.sectors.empty()) form.scanSize = a.sectors;
  if (!a.prioStart.empty()) form.prioStart = a.prioStart;
  if (!a.prioSectors.empty()) form.prioSize = a.prioSectors;
  const ScanParamOutcome out = ApplyScanParamForm(param, form);
  if (!out.ok) {
    std::u16string text = out.message.Text();
    if (text.empty()) text = ToUtf16(out.message.key);
    std::cerr << "solvane: " << ToUtf8(text) << '\n';
    return false;
  }
  param = out.param;
  return true;
}

const char* StateName(u32 state) {
  switch (state) {
    case kScanFinished: return "finished";
    case kScanStopped: return "stopped";
    case kScanPaused: return "paused";
    default: return "running";
  }
}

void PrintSummary(bool json, DiskScan& scan, u32 finalState) {
  const ScanCounters& c = scan.Counters();
  const ReadState& rs = GetReadState();
  const PartInfo& d = scan.Device();
  if (json) {
    nlohmann::ordered_json j;
    j["state"] = StateName(finalState);
    j["device"] = d.DevicePath;
    j["start"] = d.StartLba;
    j["sectors"] = d.SectorCount;
    j["total"] = scan.TotalSectors();
    j["processed"] = scan.ProcessedSectors();
    j["blocksRead"] = rs.ScanBlockReads.load();
    j["blocksFailed"] = rs.ScanBlockFails.load();
    j["elapsedSeconds"] = scan.Timing().ElapsedSeconds();
    j["files"] = c.files;
    j["ebrs"] = c.ebrs;
    j["ntfsBoots"] = c.ntfsBoots;
    j["fatBoots"] = c.fatBoots;
    j["exfatBoots"] = c.exfatBoots;
    j["fileRecords"] = c.fileRecords;
    j["fatDirSectors"] = c.fatDirSectors;
    j["indexRecords"] = c.indexRecords;
    j["exfatDirSectors"] = c.exfatDirSectors;
    std::cout << nlohmann::ordered_json{{"summary", j}}.dump() << '\n';
    return;
  }
  std::printf("scan %s: %s, sectors %llu..%llu\n", StateName(finalState), d.DevicePath.c_str(),
              static_cast<unsigned long long>(d.StartLba), static_cast<unsigned long long>(d.StartLba + d.SectorCount));
  std::printf("processed %s of %s in %llu s\n",
              FormatSize(std::min(scan.ProcessedSectors(), scan.TotalSectors()) * kSectorBytes).c_str(),
              FormatSize(scan.TotalSectors() * kSectorBytes).c_str(),
              static_cast<unsigned long long>(scan.Timing().ElapsedSeconds()));
  std::printf("blocks read %u, failed %u\n", rs.ScanBlockReads.load(), rs.ScanBlockFails.load());
  std::printf(
      "files by signature %u; EBR %u, NTFS boot %u, FAT boot %u, exFAT boot %u; "
      "file records %u, FAT directory sectors %u, index records %u, exFAT directory sectors %u\n",
      c.files, c.ebrs, c.ntfsBoots, c.fatBoots, c.exfatBoots, c.fileRecords, c.fatDirSectors, c.indexRecords,
      c.exfatDirSectors);
}

// Recovers every volume the scan published (the carved files in slot 3
// included) into folder.
int RecoverScanResults(const std::string& folder, bool json) {
  VolumeList& list = GetVolumeList();
  bool any = false;
  for (u32 slot = kFirstRealSlot; slot < list.SlotCount(); ++slot) {
    const FoundFileInfo* root = list.GetFileRecord(slot, kRootId, false);
    if (root && ChildIds(*root).size() != 0) any = true;
  }
  if (!any) {
    std::fprintf(stderr, "solvane: the scan found no files to recover\n");
    return kExitOk;
  }
  RecoverCliOptions options;
  options.folder = folder;
  options.json = json;
  return RecoverAllListed(list, options);
}

int RunScan(const ScanArgs& a) {
  int mode = ModeNames().at(a.mode);

  PartInfo disk;
  int error = 0;
  if (!SourceRecord(a.source, disk, error)) {
    std::cerr << "solvane: " << platform::DescribeOpenError(a.source, error) << '\n';
    return kExitCannotOpen;
  }
  PartInfo target = disk;
  if (a.volume != 0) {
    DevHandle dev;
    if (!OpenPartDev(disk, dev)) {
      std::cerr << "solvane: " << platform::DescribeOpenError(a.source, GetReadState().LastReadError) << '\n';
      return kExitCannotOpen;
    }
    const PartInfoList found = ListSourcePartitions(disk, dev);
    CloseDev(dev);
    if (a.volume > found.size()) {
      std::cerr << "solvane: there is no volume " << a.volume << " (the source has " << found.size()
                << "; see solvane partitions)\n";
      return kExitFailed;
    }
    target = found[a.volume - 1];
  }

  mode = AdjustScanMode(target, mode);
  SetCurrDevice(target);
  // A target on the scanned device is refused now, not after the scan.
  if (!a.to.empty() && !PrecheckSaveFolder(a.to, target)) return kExitFailed;
  ScanParam param = PrepareScanParam(target, mode);
  if (!ApplyRangeOptions(a, param)) return kExitFailed;
  CommitScanParam(param);

  ScanSetup setup;
  setup.mode = mode;
  setup.videoFormat = mode == kModeCameraVideo ? 1 : 0;
  setup.param = param;
  setup.plugins = GetScanPlugins();

  ScanStateCell state{kScanRunning};
  TerminalOptions options;
  options.json = a.json;
  options.interactive = !a.yes && !a.no && ::isatty(STDIN_FILENO) == 1;
  options.defaultYes = a.yes;
  TerminalFrontEnd frontEnd(options, state);
  InterruptScope interrupts(state, "\nsolvane: stopping the scan (Ctrl-C again to quit at once)\n");
  GlobalScanInfo().Clear();

  DiskScan scan(state, setup, &frontEnd);
  scan.Start();
  ScanInfo info;
  while (!scan.Done()) {
    frontEnd.ServicePrompts();
    if (GlobalScanInfo().Take(info)) frontEnd.Render(info, scan);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  scan.Join();
  if (GlobalScanInfo().Take(info)) frontEnd.Render(info, scan);
  frontEnd.FinishLine();

  const u32 finalState = state.load();
  PrintSummary(a.json, scan, finalState);
  if (finalState == kScanFinished) return a.to.empty() ? kExitOk : RecoverScanResults(a.to, a.json);
  if (!a.to.empty()) std::fprintf(stderr, "solvane: the scan did not finish; nothing was recovered\n");
  return interrupts.Interrupted() ? kExitInterrupted : kExitFailed;
}

}  // namespace

void AddScanCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ScanArgs>();
  auto* scan = app.add_subcommand("scan", "Scan a disk, an image or one of its volumes sector by sector");
  scan->add_option("SOURCE", args->source, "Disk or image file")->required();
  scan->add_option("--volume", args->volume, "Scan only volume N (as numbered by `solvane partitions`)")
      ->check(CLI::PositiveNumber);
  std::vector<std::string> modes;
  for (const auto& [name, code] : ModeNames()) modes.push_back(name);
  scan->add_option("--mode", args->mode, "deep, deleted, formatted, usb, recycle, lost or video")
      ->required()
      ->check(CLI::IsMember(modes));
  scan->add_option("--start", args->start, "First sector of the scan range (default: the source's start)");
  scan->add_option("--sectors", args->sectors, "Sectors in the scan range (at least 10000)");
  scan->add_option("--priority-start", args->prioStart, "First sector of a range to scan first");
  scan->add_option("--priority-sectors", args->prioSectors, "Sectors of the range to scan first");
  scan->add_flag("--json", args->json, "One JSON object per progress snapshot, then a summary object");
  scan->add_option("--to", args->to, "Recover everything found into DIR (another drive)");
  auto* yes = scan->add_flag("--yes", args->yes, "Answer yes to questions (save the scan)");
  auto* no = scan->add_flag("--no", args->no, "Answer no to questions");
  yes->excludes(no);
  scan->footer(
      "Ctrl-C stops the scan; a second Ctrl-C quits at once.\n"
      "Without a terminal on stdin, or with --yes/--no, questions take a default: yes/no questions are\n"
      "answered no (yes with --yes), and a lost device is answered Cancel, which stops the scan.");
  AddRescueMapOption(*scan, args->source);
  scan->callback([&exitCode, args] { exitCode = RunScan(*args); });
}

}  // namespace solvane::cli
