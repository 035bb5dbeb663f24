// Files the deep scan found by their content that an NTFS index entry still
// names. The scan turns the entries of every index record it meets into
// candidates (name, size, parent folder's record number, times); at its end
// each candidate is paired with a carved file of its type and exactly its
// size, and the pairs are filed under one folder per parent record number,
// "Dir%08u" (with the parent's own name after it where an index entry named
// the parent), below the lost-files folder of an NTFS listing of the scan or
// of a volume of their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/records.h"
#include "filetypes/carving/carvestate.h"
#include "parsefilesystem/parsentfs/ntfswalkstate.h"
#include "storage/partinfo.h"

namespace solvane {

// What a pairing did, for the log and the tests.
struct IndxPairing {
  u32 items = 0;    // distinct candidates looked at
  u32 matched = 0;  // paired with a carved file
};

// One file found by its content as the pairing sees it.
struct CarvedSpan {
  u32 filing = 0;  // the type folder it is filed in (CarvedFilingType)
  u64 size = 0;
  u64 lba = 0;
};

// Pairs the candidates of walk with files found by their content: a
// candidate looks among the files filed with its type (the Office types in
// their group folders) for one of its size; the first one (lowest LBA) not
// yet taken gives its first data sector and size. walk keeps the paired
// candidates only. Candidates found twice (the same entry in two records)
// count once.
IndxPairing PairIndxWithCarved(std::vector<CarvedSpan> carved, NtfsWalkState& walk);
// The same with the files of a carved-files volume.
IndxPairing PairIndxWithCarved(const PartInfo& carvedVolume, NtfsWalkState& walk);
// The files the hits of a scan make in the carved-files volume (valid or
// unchecked file hits with a size), before the volume is built.
std::vector<CarvedSpan> CarvedSpansOfHits(const std::vector<SignatureHit>& hits);

// The name of the folder of parent record number parent: "Dir%08u", then
// the parent's own name when known ("Dir00000064 Photos").
std::u16string IndxDirName(u32 parent, std::u16string_view knownName);

// Adds the paired items to volume (whose tree is linked): a deleted folder
// per parent record number below the lost-files folder, each item a deleted
// file in it whose data is one extent. folderName gives a parent's own name
// (empty when unknown). Answers the number of folders made.
u32 AddIndxDirs(PartInfo& volume, std::vector<FoundFileInfo> items,
                const std::function<std::u16string(u32 parent)>& folderName);

// The end of a scan: files walk's paired candidates into target when one is
// given (the deleted files of an NTFS listing of the scan), else into a new
// NTFS volume "OtherFile" of device made in other; then empties the list.
// Answers the number of files added; other holds files only when it was made.
u32 FileIndxItems(const PartInfo& device, PartInfo* target, NtfsWalkState& walk, PartInfo& other);

}  // namespace solvane
