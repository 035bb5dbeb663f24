// solvane scan SOURCE [--volume N] --mode MODE [--start LBA] [--sectors N]
//   [--video-format mp4|mov|mts] [--camera NAME]
//   [--priority-start LBA] [--priority-sectors N] [--json]
//   [--list] [--to DIR] [--result N] [--deleted | --live] [--path GLOB]...
//   [--name GLOB]... [--min-size SIZE] [--max-size SIZE] [--created-after DATE]
//   [--created-before DATE] [--modified-after DATE] [--modified-before DATE]
//   [--sort name|size|time|type] [--yes | --no] [--save FILE]
//   [--resume FILE [--repoint]]
// Scans a disk, an image or one of its volumes sector by sector, showing the
// progress, and prints what the scan found: its counts, the partitions it
// rebuilt and the volumes it published (its results: 0 the files found by
// their content, 1, 2, ... the listed partitions). --list prints the files
// of the results as `solvane list` does; --to recovers them into DIR. Both
// take list's selection, and --result N picks one result. The video mode
// reassembles the camera recordings of the chosen format that lie in pieces
// into the "VideoFile" result.
// A scan that stops or ends is saved into FILE with --save (or, with a yes
// to the question, into the state folder and its index of saved scans);
// --resume FILE continues a saved scan on the same device, and list and
// recover open a saved scan's results through RunSavedScanResults.
#include "cli/recover_frontend.h"
// clang-format off
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "catalogue/views.h"
#include "catalogue/volumelist.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/listing.h"
#include "cli/rescuemap_option.h"
#include "cli/terminal.h"
#include "cli/terminal_frontend.h"
#include "config/langtext.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/videoassembly.h"
#include "parsefilesystem/recyclebin.h"
#include "platform/source.h"
#include "scansave/savedscan.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"
// clang-format on

