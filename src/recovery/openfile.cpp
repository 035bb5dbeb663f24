/*
 * Keeps a process-wide list of temporary files and their sizes under one mutex. TempFiles returns
 * a copy of the list, and CleanTempFiles deletes the files and keeps listed only those it could
 * not remove.
 */
#include "recovery/openfile.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace solvane {

namespace {

std::mutex& TempLock() {
  static std::mutex lock;
  return lock;
}
std::vector<TempFileEntry>& TempList() {
  static std::vector<TempFileEntry> list;
  return list;
}

}  // namespace

void AddTempFile(const std::string& path, u64 size) {
  std::lock_guard lock(TempLock());
  TempList().push_back({path, size});
}

std::vector<TempFileEntry> TempFiles() {
  std::lock_guard lock(TempLock());
  return TempList();
}

bool CleanTempFiles() {
  std::lock_guard lock(TempLock());
  std::vector<TempFileEntry>& list = TempList();
  u64 bytes = 0;
  std::vector<TempFileEntry> kept;
  for (TempFileEntry& entry : list) {
    // A file that is already gone (ENOENT) counts as deleted. Any other failure keeps the entry,
    // and its size goes into the limit check.
    if (::unlink(entry.path.c_str()) == 0 || errno == ENOENT) continue;
    bytes += entry.size;
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
  return list.size() <= kMaxOpenTempFiles && bytes <= kMaxOpenTempBytes;
}

}  // namespace solvane
