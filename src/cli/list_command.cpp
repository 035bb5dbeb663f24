// solvane list SOURCE [--volume N] [--deleted | --live] [--path GLOB]...
//   [--name GLOB]... [--min-size SIZE] [--max-size SIZE] [--created-after DATE]
//   [--created-before DATE] [--modified-after DATE] [--modified-before DATE]
//   [--sort name|size|time|type] [--by type|created|modified] [--json]
// The files of the FAT, exFAT and NTFS volumes of a disk or image, deleted
// ones included, by path or (--by) in the views by file type, creation date
// or modification date. SOURCE may be a saved scan (scan --save): the files
// of its results.
// clang-format off
#include "catalogue/views.h"
// clang-format on
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "base/scanstate.h"
#include "base/text.h"
#include "catalogue/records.h"
#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/rescuemap_option.h"
#include "config/langtext.h"
#include "parsediskfile/fatrelocate.h"
#include "parsefilesystem/volumes.h"
#include "scansave/scansavefile.h"
#include "storage/devhandle.h"

namespace solvane::cli {

namespace {

// volume 0 takes every listable volume. deleted and live exclude each other on the command line.
// An empty by means the listing by path.
struct ListArgs {
  std::string source;
  u32 volume = 0;  // 0: all
  bool deleted = false;
  bool live = false;
  bool json = false;
  std::vector<std::string> paths;
  SelectionArgs selection;
  std::string by;
};

// What the path walk learned about a selected file, kept for the view printer since view nodes
// carry neither the path nor the deleted state.
struct Passing {
  std::string path;
  bool deleted = false;
};

// Prints one view of the published volumes: folders with the number of
// selected files below them, files with their volume and path.
class ViewPrinter {
 public:
  // Only references are held: the list, the options and both maps must outlive the printer.
  ViewPrinter(VolumeList& list, u32 view, const ListingOptions& options, const std::map<u32, u32>& numbers,
              const std::map<u32, std::map<u32, Passing>>& passing)
      : list_(list), view_(view), options_(options), numbers_(numbers), passing_(passing) {}

  // Count must run before Show, because it fills counts_, which Show uses to skip folders with no
  // selected file. view_ indexes kKeys, so it must be 0, 1 or 2.
  u64 Print() {
    const u32 total = Count(kRootId, 0);
    if (!options_.json) {
      static constexpr const char* kKeys[] = {"SortByFileType", "SortByCreateTime", "SortByFixTime"};
      std::printf("%02u  %s     (%u %s)\n", view_, GetLangTextUtf8(kKeys[view_]).c_str(), total,
                  GetLangTextUtf8("Files").c_str());
    }
    Show(kRootId, "", 0);
    return total;
  }