namespace solvane::cli {

namespace {

const std::map<std::string, ScanMode>& ModeNames() {
  static const std::map<std::string, ScanMode> names = {
      {"deep", ScanMode::kDeepScan},     {"deleted", ScanMode::kDeletedFiles}, {"formatted", ScanMode::kFormatted},
      {"usb", ScanMode::kUsbCard},       {"recycle", ScanMode::kRecycleBin},   {"lost", ScanMode::kLostPartitions},
      {"video", ScanMode::kCameraVideo},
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
  bool forceTarget = false;
  bool list = false;
  int result = -1;  // -1: every result
  bool deleted = false;
  bool live = false;
  std::vector<std::string> paths;
  SelectionArgs selection;
  bool yes = false;
  bool no = false;
  std::string videoFormat;
  std::string camera;
  std::string save;    // --save FILE
  std::string resume;  // --resume FILE
  bool repoint = false;
  u64 stopAfter = 0;                       // test hook: stop after this many blocks
  bool askSaveAlways = false;              // test hook: ask to save whatever the scan's length
  bool resultsOnly = false;                // list/recover of a saved scan: no scanning beyond it
  ScanMode runMode = ScanMode::kDeepScan;  // the mode the scan runs (after adjustment)

  // The selection options were checked when the command was read.
  ListingOptions Selection() const {
    ListingOptions options;
    std::string error;
    ApplySelectionArgs(selection, options, error);
    options.json = json;
    options.filter = deleted ? ListFilter::kDeleted : (live ? ListFilter::kLive : ListFilter::kAll);
    options.paths = paths;
    return options;
  }
};

// What the options select of one result. The deleted-files mode shows of a
// listed file system only its deleted files (the files found by their
// content stay whole), unless --live or --deleted says otherwise.
ListingOptions ResultSelection(const ScanArgs& a, const PartInfo& volume) {
  ListingOptions options = a.Selection();
  if (a.runMode == ScanMode::kDeletedFiles && !a.live && !a.deleted && volume.FsKind != FileSystemKind::kCarved) {
    options.filter = ListFilter::kDeleted;
  }
  return options;
}

// A published volume's number among the scan's results (the number its
// folder gets when it is recovered): 0 for the carved files.
u32 ResultNumber(u32 slot) { return slot - kFirstRealSlot; }

// What the command's options do to the prepared parameters: the same checks
// and clamping as the parameter dialog.
bool ApplyRangeOptions(const ScanArgs& a, ScanParam& param) {
  if (a.start.empty() && a.sectors.empty() && a.prioStart.empty() && a.prioSectors.empty()) return true;
  // The parameter dialog words the priority range's errors in Chinese only;
  // the command line says in English which option is wrong.
  for (const auto& [option, text] : {std::pair<const char*, const std::string&>{"--priority-start", a.prioStart},
                                     std::pair<const char*, const std::string&>{"--priority-sectors", a.prioSectors}}) {
    if (!text.empty() && !IsValidSectorText(text)) {
      std::cerr << "solvane: " << option << " takes a sector number (at most 12 digits); \"" << EscapeForTerminal(text)
                << "\" is none\n";
      return false;
    }
  }
  ScanParamForm form = FormFromParam(param);
  if (!a.start.empty()) form.scanStart = a.start;
  if (!a.sectors.empty()) form.scanSize = a.sectors;
  if (!a.prioStart.empty()) form.prioStart = a.prioStart;
  if (!a.prioSectors.empty()) form.prioSize = a.prioSectors;
  const ScanParamOutcome out = ApplyScanParamForm(param, form);
  if (!out.ok) {
    std::u16string text = out.message.Text();
    if (text.empty()) text = ToUtf16(out.message.key);
    std::cerr << "solvane: " << EscapeMessageForTerminal(text) << '\n';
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

// The volumes the scan published, by slot.
std::vector<u32> PublishedSlots() {
  std::vector<u32> slots;
  VolumeList& list = GetVolumeList();
  for (u32 slot = kFirstRealSlot; slot < list.SlotCount(); ++slot) {
    if (list.Slot(slot) != nullptr) slots.push_back(slot);
  }
  return slots;
}

u32 FileTotal(const PartInfo& volume) { return volume.FileTable ? volume.FileTable->fileTotal : 0; }

nlohmann::ordered_json PartitionsJson(const std::vector<RebuiltPartition>& parts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RebuiltPartition& p : parts) {
    nlohmann::ordered_json j;
    j["index"] = p.index;
    j["start"] = p.start;
    j["sectors"] = p.sectors;
    j["fs"] = FsKindText(p.fs);
    PutText(j, "label", p.label);
    j["foundBy"] = PartOriginText(p.origin);
    j["foundAt"] = p.foundAt;
    j["whileScanning"] = p.live;
    j["listed"] = p.listed;
    j["files"] = p.files;
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (u32 slot : p.slots) results.push_back(ResultNumber(slot));
    j["results"] = results;
    out.push_back(j);
  }
  return out;
}

nlohmann::ordered_json ResultsJson() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  VolumeList& list = GetVolumeList();
  for (u32 slot : PublishedSlots()) {
    const PartInfo& v = *list.Slot(slot);
    nlohmann::ordered_json j;
    j["result"] = ResultNumber(slot);
    j["fs"] = FsKindText(v.FsKind);
    PutText(j, "label", v.VolumeLabel);
    j["start"] = v.StartLba;
    j["sectors"] = v.SectorCount;
    j["files"] = FileTotal(v);
    out.push_back(j);
  }
  return out;
}

void PrintPartitions(const std::vector<RebuiltPartition>& parts) {
  if (parts.empty()) return;
  std::printf("partitions found: %zu\n", parts.size());
  for (const RebuiltPartition& p : parts) {
    std::string where = PartOriginText(p.origin);
    where += " at " + std::to_string(p.foundAt);
    std::string shown;
    if (!p.slots.empty()) {
      shown = "result";
      for (u32 slot : p.slots) shown += " " + std::to_string(ResultNumber(slot));
      shown += ", " + std::to_string(p.files) + " files";
    } else {
      shown = p.listed ? "no files" : "not listed";
    }
    std::printf("  %2u  %-5s  start %llu  sectors %llu  \"%s\"  %s  (%s)\n", p.index, FsKindText(p.fs),
                static_cast<unsigned long long>(p.start), static_cast<unsigned long long>(p.sectors),
                EscapeForTerminal(p.label).c_str(), where.c_str(), shown.c_str());
  }
}

void PrintResults() {
  VolumeList& list = GetVolumeList();
  const std::vector<u32> slots = PublishedSlots();
  if (slots.empty()) return;
  std::printf("results:\n");
  for (u32 slot : slots) {
    const PartInfo& v = *list.Slot(slot);
    std::printf("  ");
    PrintVolumeHeading(stdout, ResultNumber(slot), v, "result");
    std::printf("    %u files\n", FileTotal(v));
  }
}

void PrintSummary(bool json, DiskScan& scan, u32 finalState, const std::vector<RebuiltPartition>& parts) {
  const ScanCounters& c = scan.Counters();
  const ReadState& rs = GetReadState();
  const PartInfo& d = scan.Device();
  if (json) {
    nlohmann::ordered_json j;
    j["state"] = StateName(finalState);
    PutText(j, "device", d.DevicePath);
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
    j["partitions"] = PartitionsJson(parts);
    j["results"] = ResultsJson();
    std::cout << JsonLine(nlohmann::ordered_json{{"summary", j}}) << '\n';
    return;
  }
  std::printf("scan %s: %s, sectors %llu..%llu\n", StateName(finalState), EscapeForTerminal(d.DevicePath).c_str(),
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
  PrintPartitions(parts);
  PrintResults();
}

// The slots the options choose: result N, or every result. False (with the
// reason printed) when result N was not published.
bool ChooseResults(const ScanArgs& a, std::vector<u32>& slots) {
  slots = PublishedSlots();
  if (a.result < 0) return true;
  const u32 wanted = kFirstRealSlot + static_cast<u32>(a.result);
  if (std::find(slots.begin(), slots.end(), wanted) == slots.end()) {
    std::fprintf(stderr, "solvane: the scan published no result %d (it has %zu)\n", a.result, slots.size());
    return false;
  }
  slots = {wanted};
  return true;
}

// The recycle-bin mode shows of each chosen result only its recycle bin:
// the recycled files under their former paths (and the lost files). A
// result becomes its recycle-bin view; one without recycled files, and the
// files found by their content (unless asked for by --result 0), drop out.
void KeepRecycleViews(const ScanArgs& a, std::vector<u32>& slots) {
  VolumeList& list = GetVolumeList();
  std::erase_if(slots, [&](u32 slot) {
    PartInfo& volume = *list.Slot(slot);
    if (volume.FsKind == FileSystemKind::kCarved) return a.result != 0;
    PartInfo view;
    if (!BuildRecycleView(volume, view) || PruneAndCountTree(view) == 0) return true;
    CompactFileTable(view);
    volume = std::move(view);
    return false;
  });
}

// Prints the files of the chosen results with list's columns and fields.
void ListScanResults(const ScanArgs& a, const std::vector<u32>& slots) {
  VolumeList& list = GetVolumeList();
  for (u32 slot : slots) {
    const PartInfo& volume = *list.Slot(slot);
    const ListingOptions options = ResultSelection(a, volume);
    if (!a.json) PrintVolumeHeading(stdout, ResultNumber(slot), volume, "result");
    const ListingTally tally = PrintVolumeRecords(stdout, ResultNumber(slot), volume, options);
    if (!a.json) {
      std::printf("  %llu files, %llu folders, %llu of them deleted\n", static_cast<unsigned long long>(tally.files),
                  static_cast<unsigned long long>(tally.folders), static_cast<unsigned long long>(tally.deleted));
    }
  }
}

// Recovers what the options select of the chosen results (the carved files
// included) into the folder.
int RecoverScanResults(const ScanArgs& a, const std::vector<u32>& slots) {
  VolumeList& list = GetVolumeList();
  bool any = false;
  for (u32 slot : slots) {
    const FoundFileInfo* root = list.GetFileRecord(slot, kRootId, false);
    if (root && ChildIds(*root).size() != 0) any = true;
  }
  if (!any) {
    std::fprintf(stderr, "solvane: the scan found no files to recover\n");
    return kExitOk;
  }
  RecoverCliOptions options;
  options.folder = a.to;
  options.json = a.json;
  options.forceTarget = a.forceTarget;
  // The recycle-bin mode recovers only the views it kept, the deleted-files
  // mode only the deleted files of the listed file systems.
  if (a.result < 0 && !a.Selection().Filtered() && a.mode != "recycle" && a.runMode != ScanMode::kDeletedFiles) {
    return RecoverAllListed(list, options);
  }
  for (u32 slot : slots) CheckSelectedRecords(*list.Slot(slot), ResultSelection(a, *list.Slot(slot)));
  return RecoverCheckedToFolder(list, options);
}

std::string ModeNameOf(u32 mode) {
  for (const auto& [name, code] : ModeNames()) {
    if (static_cast<u32>(code) == mode) return name;
  }
  return {};
}

// A saved scan to continue: the one given with --resume, or the newest save
// of this device and mode in the index when the question is answered yes.
struct Resumption {
  std::shared_ptr<SavedScan> saved;
  std::string path;
  bool indexed = false;  // the file is listed in the index
};

bool IndexedPath(const std::string& path) {
  const std::string folder = ScanSaveFolder(false);
  if (folder.empty()) return false;
  for (const IndexedSave& s : ReadScanIndex(ScanSaveIndexPath(folder))) {
    if (ToUtf8(s.entry.dataPath) == path) return true;
  }
  return false;
}

// The mode and range of a save on the command line, unless given: the mode
// it was saved in, and the volume (or else the range) it covers.
bool TakeSavedChoices(ScanArgs& a, const SavedScan& saved) {
  const std::string savedMode = ModeNameOf(saved.device.mode);
  if (a.mode.empty()) {
    if (savedMode.empty()) {
      std::cerr << "solvane: " << EscapeForTerminal(a.resume) << " was saved by a scan of mode " << saved.device.mode
                << ", which the command line does not run\n";
      return false;
    }
    a.mode = savedMode;
  } else if (a.mode != savedMode) {
    std::cerr << "solvane: " << EscapeForTerminal(a.resume) << " is a saved scan of mode " << savedMode
              << "; continue it with --mode " << savedMode << '\n';
    return false;
  }
  // A camera-video scan goes on looking for the recordings it looked for.
  const std::string_view savedFormat = VideoFormatName(VideoFormatOfCode(static_cast<int>(saved.device.videoFormat)));
  if (!savedFormat.empty()) {
    if (a.videoFormat.empty()) {
      a.videoFormat = savedFormat;
    } else if (a.videoFormat != savedFormat) {
      std::cerr << "solvane: " << EscapeForTerminal(a.resume) << " is a saved scan for " << savedFormat
                << " recordings; continue it with --video-format " << savedFormat << '\n';
      return false;
    }
  }
  if (a.volume != 0 || !a.start.empty() || !a.sectors.empty()) return true;
  if (saved.device.startLba == 0 && saved.device.sectorCount == saved.device.devSectors) return true;
  PartInfo disk;
  int error = 0;
  if (SourceRecord(a.source, disk, error)) {
    DevHandle dev;
    if (OpenPartDev(disk, dev)) {
      const PartInfoList found = ListSourcePartitions(disk, dev);
      CloseDev(dev);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].StartLba == saved.device.startLba && found[i].SectorCount == saved.device.sectorCount) {
          a.volume = static_cast<u32>(i + 1);
          return true;
        }
      }
    }
  }
  a.start = std::to_string(saved.device.startLba);
  a.sectors = std::to_string(saved.device.sectorCount);
  return true;
}

// The newest save of this device and mode in the index, when it still fits
// the device and the answer is yes.
bool OfferIndexedSave(u32 mode, u32 videoFormat, const PartInfo& device, TerminalFrontEnd& frontEnd,
                      Resumption& resume) {
  const std::string folder = ScanSaveFolder(false);
  if (folder.empty()) return false;
  const std::vector<IndexedSave> saves = ReadScanIndex(ScanSaveIndexPath(folder));
  const IndexedSave* found =
      FindSavedScanFor(saves, device.DisplayName, device.ModelName, ToUtf16(device.DevicePath), mode, videoFormat);
  if (found == nullptr) return false;
  const SavedDevice now = DescribeScanDevice(device, mode, videoFormat);
  auto saved = std::make_shared<SavedScan>();
  std::string error;
  const std::string path = ToUtf8(found->entry.dataPath);
  if (!ReadScanData(path, *saved, error)) {
    std::cerr << "solvane: " << EscapeForTerminal(error) << '\n';
    return false;
  }
  if (!DeviceMismatch(saved->device, now, false).empty()) return false;
  if (!frontEnd.AskYesNo(GetLangText("UseSaveData") + u" (" + found->entry.saveTime + u")", GetLangText("Yes"),
                         GetLangText("No"))) {
    return false;
  }
  resume.saved = std::move(saved);
  resume.path = path;
  resume.indexed = true;
  return true;
}

// The scan-save writer of this run: into FILE (--save), or into the state
// folder with an index entry (a yes to the question); the continued save of
// an indexed scan replaces it.
std::function<bool(DiskScan&)> MakeSaveWriter(const ScanArgs& a, std::shared_ptr<SectorClassifier> classifier, u32 mode,
                                              u32 videoFormat, const Resumption& resume,
                                              std::shared_ptr<const VideoScanRun> video) {
  const std::string file = !a.save.empty() ? a.save : (resume.indexed ? resume.path : std::string());
  const bool indexed = a.save.empty();
  return [classifier, mode, videoFormat, file, indexed, video](DiskScan& scan) {
    // The device as it is now: a re-pointed scan is saved as a scan of it.
    const SavedDevice now = DescribeScanDevice(scan.Device(), mode, videoFormat);
    std::string path = file;
    std::string error;
    const std::time_t when = std::time(nullptr);
    if (path.empty()) {
      const std::string folder = ScanSaveFolder(true);
      if (folder.empty()) {
        std::fprintf(stderr, "solvane: no state folder for saved scans ($XDG_STATE_HOME or ~/.local/state)\n");
        return false;
      }
      path = NewScanSavePath(folder, when);
    }
    bool ok = SaveScanState(scan, *classifier, now, path, error, nullptr, {}, video.get());
    if (ok && indexed) {
      const std::vector<u8> map = scan.Map().Copy();
      ok = AddIndexEntry(ScanSaveIndexPath(ScanSaveFolder(true)),
                         MakeScanSaveEntry(scan.Device(), now, map, path, when), error);
    }
    if (!ok) {
      LogLine("Scan save failed: " + error);
      std::fprintf(stderr, "solvane: %s\n", EscapeForTerminal(error).c_str());
      return false;
    }
    LogLine("Scan saved: " + path);
    std::fprintf(stderr, "solvane: scan saved to %s\n", EscapeForTerminal(path).c_str());
    return true;
  };
}

int RunScan(const ScanArgs& given) {
  ScanArgs a = given;
  Resumption resume;
  if (!a.resume.empty()) {
    resume.saved = std::make_shared<SavedScan>();
    resume.path = a.resume;
    std::string error;
    if (!ReadScanData(a.resume, *resume.saved, error)) {
      std::cerr << "solvane: " << EscapeForTerminal(error) << '\n';
      return kExitFailed;
    }
    if (!TakeSavedChoices(a, *resume.saved)) return kExitFailed;
    resume.indexed = IndexedPath(a.resume);
  } else if (a.mode.empty()) {
    std::cerr << "solvane: --mode is required (unless --resume FILE gives it)\n";
    return kExitFailed;
  }
  ScanMode mode = ModeNames().at(a.mode);

  PartInfo disk;
  int error = 0;
  if (!SourceRecord(a.source, disk, error)) {
    std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(a.source, error)) << '\n';
    return kExitCannotOpen;
  }
  PartInfo target = disk;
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

