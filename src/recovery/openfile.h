// The temporary files of the open operation: a found file opened with the
// desktop's program is copied into the temporary folder first, and the
// copies are deleted before the next one is made.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane {

inline constexpr u32 kMaxOpenTempFiles = 10;
inline constexpr u64 kMaxOpenTempBytes = 536'870'912;

struct TempFileEntry {
  std::string path;
  u64 size = 0;
};
void AddTempFile(const std::string& path, u64 size);
std::vector<TempFileEntry> TempFiles();
// Deletes every listed file; those that cannot be deleted stay listed. True
// unless more than 10 files or more than 512 MiB remain.
bool CleanTempFiles();

}  // namespace solvane
