/*
 * Decides where recovered files may be written and remembers the chosen folder. CheckSaveFolderWhy
 * refuses in a fixed order: an empty name, a missing path or one that is not a folder, storage
 * shared with the source, no write access, then too little free space. The first refusal that
 * applies decides the verdict. ResolveSaveFolderWith adds the configured subfolder and stores the
 * result behind a mutex, and LastRecoveryFolder reads it from there. RecoveryTempFolder builds the
 * per-user cache folder used by the open operation.
 */
#include "recovery/savefolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "config/softcfg.h"

namespace solvane {

namespace {

// Function-local statics are built on first use, so the lock and the folder exist whenever a
// caller first reaches them.
std::mutex& LastFolderLock() {
  static std::mutex lock;
  return lock;
}
std::string& LastFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

const char* SaveFolderTextKey(SaveFolderVerdict verdict) {
  switch (verdict) {
    case SaveFolderVerdict::kOk: return "";
    case SaveFolderVerdict::kNeedSaveDir: return "NeedSaveDir";
    case SaveFolderVerdict::kSaveDirErr: return "SaveDirErr";
    case SaveFolderVerdict::kSaveDirInRecoverPart: return "SaveDirInRecoverPart";
    case SaveFolderVerdict::kSaveDirUndecided: return "SaveDirUndecided";
    case SaveFolderVerdict::kSaveDirNotWritable: return "SaveDirNotWritable";
    case SaveFolderVerdict::kSavePartSmall: return "SavePartSmall";
  }
  return "";
}

platform::SameBytesVerdict FolderOnSourceBytes(const std::string& folder, const PartInfo& device,
                                               const platform::SysPaths& paths) {
  // The device path and the image path are both resolved, and their blocks and files are pooled
  // into one source, so a folder that touches either one counts. An empty path is skipped.
  platform::ByteHome source;
  for (const std::string* path : {&device.DevicePath, &device.SourcePath}) {
    if (path->empty()) continue;
    const platform::ByteHome home = platform::SourceHome(*path, paths);
    source.blocks.insert(source.blocks.end(), home.blocks.begin(), home.blocks.end());
    source.files.insert(source.files.end(), home.files.begin(), home.files.end());
    source.rawBlock = source.rawBlock || home.rawBlock;
  }
  // When neither path yields any block or file, there is nothing to compare, and the default
  // verdict is returned without looking at the folder.
  if (source.blocks.empty() && source.files.empty()) return {};
  return platform::CompareHomes(platform::FolderHome(folder, paths), source, paths);
}

bool FolderOnSourceDevice(const std::string& folder, const PartInfo& device, const platform::SysPaths& paths) {
  return FolderOnSourceBytes(folder, device, paths).answer == platform::SameBytes::kSame;
}

SaveFolderCheck CheckSaveFolderWhy(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                   const SaveFolderOptions& options) {
  SaveFolderCheck check;
  if (folder.empty()) {
    check.verdict = SaveFolderVerdict::kNeedSaveDir;
    return check;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    check.verdict = SaveFolderVerdict::kSaveDirErr;
    check.reason = ::stat(folder.c_str(), &st) != 0 ? std::strerror(errno) : "not a folder";
    return check;
  }
  const platform::SameBytesVerdict same = FolderOnSourceBytes(folder, device, options.paths);
  // A known match is always refused. An undecided one is refused unless forceTarget is set, in
  // which case the check goes on to the write test.
  if (same.answer == platform::SameBytes::kSame ||
      (same.answer == platform::SameBytes::kUndecided && !options.forceTarget)) {
    check.verdict = same.answer == platform::SameBytes::kSame ? SaveFolderVerdict::kSaveDirInRecoverPart
                                                              : SaveFolderVerdict::kSaveDirUndecided;
    check.reason = same.reason;
    LogF("CheckSaveFolder: %s refused: %s", folder.c_str(), same.reason.c_str());
    return check;
  }
  // Root passes permission bits, as it writes there; a read-only mount
  // stops it all the same.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    check.verdict = SaveFolderVerdict::kSaveDirNotWritable;
    check.reason = std::strerror(errno);
    return check;
  }
  const auto space = platform::FileSystemSpace(folder);
  check.freeBytes = space ? space->freeBytes : 0;
  // A free space of 0 is taken as unknown and is not checked. Otherwise 3 % headroom is needed:
  // for 1,000,000 bytes the bar is 1,030,000. Dividing first drops the remainder, so a job of 199
  // bytes needs only 103.
  if (check.freeBytes != 0 && check.freeBytes < totalBytes / 100 * 103) {
    check.verdict = SaveFolderVerdict::kSavePartSmall;
  }
  return check;
}

// With default options forceTarget is false, so storage that cannot be told apart from the source
// is refused.
SaveFolderVerdict CheckSaveFolder(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                  const platform::SysPaths& paths) {
  SaveFolderOptions options;
  options.paths = paths;
  return CheckSaveFolderWhy(folder, totalBytes, device, options).verdict;
}

bool ResolveSaveFolderWith(std::string& folder, const std::string& subfolder, std::string* why) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An empty subfolder, one holding '/', or "." or ".." is not applied. The trimmed folder is then
  // remembered as it is.
  if (!subfolder.empty() && subfolder.find('/') == std::string::npos && subfolder != "." && subfolder != "..") {
    const std::size_t slash = folder.rfind('/');
    const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // A folder that already ends in the subfolder name is not nested again, so choosing it twice
    // never gives Recovered/Recovered.
    if (last != subfolder) {
      const std::string nested = (folder == "/" ? "" : folder) + "/" + subfolder;
      if (::mkdir(nested.c_str(), 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        LogF("ResolveSaveFolder: cannot create %s (errno %d)", nested.c_str(), error);
        if (why) *why = nested + ": " + std::strerror(error);
        return false;
      }
      // Never followed: a link in its place could lead anywhere.
      struct stat st {};
      if (::lstat(nested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (why) {
          *why = nested + (S_ISLNK(st.st_mode) ? ": a symbolic link stands where the save folder belongs"
                                               : ": something that is no folder stands where the save folder belongs");
        }
        return false;
      }
      struct stat parent {};
      // A device number that differs from the parent's means a mount point sits there. If the
      // parent cannot be stat'ed, this test is skipped.
      if (::stat(folder.c_str(), &parent) == 0 && parent.st_dev != st.st_dev) {
        if (why) *why = nested + ": another file system is mounted where the save folder belongs";
        return false;
      }
      folder = nested;
    }
  }
  SetLastRecoveryFolder(folder);
  return true;
}

bool ResolveSaveFolder(std::string& folder, std::string* why) {
  return ResolveSaveFolderWith(folder, GetSoftCfgUtf8("SaveDir"), why);
}

std::string LastRecoveryFolder() {
  std::lock_guard lock(LastFolderLock());
  return LastFolder();
}

void SetLastRecoveryFolder(const std::string& folder) {
  std::lock_guard lock(LastFolderLock());
  LastFolder() = folder;
}

// XDG_CACHE_HOME counts only when it is absolute. Otherwise HOME must be absolute, or no folder is
// returned.
std::string RecoveryTempFolder() {
  std::string base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.cache";
  }
  std::string path = base;
  for (const char* part : {"solvane", "DataRecoveryTemp"}) {
    ::mkdir(path.c_str(), 0700);
    path += "/";
    path += part;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return path;
}

}  // namespace solvane