  mode = AdjustScanMode(target, mode);
  a.runMode = mode;
  SetCurrDevice(target);
  // A target on the scanned device is refused now, not after the scan.
  if (!a.to.empty() && !PrecheckSaveFolder(a.to, target, a.forceTarget)) return kExitFailed;
  ScanParam param = PrepareScanParam(target, mode);
  if (!ApplyRangeOptions(a, param)) return kExitFailed;
  CommitScanParam(param);

  ScanSetup setup;
  setup.mode = mode;
  setup.param = param;
  setup.plugins = GetScanPlugins();
  // The camera only names what the user has; every camera's recordings are
  // handled alike.
  if (!a.camera.empty()) LogLine("Video camera: " + a.camera);
  const std::shared_ptr<VideoScanRun> video = InstallVideoPlugins(
      setup, mode == ScanMode::kCameraVideo ? ParseVideoFormat(a.videoFormat).value_or(VideoFormat::kMp4)
                                            : VideoFormat::kNone);
  SetVideoSubMode(setup.videoFormat);  // the keep rule of the finished volumes
  setup.stopAfterBlocks = a.stopAfter;
  setup.askSaveAlways = a.askSaveAlways;

  ScanStateCell state{kScanRunning};
  TerminalOptions options;
  options.json = a.json;
  options.interactive = !a.yes && !a.no && ::isatty(STDIN_FILENO) == 1;
  options.defaultYes = a.yes;
  TerminalFrontEnd frontEnd(options, state);