 private:
  // Null unless the file's volume slot and record id were recorded as passing.
  const Passing* Selected(const VirtualNode& node) const {
    const auto volume = passing_.find(node.volumeSlot);
    if (volume == passing_.end()) return nullptr;
    const auto file = volume->second.find(node.recordId);
    return file == volume->second.end() ? nullptr : &file->second;
  }
  // Selected files below a node (folder nodes are at most four deep).
  u32 Count(u32 id, int depth) {
    const VirtualNode* node = list_.View(view_)->GetNode(id);
    if (!node || depth > 8) return 0;
    // Nodes in a real volume's slot are files; lower slots hold the view's own folders. The depth
    // cap stops a cycle, and for the same reason a child naming the root or the node itself is
    // skipped.
    if (node->volumeSlot >= kFirstRealSlot) return Selected(*node) ? 1 : 0;
    u32 files = 0;
    for (const u32 child : list_.View(view_)->Children(id)) {
      if (child != kRootId && child != id) files += Count(child, depth + 1);
    }
    counts_[id] = files;
    return files;
  }
  // At each level, every subfolder's line and contents come first, then this folder's selected
  // files, sorted when asked.
  void Show(u32 id, const std::string& viewPath, int depth) {
    const ViewTable& table = *list_.View(view_);
    const VirtualNode* node = table.GetNode(id);
    if (!node || depth > 8) return;
    std::vector<const VirtualNode*> files;
    for (const u32 child : table.Children(id)) {
      const VirtualNode* inner = child == kRootId || child == id ? nullptr : table.GetNode(child);
      if (!inner) continue;
      if (inner->volumeSlot >= kFirstRealSlot) {
        if (Selected(*inner)) files.push_back(inner);
        continue;
      }
      // operator[] yields 0 for a folder Count never reached, so that folder is skipped like an
      // empty one.
      if (counts_[child] == 0) continue;
      const FoundFileInfo* folder = list_.GetFileRecord(ViewKey(view_), child, false);
      if (!folder) continue;
      const std::string name = ToUtf8(folder->name.view());
      if (!options_.json) {
        std::printf("%*s%s     (%u %s)\n", 2 * (depth + 1), "", name.c_str(), counts_[child],
                    GetLangTextUtf8("Files").c_str());
      }
      Show(child, viewPath + "/" + name, depth + 1);
    }
    if (options_.sort != SortColumn::kNone) {
      // The wait notice and its SortOK line go to stderr, and only in text mode. When there is no
      // notice, there is no SortOK line either.
      const std::u16string notice = options_.json ? std::u16string() : SortWaitNotice(files.size());
      if (!notice.empty()) std::fprintf(stderr, "%s\n", ToUtf8(notice).c_str());
      std::stable_sort(files.begin(), files.end(), [&](const VirtualNode* a, const VirtualNode* b) {
        return RecordLess(*Record(*a), *Record(*b), options_.sort);
      });
      if (!notice.empty()) std::fprintf(stderr, "%s\n", GetLangTextUtf8("SortOK").c_str());
    }
    for (const VirtualNode* file : files) {
      const Passing* selected = Selected(*file);
      const FoundFileInfo& rec = *Record(*file);
      // numbers_ has every slot that passing_ has, since both are filled together, so at() finds
      // it. Files at the top level get "/" as their view path, and the indent is two spaces per
      // level.
      PrintRecordLine(stdout, numbers_.at(file->volumeSlot), rec, selected->path, selected->deleted, options_,
                      viewPath.empty() ? "/" : viewPath, 2 * depth, IsStartGuessed(*list_.Slot(file->volumeSlot), rec));
    }
  }
  const FoundFileInfo* Record(const VirtualNode& node) const {
    return GetFileRecordRaw(*list_.Slot(node.volumeSlot), node.recordId, false);
  }

