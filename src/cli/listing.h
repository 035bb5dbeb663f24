// Printing the found files of a volume: one JSON object a line, or a readable
// listing. Shared by the commands that list found files.
#pragma once

#include <cstdio>
#include <string>

#include "base/bytes.h"
#include "storage/partinfo.h"

namespace solvane::cli {

enum class ListFilter { kAll, kDeleted, kLive };

struct ListingOptions {
  bool json = false;
  ListFilter filter = ListFilter::kAll;
};

struct ListingTally {
  u64 files = 0;
  u64 folders = 0;
  u64 deleted = 0;
};

// The path of record id from the volume's root ("/DCIM/IMG_0001.JPG"); empty
// when the parent chain breaks or loops.
std::string RecordPath(const PartInfo& volume, u32 id);

// A one-line heading for a volume in the readable listing.
void PrintVolumeHeading(std::FILE* out, u32 volumeNumber, const PartInfo& volume);

// Prints every record below the volume's root, depth first in child-list
// order. Synthetic folders (lost files, placeholders for missing parents)
// are printed only in the unfiltered listing and only when they hold
// something. Returns what was printed.
ListingTally PrintVolumeRecords(std::FILE* out, u32 volumeNumber, const PartInfo& volume,
                                const ListingOptions& options);

}  // namespace solvane::cli