  // Saved scans: the sectors sampled now tell whether a save is of this
  // device; a scan goes on from a save and is saved when it stops or ends.
  std::shared_ptr<SectorClassifier> classifier = std::dynamic_pointer_cast<SectorClassifier>(setup.plugins.classifier);
  const u32 requestedMode = static_cast<u32>(ModeNames().at(a.mode));
  const u32 videoFormat = static_cast<u32>(setup.videoFormat);
  if (resume.saved) {
    const SavedDevice now = DescribeScanDevice(CurrDevice(), requestedMode, videoFormat);
    const std::string why = DeviceMismatch(resume.saved->device, now, a.repoint);
    if (!why.empty()) {
      std::cerr << "solvane: " << EscapeForTerminal(resume.path)
                << " is not a scan of this source: " << EscapeForTerminal(why)
                << (a.repoint ? " (a scan can go on only over a range of the same size)\n"
                              : "; --repoint continues it on this source all the same\n");
      return kExitFailed;
    }
  } else if (!a.no && a.save.empty() && classifier) {
    OfferIndexedSave(requestedMode, videoFormat, CurrDevice(), frontEnd, resume);
  }
  if (resume.saved) {
    if (!classifier) {
      std::cerr << "solvane: a saved scan cannot be continued in this mode\n";
      return kExitFailed;
    }
    const bool resultsOnly = a.resultsOnly;
    std::shared_ptr<SavedScan> saved = resume.saved;
    setup.plugins.offerSavedScan = [classifier, saved, resultsOnly, video](DiskScan& s) {
      return LoadScanState(s, *classifier, *saved, resultsOnly, video.get());
    };
  } else {
    setup.plugins.offerSavedScan = nullptr;
  }
  if (a.no || a.resultsOnly || !classifier) {
    setup.plugins.saveScan = nullptr;
  } else {
    setup.saveWithoutAsking = !a.save.empty();
    setup.plugins.saveScan = MakeSaveWriter(a, classifier, requestedMode, videoFormat, resume, video);
  }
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
  frontEnd.FinishScan(scan);

