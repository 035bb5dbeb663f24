// Which of the FAT tables a deep scan found belongs to a found FAT32 root
// directory: the table whose chains agree with the directory's entries.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "storage/devhandle.h"

namespace solvane {

struct FoundFatTable {
  u64 lba = 0;
  u32 sectors = 0;
  std::shared_ptr<const std::vector<u8>> bytes;  // the table (32-bit entries)
};

struct FoundRootRun {
  u64 lba = 0;                     // first sector of the root directory (cluster 2)
  std::vector<u64> dirSectorLbas;  // sorted LBAs of the directory sectors the scan found
};

// At this many agreeing entries a table matches.
inline constexpr u32 kFatMatchEntries = 32;
// Tables further than this before the directory are not considered.
inline constexpr u64 kFatMatchReach = 0x23000;

// The index of the first table, lying less than 0x23000 sectors before the
// root, whose entries agree with 32 of the root's (and its subfolders')
// entries and disagree with none; nothing when no table does.
std::optional<std::size_t> MatchFatTable(DevHandle& dev, const FoundRootRun& root, u32 spc,
                                         std::span<const FoundFatTable> tables);

}  // namespace solvane
