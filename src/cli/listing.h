// Finding the volumes of a source as `solvane list` numbers them, choosing
// among them, and printing or walking their found files (one JSON object a
// line, or a readable listing). Shared by the commands that list, print and
// recover found files.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/filefilter.h"
#include "catalogue/sortorder.h"
#include "parsefilesystem/volumes.h"
#include "storage/partinfo.h"

namespace CLI {
class App;
}

namespace solvane::cli {

// ---------------------------------------------------------------------------
// Volumes of a source

// The volumes of a source as `solvane list` numbers them: the partition
// search, as `solvane partitions` shows it (parsefilesystem/volumes.h).
using solvane::IsListableKind;
using solvane::SourceVolumes;
// Opens source and finds its volumes; on failure prints the reason and
// returns false with exitCode set.
bool FindSourceVolumes(const std::string& source, SourceVolumes& out, int& exitCode);

// The numbers (1-based) of the volumes a command works on: volume N when
// given, else every listable one (or, with requireOne, the only listable
// one). On failure prints the reason and returns false with exitCode set.
bool ChooseVolumes(const SourceVolumes& found, const std::string& source, u32 volume, bool requireOne,
                   std::vector<u32>& numbers, int& exitCode);

// File types by name for the records of the parsers (once per process).
void InstallTypeLookup();

// ---------------------------------------------------------------------------
// Walking and printing records

enum class ListFilter { kAll, kDeleted, kLive };

struct ListingOptions {
  bool json = false;
  ListFilter filter = ListFilter::kAll;
  // Shell patterns ('*', '?', "[...]"), matched without regard to case as
  // the file systems compare names: one with a '/' against the path from
  // the root ("/Photos/*.JPG"), one without against the name ("*.jpg"). A
  // record is taken when it or a folder above it matches one; "/" is the
  // root and takes everything. Empty: all.
  std::vector<std::string> paths;
  // The file search (--name, sizes, dates): only files that match it are
  // taken, and no folder is printed.
  bool searching = false;
  FileFilter search;
  // Order of the records of a folder; kNone keeps the file system's order.
  SortColumn sort = SortColumn::kNone;

  bool Filtered() const { return filter != ListFilter::kAll || !paths.empty() || searching; }
};

// The search and order options shared by list, recover and scan.
struct SelectionArgs {
  std::vector<std::string> names;
  std::string minSize, maxSize;
  std::string createdAfter, createdBefore, modifiedAfter, modifiedBefore;
  std::string sort;
};
void AddSelectionOptions(CLI::App& command, SelectionArgs& args);
// Fills the search and order of options; false with the reason in error when
// a value cannot be understood.
bool ApplySelectionArgs(const SelectionArgs& args, ListingOptions& options, std::string& error);
// Whether a file passes the options' search (true when there is none).
bool PassesSearch(const ListingOptions& options, const FoundFileInfo& record);

// list FILE and recover FILE --to DIR of a saved scan: the scan's results
// (its device opened again and checked), listed or recovered as scan --list
// and scan --to do.
struct SavedResultsArgs {
  std::string file;
  bool list = false;
  std::string to;
  bool forceTarget = false;
  bool json = false;
  bool deleted = false;
  bool live = false;
  std::vector<std::string> paths;
  SelectionArgs selection;
};
int RunSavedScanResults(const SavedResultsArgs& args);

// Whether a record passes the deleted/live filter and the path patterns
// (aboveMatched: a folder above it matched a pattern).
bool PassesFilter(const ListingOptions& options, const std::string& path, bool deleted, bool aboveMatched);

// One record met by WalkVolumeRecords.
struct WalkedRecord {
  u32 id = 0;
  const std::string& path;
  bool deleted = false;
  bool synthetic = false;  // the lost-files folder and placeholders for missing parents
  bool passes = false;     // PassesFilter (synthetic records: only when unfiltered)
};

// Visits every record below the volume's root once, depth first in
// child-list order (or the options' order within each folder).
void WalkVolumeRecords(const PartInfo& volume, const ListingOptions& options,
                       const std::function<void(const WalkedRecord&)>& visit);

struct ListingTally {
  u64 files = 0;
  u64 folders = 0;
  u64 deleted = 0;
};

// The path of record id from the volume's root ("/DCIM/IMG_0001.JPG"); empty
// when the parent chain breaks or loops. Paths here are WTF-8 (ToWtf8): a
// name with an unpaired surrogate keeps it, so the path names that record.
std::string RecordPath(const PartInfo& volume, u32 id);

// A one-line heading for a volume in the readable listing ("volume 2: ...";
// noun names what the number counts).
void PrintVolumeHeading(std::FILE* out, u32 volumeNumber, const PartInfo& volume, const char* noun = "volume");

// One record as the listing prints it; viewPath (the folders of a view
// above it) goes into the JSON object and marks the readable line with the
// volume number; indent shifts the readable line. startGuessed: the
// record's start cluster was guessed, said in both forms. startSector (JSON
// "start"): the file's first sector where it is known without reading
// (files found by their content, files whose extents are kept); 0: none.
void PrintRecordLine(std::FILE* out, u32 volumeNumber, const FoundFileInfo& rec, const std::string& path, bool deleted,
                     const ListingOptions& options, const std::string& viewPath, int indent, bool startGuessed = false,
                     u64 startSector = 0);

// The first sector of a file that its record holds: a file found by its
// content, or one whose extents are kept in the record; 0 for the others.
u64 RecordStartSector(const PartInfo& volume, const FoundFileInfo& rec);

// Prints every record below the volume's root, depth first in child-list
// order. Synthetic folders (lost files, placeholders for missing parents)
// are printed only in the unfiltered listing and only when they hold
// something. Returns what was printed.
ListingTally PrintVolumeRecords(std::FILE* out, u32 volumeNumber, const PartInfo& volume,
                                const ListingOptions& options);

// Checks the records of a listed volume that the options select (and no
// others) for the recovery writer; folders follow their contents when the
// volume list recomputes its check states. Counts the volume's files on the
// way into its fileTotal.
void CheckSelectedRecords(PartInfo& volume, const ListingOptions& options);

}  // namespace solvane::cli