  const u32 finalState = state.load();
  std::vector<RebuiltPartition> parts;
  if (const std::shared_ptr<ScanAssembly> assembly = GetDeepScanAssembly()) parts = assembly->Partitions().Partitions();
  if (!a.json) PrintSummary(false, scan, finalState, parts);
  std::vector<u32> slots;
  const bool chosen = ChooseResults(a, slots);
  if (chosen && a.mode == "recycle") KeepRecycleViews(a, slots);
  if (chosen && a.list) ListScanResults(a, slots);
  // In JSON the summary comes last, after the listed records.
  if (a.json) PrintSummary(true, scan, finalState, parts);
  if (!chosen) return kExitFailed;
  if (finalState == kScanFinished) return a.to.empty() ? kExitOk : RecoverScanResults(a, slots);
  if (!a.to.empty()) std::fprintf(stderr, "solvane: the scan did not finish; nothing was recovered\n");
  return interrupts.Interrupted() ? kExitInterrupted : kExitFailed;
}

}  // namespace

int RunSavedScanResults(const SavedResultsArgs& r) {
  SavedScan saved;
  std::string error;
  if (!ReadScanData(r.file, saved, error)) {
    std::cerr << "solvane: " << EscapeForTerminal(error) << '\n';
    return kExitFailed;
  }
  ScanArgs a;
  a.source = !saved.device.sourcePath.empty() ? saved.device.sourcePath : saved.device.devicePath;
  a.resume = r.file;
  a.resultsOnly = true;
  a.list = r.list;
  a.to = r.to;
  a.forceTarget = r.forceTarget;
  a.json = r.json;
  a.deleted = r.deleted;
  a.live = r.live;
  a.paths = r.paths;
  a.selection = r.selection;
  a.no = true;
  if (a.source.empty()) {
    std::cerr << "solvane: " << EscapeForTerminal(r.file) << " does not name the device it was saved from\n";
    return kExitFailed;
  }
  return RunScan(a);
}

void AddScanCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ScanArgs>();
  auto* scan = app.add_subcommand("scan", "Scan a disk, an image or one of its volumes sector by sector");
  scan->add_option("SOURCE", args->source, "Disk or image file")->required();
  AddVolumeOption(*scan, args->volume, "Scan only volume N, as `solvane partitions SOURCE` numbers them");
  std::vector<std::string> modes;
  for (const auto& [name, code] : ModeNames()) modes.push_back(name);
  scan->add_option("--mode", args->mode,
                   "deep, formatted or usb: every sector of the source (or of volume N), with the file systems "
                   "found listed; deleted: the deleted files of the file systems, and on one volume only the "
                   "sectors of its free clusters; recycle, lost, video (with --resume: the saved scan's)")
      ->check(CLI::IsMember(modes));
  scan->add_option("--video-format", args->videoFormat,
                   "With --mode video: the recordings to reassemble, mp4, mov or mts (default mp4)")
      ->check(CLI::IsMember({"mp4", "mov", "mts"}));
  scan->add_option("--camera", args->camera, "With --mode video: the camera that made the recordings (for the log)");
  scan->add_option("--start", args->start, "First sector of the scan range (default: the source's start)");
  scan->add_option("--sectors", args->sectors, "Sectors in the scan range (at least 10000)");
  scan->add_option("--priority-start", args->prioStart, "First sector of a range to scan first");
  scan->add_option("--priority-sectors", args->prioSectors, "Sectors of the range to scan first");
  scan->add_flag("--json", args->json,
                 "One JSON object per progress snapshot, then (with --list) one per file, then a summary object");
  scan->add_flag("--list", args->list, "Print the files of the results, as `solvane list` does");
  scan->add_option("--to", args->to, "Recover the files of the results into DIR (another drive)");
  scan->add_flag("--force-target", args->forceTarget, kForceTargetHelp);
  scan->add_option("--result", args->result,
                   "Only result N of the scan (0: the files found by their content; 1, 2, ...: the partitions "
                   "listed), for --list and --to")
      ->check(CLI::NonNegativeNumber);
  auto* deleted = scan->add_flag("--deleted", args->deleted, "With --list or --to: only deleted files and folders");
  auto* live = scan->add_flag("--live", args->live, "With --list or --to: only files and folders that are not deleted");
  deleted->excludes(live);
  scan->add_option("--path", args->paths,
                   "With --list or --to: only what matches GLOB, as `solvane list --path` selects it")
      ->option_text("GLOB");
  AddSelectionOptions(*scan, args->selection);
  auto* yes = scan->add_flag("--yes", args->yes,
                             "Answer yes to questions (save the scan into $XDG_STATE_HOME/solvane/ScanSave, go on "
                             "with a saved scan of the same device)");
  auto* no = scan->add_flag("--no", args->no, "Answer no to questions");
  yes->excludes(no);
  scan->footer(
      "Ctrl-C stops the scan (and saves it with --save); a second Ctrl-C quits at once.\n"
      "Without a terminal on stdin, or with --yes/--no, questions take a default: yes/no questions are\n"
      "answered no (yes with --yes), and a lost device is answered Cancel, which stops the scan.\n"
      "Exit status: 0 done, 1 the scan or the recovery after it failed or was stopped,\n"
      "2 the source could not be opened, 130 interrupted by Ctrl-C, above 100 the command line was not understood.");
  auto* save = scan->add_option("--save", args->save,
                                "Save the scan into FILE when it stops (Ctrl-C) or ends, to go on with --resume")
                   ->option_text("FILE");
  auto* resume = scan->add_option("--resume", args->resume,
                                  "Go on with the scan saved in FILE (its mode and range unless given); refused "
                                  "when SOURCE is not the device it was saved from")
                     ->option_text("FILE");
  scan->add_flag("--repoint", args->repoint,
                 "With --resume: go on although SOURCE is another device or copy than the saved one (same size)")
      ->needs(resume);
  // Tests: stop by itself after N blocks of 8 MiB; ask to save even a
  // short scan.
  scan->add_option("--stop-after-blocks", args->stopAfter)->group("");
  scan->add_flag("--ask-save-always", args->askSaveAlways)->group("");
  save->excludes(no);
  AddRescueMapOption(*scan, args->source);
  scan->callback([&exitCode, args] {
    ListingOptions checked;
    if (std::string error; !ApplySelectionArgs(args->selection, checked, error)) throw CLI::ValidationError(error);
    if ((!args->videoFormat.empty() || !args->camera.empty()) && args->mode != "video") {
      throw CLI::ValidationError("--video-format and --camera go with --mode video");
    }
    exitCode = RunScan(*args);
  });
}

}  // namespace solvane::cli
