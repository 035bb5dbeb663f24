// solvane list SOURCE [--volume N] [--deleted | --live] [--path GLOB]... [--json]: the files
// of the FAT, exFAT and NTFS volumes of a disk or image, deleted ones
// included.
#include <atomic>
#include <cstdio>
#include <memory>

#include "base/scanstate.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/rescuemap_option.h"
#include "parsefilesystem/parsefat/exfat.h"
#include "parsefilesystem/parsefat/visitedlba.h"
#include "parsefilesystem/volumes.h"
#include "storage/devhandle.h"

namespace solvane::cli {

namespace {

struct ListArgs {
  std::string source;
  u32 volume = 0;  // 0: all
  bool deleted = false;
  bool live = false;
  bool json = false;
  std::vector<std::string> paths;
};

int RunList(const ListArgs& args) {
  SourceVolumes found;
  int exitCode = kExitOk;
  if (!FindSourceVolumes(args.source, found, exitCode)) return exitCode;
  std::vector<u32> numbers;
  if (!ChooseVolumes(found, args.source, args.volume, false, numbers, exitCode)) return exitCode;
  std::vector<std::pair<u32, PartInfo*>> chosen;
  for (const u32 n : numbers) chosen.emplace_back(n, &found.volumes[n - 1]);

  InstallTypeLookup();
  GetVisitedLbaSet().Clear();
  GetExfatDirLbaSet().Clear();
  ListingOptions options;
  options.json = args.json;
  options.filter = args.deleted ? ListFilter::kDeleted : (args.live ? ListFilter::kLive : ListFilter::kAll);
  options.paths = args.paths;
  ScanStateCell state{kScanRunning};
  int result = kExitOk;
  for (auto& [number, volume] : chosen) {
    volume->FileTable = std::make_shared<FoundFileTable>();
    const bool parsed = ParseVolume(state, *volume);
    if (!args.json) PrintVolumeHeading(stdout, number, *volume);
    if (!parsed) {
      std::fprintf(stderr, "solvane: volume %u (%s) could not be listed\n", number, FsKindText(volume->FsKind));
      result = kExitFailed;
      continue;
    }
    const ListingTally tally = PrintVolumeRecords(stdout, number, *volume, options);
    if (!args.json) {
      std::printf("  %llu files, %llu folders, %llu of them deleted\n", static_cast<unsigned long long>(tally.files),
                  static_cast<unsigned long long>(tally.folders), static_cast<unsigned long long>(tally.deleted));
    }
    volume->FileTable.reset();  // one volume's records at a time
  }
  return result;
}

}  // namespace

void AddListCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ListArgs>();
  auto* list =
      app.add_subcommand("list", "List the files of the volumes of a disk, image or volume, deleted ones included");
  list->add_option("SOURCE", args->source, "Disk, image file or volume image")->required();
  AddVolumeOption(*list, args->volume, "Only volume N, as `solvane partitions SOURCE` numbers them");
  auto* deleted = list->add_flag("--deleted", args->deleted, "Only deleted files and folders");
  auto* live = list->add_flag("--live", args->live, "Only files and folders that are not deleted");
  deleted->excludes(live);
  list->add_option("--path", args->paths,
                   "Only what matches GLOB: with a '/' the path from the root (\"/Photos/*\"), else the name "
                   "(\"*.jpg\"); everything below a matching folder is included. May be repeated")
      ->option_text("GLOB");
  list->add_flag("--json", args->json, "One JSON object a line");
  list->footer(
      "Exit status: 0 listed, 1 a volume could not be listed or there is no such volume,\n"
      "2 the source could not be opened, 130 interrupted by Ctrl-C, above 100 the command line was not understood.");
  AddRescueMapOption(*list, args->source);
  list->callback([&exitCode, args] { exitCode = RunList(*args); });
}

}  // namespace solvane::cli