  VolumeList& list_;
  u32 view_;
  const ListingOptions& options_;
  const std::map<u32, u32>& numbers_;
  const std::map<u32, std::map<u32, Passing>>& passing_;
  std::map<u32, u32> counts_;
};

// Parses each chosen volume and publishes it into a list of its own whose views are built. It
// records which files pass the filters, then prints one view. A carved volume is added to the list
// first.
int RunListByView(const ListArgs& args, std::vector<std::pair<u32, PartInfo*>>& chosen, const ListingOptions& options,
                  VolumeWalkState& walk) {
  // A list of its own, with the views on whatever the configuration says:
  // they were asked for.
  auto list = std::make_unique<VolumeList>();
  ViewHooks hooks = MakeViewHooks();
  hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
  list->SetViewHooks(std::move(hooks));
  list->ResetVolumeList();
  PartInfo carved;
  PrepareCarvedVolume(carved);
  list->AddVolume(carved, false);

  ScanStateCell state{kScanRunning};
  int result = kExitOk;
  std::map<u32, u32> numbers;  // slot -> volume number
  std::map<u32, std::map<u32, Passing>> passing;
  for (auto& [number, volume] : chosen) {
    volume->FileTable = std::make_shared<FoundFileTable>();
    // A volume that fails to parse is reported and counted as a failure, and the other volumes are
    // still listed.
    if (!ParseVolume(state, *volume, walk)) {
      std::fprintf(stderr, "solvane: volume %u (%s) could not be listed\n", number, FsKindText(volume->FsKind));
      result = kExitFailed;
      continue;
    }
    // A volume with no files is dropped silently and leaves result unchanged; otherwise it is the
    // last slot added.
    if (!FinishFileTree(*volume, *list, false)) continue;  // no files
    const u32 slot = list->SlotCount() - 1;
    numbers[slot] = number;
    const PartInfo& published = *list->Slot(slot);
    WalkVolumeRecords(published, options, [&](const WalkedRecord& w) {
      const FoundFileInfo* rec = GetFileRecordRaw(published, w.id, false);
      // Only real files that pass are kept; folders and synthetic records are left to the view's
      // own folders.
      if (rec && rec->IsFile() && w.passes && !w.synthetic) passing[slot][w.id] = {w.path, w.deleted};
    });
  }
  // Anything but type or created means modified; the option's IsMember check allows only these
  // three values.
  const u32 view = args.by == "type" ? kViewByType : args.by == "created" ? kViewByCreated : kViewByModified;
  ViewPrinter printer(*list, view, options, numbers, passing);
  const u64 shown = printer.Print();
  if (!args.json) std::printf("  %llu files\n", static_cast<unsigned long long>(shown));
  return result;
}

int RunList(const ListArgs& args) {
  ListingOptions search;
  // Selection errors are thrown as a validation error, so they are reported as a command-line
  // fault, not as a listing failure.
  if (std::string error; !ApplySelectionArgs(args.selection, search, error)) throw CLI::ValidationError(error);
  if (LooksLikeScanData(args.source)) {
    // A saved scan: the files of its results, as scan --list shows them.
    if (args.volume != 0 || !args.by.empty()) {
      std::fprintf(stderr, "solvane: --volume and --by do not apply to a saved scan\n");
      return kExitFailed;
    }
    SavedResultsArgs saved;
    saved.file = args.source;
    saved.list = true;
    saved.json = args.json;
    saved.deleted = args.deleted;
    saved.live = args.live;
    saved.paths = args.paths;
    saved.selection = args.selection;
    return RunSavedScanResults(saved);
  }
  SourceVolumes found;
  int exitCode = kExitOk;
  if (!FindSourceVolumes(args.source, found, exitCode)) return exitCode;
  std::vector<u32> numbers;
  if (!ChooseVolumes(found, args.source, args.volume, false, numbers, exitCode)) return exitCode;
  std::vector<std::pair<u32, PartInfo*>> chosen;
  // Volume numbers start at 1.
  for (const u32 n : numbers) chosen.emplace_back(n, &found.volumes[n - 1]);

  // The type lookup is installed before any volume is parsed.
  InstallTypeLookup();
  ListingOptions options;
  options.json = args.json;
  // The two flags never come together; --deleted is tested first.
  options.filter = args.deleted ? ListFilter::kDeleted : (args.live ? ListFilter::kLive : ListFilter::kAll);
  options.paths = args.paths;
  options.search = search.search;
  options.searching = search.searching;
  options.sort = search.sort;
  VolumeWalkState walk;  // shared by the listings of this run
  if (!args.by.empty()) return RunListByView(args, chosen, options, walk);
  ScanStateCell state{kScanRunning};
  int result = kExitOk;
  for (auto& [number, volume] : chosen) {
    volume->FileTable = std::make_shared<FoundFileTable>();
    const bool parsed = ParseVolume(state, *volume, walk);
    // The heading comes first even for a volume that fails, so its error message follows it.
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

// args lives in a shared_ptr held by the callback, and AddRescueMapOption keeps a reference to
// args->source, so both outlive this function.
void AddListCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<ListArgs>();
  auto* list =
      app.add_subcommand("list", "List the files of the volumes of a disk, image or volume, deleted ones included");
  list->add_option("SOURCE", args->source, "Disk, image file, volume image or saved scan")->required();
  AddVolumeOption(*list, args->volume, "Only volume N, as `solvane partitions SOURCE` numbers them");
  auto* deleted = list->add_flag("--deleted", args->deleted, "Only deleted files and folders");
  auto* live = list->add_flag("--live", args->live, "Only files and folders that are not deleted");
  // Asking for both --deleted and --live is a command-line error.
  deleted->excludes(live);
  list->add_option("--path", args->paths,
                   "Only what matches GLOB: with a '/' the path from the root (\"/Photos/*\"), else the name "
                   "(\"*.jpg\"); everything below a matching folder is included. May be repeated")
      ->option_text("GLOB");
  AddSelectionOptions(*list, args->selection);
  list->add_option("--by", args->by,
                   "Show the files in the view by file type, by creation date or by modification date (folders of "
                   "years, months and days); JSON gives each file its \"view\" path")
      ->option_text("type|created|modified")
      ->check(CLI::IsMember({"type", "created", "modified"}));
  list->add_flag("--json", args->json, "One JSON object a line");
  list->footer(
      "Exit status: 0 listed, 1 a volume could not be listed or there is no such volume,\n"
      "2 the source could not be opened, 130 interrupted by Ctrl-C, above 100 the command line was not understood.");
  AddRescueMapOption(*list, args->source);
  list->callback([&exitCode, args] { exitCode = RunList(*args); });
}

}  // namespace solvane::cli
