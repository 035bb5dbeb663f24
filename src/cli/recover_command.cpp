// solvane recover SOURCE --to DIR [--volume N] [--deleted | --live]
//   [--path GLOB]... [--on-read-error empty|keep|zeros] [--json]
// Recovers what `solvane list` shows with the same options (all of it, or
// the filtered part) into DIR, one folder per volume, with a progress line
// and a summary. DIR must not lie on the device being recovered.
#include "cli/recover_frontend.h"
// clang-format off
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/rescuemap_option.h"
#include "cli/listing.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "parsefilesystem/volumes.h"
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
  std::string onReadError = "keep";
  bool json = false;
  bool forceTarget = false;
};

int RunRecover(const RecoverArgs& args) {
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
  GetVisitedLbaSet().Clear();
  GetExfatDirLbaSet().Clear();
  ListingOptions options;
  options.filter = args.deleted ? ListFilter::kDeleted : (args.live ? ListFilter::kLive : ListFilter::kAll);
  options.paths = args.paths;

  VolumeList& list = GetVolumeList();
  list.ResetVolumeList();
  PartInfo carved;  // slot 3 belongs to files found by signature; a listing finds none
  PrepareCarvedVolume(carved);
  list.AddVolume(carved, false);
  ScanStateCell state{kScanRunning};
  bool listFailed = false;
  for (const u32 number : numbers) {
    PartInfo& volume = found.volumes[number - 1];
    volume.FileTable = std::make_shared<FoundFileTable>();
    if (!ParseVolume(state, volume)) {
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
  const int result = RecoverCheckedToFolder(list, cli);
  list.ResetVolumeList();
  return result == kExitOk && listFailed ? kExitFailed : result;
}

}  // namespace

void AddRecoverCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<RecoverArgs>();
  auto* recover = app.add_subcommand(
      "recover", "Copy the found files of a disk or image (deleted ones included) into a folder on another drive");
  recover->add_option("SOURCE", args->source, "Disk, image file or volume image")->required();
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
