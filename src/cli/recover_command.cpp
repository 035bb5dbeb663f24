// solvane recover SOURCE --to DIR [--volume N] [--deleted | --live]
//   [--path GLOB]... [--name GLOB]... [--min-size SIZE] [--max-size SIZE]
//   [--created-after DATE] [--created-before DATE] [--modified-after DATE]
//   [--modified-before DATE] [--by type|created|modified] [--on-read-error empty|keep|zeros] [--json]
// Recovers what `solvane list` shows with the same options (all of it, or
// the filtered part) into DIR, one folder per volume, with a progress line
// and a summary. DIR must not lie on the device being recovered. SOURCE may
// be a saved scan (scan --save): the files of its results.
#include "cli/recover_frontend.h"
// clang-format off
#include "catalogue/views.h"
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/rescuemap_option.h"
#include "cli/listing.h"
#include "parsefilesystem/volumes.h"
#include "scansave/scansavefile.h"
#include "storage/devhandle.h"
// clang-format on

namespace solvane::cli {

namespace {

struct RecoverArgs {
  std::string source;
  std::string to;
  u32 volume = 0;
  bool deleted = false;
  bool live = false;
  std::vector<std::string> paths;
  SelectionArgs selection;
  std::string by;
  std::string onReadError = "keep";
  bool json = false;
  bool forceTarget = false;
};

// Makes the checked files of a view, and the view folders above them, the
// only visible ones (the filter bit, as a search does); returns the number
// of such files below the node.
u32 MarkViewSelection(VolumeList& list, u32 view, u32 id, u32 depth) {
  const VirtualNode* node = list.View(view)->GetNode(id);
  if (!node || depth > 8) return 0;
  const PartInfo* volume = list.Slot(node->volumeSlot);
  FoundFileInfo* record = volume ? GetFileRecordRaw(*volume, node->recordId, false) : nullptr;
  if (!record) return 0;
  u32 files = 0;
  if (node->volumeSlot >= kFirstRealSlot) {
    files = record->IsFile() && record->CheckState() != kCheckNone ? 1 : 0;
  } else {
    for (const u32 child : list.View(view)->Children(id)) {
      if (child != kRootId && child != id) files += MarkViewSelection(list, view, child, depth + 1);
    }
  }
  record->flags = static_cast<u16>(files ? record->flags | kFlagFilterMatch : record->flags & ~kFlagFilterMatch);
  return files;
}

// Recovers the selected files into the folders of a view: DIR/<view>/<class>/<type>/...
// or DIR/<view>/<year>/<month>/<day>/...
int RecoverViewToFolder(VolumeList& list, u32 view, const RecoverCliOptions& options) {
  TerminalRecoveryFrontEnd ui(options);
  if (MarkViewSelection(list, view, kRootId, 0) == 0) {
    ui.ShowMessage(u"nothing to recover: no found file is selected");
    return kExitOk;
  }
  list.SetFilterMarker(kFilterInForce);
  list.RenameFileRecord(ViewKey(view), kRootId, BuildRootLabel(list, ViewKey(view)));
  const bool finished = RecoverItem(ui, list, ViewKey(view), kRootId);
  if (ui.Refused()) return kExitFailed;
  if (!finished) return ui.Interrupted() ? 130 : kExitFailed;
  const RecoverSummary& s = ui.Summary();
  return s.filesFailed == 0 && s.foldersFailed == 0 ? kExitOk : kExitFailed;
}

int RunRecover(const RecoverArgs& args) {
  ListingOptions search;
  if (std::string error; !ApplySelectionArgs(args.selection, search, error)) throw CLI::ValidationError(error);
  if (LooksLikeScanData(args.source)) {
    // A saved scan: the files of its results, as scan --to recovers them.
    if (args.volume != 0 || !args.by.empty() || args.onReadError != "keep") {
      std::cerr << "solvane: --volume, --by and --on-read-error do not apply to a saved scan\n";
      return kExitFailed;
    }
    SavedResultsArgs saved;
    saved.file = args.source;
    saved.to = args.to;
    saved.forceTarget = args.forceTarget;
    saved.json = args.json;
    saved.deleted = args.deleted;
    saved.live = args.live;
    saved.paths = args.paths;
    saved.selection = args.selection;
    return RunSavedScanResults(saved);
  }
  RecoverCliOptions cli;
  cli.folder = args.to;
  cli.json = args.json;
  cli.forceTarget = args.forceTarget;
  if (!ParseReadErrorChoice(args.onReadError, cli.readErrorChoice)) {
    std::cerr << "solvane: --on-read-error takes empty, keep or zeros\n";
    return kExitFailed;
  }
  SourceVolumes found;
  int exitCode = kExitOk;
  if (!FindSourceVolumes(args.source, found, exitCode)) return exitCode;
  std::vector<u32> numbers;
  if (!ChooseVolumes(found, args.source, args.volume, false, numbers, exitCode)) return exitCode;
  SetCurrDevice(found.disk);
  // Refused before the listing: a wrong target is told at once.
  if (!PrecheckSaveFolder(args.to, found.disk, args.forceTarget)) return kExitFailed;

  InstallTypeLookup();
  ListingOptions options;
  options.filter = args.deleted ? ListFilter::kDeleted : (args.live ? ListFilter::kLive : ListFilter::kAll);
  options.paths = args.paths;
  options.search = search.search;
  options.searching = search.searching;

  VolumeList& list = GetVolumeList();
  if (!args.by.empty()) {
    // The views were asked for, whatever the configuration says.
    ViewHooks hooks = MakeViewHooks();
    hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
    list.SetViewHooks(std::move(hooks));
  }
  list.ResetVolumeList();
  PartInfo carved;  // slot 3 belongs to files found by signature; a listing finds none
  PrepareCarvedVolume(carved);
  list.AddVolume(carved, false);
  ScanStateCell state{kScanRunning};
  VolumeWalkState walk;  // shared by the listings of this run
  bool listFailed = false;
  for (const u32 number : numbers) {
    PartInfo& volume = found.volumes[number - 1];
    volume.FileTable = std::make_shared<FoundFileTable>();
    if (!ParseVolume(state, volume, walk)) {
      std::fprintf(stderr, "solvane: volume %u (%s) could not be listed\n", number, FsKindText(volume.FsKind));
      listFailed = true;
      continue;
    }
    // As at the end of a scan: folders without a file below them, the empty
    // lost-files folder among them, are not written.
    PruneAndCountTree(volume);
    CheckSelectedRecords(volume, options);
    if (!list.AddVolume(volume, false)) listFailed = true;
  }
  const u32 view = args.by == "type" ? kViewByType : args.by == "created" ? kViewByCreated : kViewByModified;
  const int result = args.by.empty() ? RecoverCheckedToFolder(list, cli) : RecoverViewToFolder(list, view, cli);
  list.ResetVolumeList();
  return result == kExitOk && listFailed ? kExitFailed : result;
}

}  // namespace

void AddRecoverCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<RecoverArgs>();
  auto* recover = app.add_subcommand(
      "recover", "Copy the found files of a disk or image (deleted ones included) into a folder on another drive");
  recover->add_option("SOURCE", args->source, "Disk, image file, volume image or saved scan")->required();
  recover->add_option("--to", args->to, "The folder to copy into; it must not lie on SOURCE")
      ->required()
      ->option_text("DIR");
  AddVolumeOption(*recover, args->volume, "Only volume N, as `solvane partitions SOURCE` numbers them");
  auto* deleted = recover->add_flag("--deleted", args->deleted, "Only deleted files and folders");
  auto* live = recover->add_flag("--live", args->live, "Only files and folders that are not deleted");
  deleted->excludes(live);
  recover
      ->add_option("--path", args->paths,
                   "Only what matches GLOB, as `solvane list --path` selects it. May be repeated")
      ->option_text("GLOB");
  AddSelectionOptions(*recover, args->selection);
  recover
      ->add_option("--by", args->by,
                   "Write the files into the folders of the view by file type, by creation date or by "
                   "modification date instead of their own folders")
      ->option_text("type|created|modified")
      ->check(CLI::IsMember({"type", "created", "modified"}));
  recover
      ->add_option("--on-read-error", args->onReadError,
                   "When a sector cannot be read: empty the file, keep what was read before (default), or "
                   "recover the whole file with zeros for the unreadable sectors")
      ->check(CLI::IsMember({"empty", "keep", "zeros"}))
      ->option_text("empty|keep|zeros");
  recover->add_flag("--force-target", args->forceTarget, kForceTargetHelp);
  recover->add_flag("--json", args->json, "One JSON object per progress snapshot and problem, then a summary");
  recover->footer(
      "Files go into DIR/<volume>/<path>; a name that is taken gets \" (1)\", \" (2)\", ... and nothing\n"
      "in DIR is ever replaced. Ctrl-C stops after the current chunk; a second Ctrl-C quits at once.\n"
      "DIR is refused when writing there could change SOURCE's bytes, whichever path leads to them: the\n"
      "same disk or partition, a loop device or FUSE mount over the same image file, a device built on it.\n"
      "When that cannot be told, DIR is refused too, unless --force-target is given.\n"
      "Exit status: 0 everything recovered, 1 a file failed, the target was refused or cannot be written,\n"
      "or the job stopped, 2 the source could not be opened,\n"
      "130 interrupted by Ctrl-C, above 100 the command line was not understood.");
  AddRescueMapOption(*recover, args->source);
  recover->callback([&exitCode, args] { exitCode = RunRecover(*args); });
}

}  // namespace solvane::cli
