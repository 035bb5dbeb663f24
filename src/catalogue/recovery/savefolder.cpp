/*
 * Decides whether a folder may receive recovered files, and prepares the folders that jobs write
 * into. CheckSaveFolder runs the cheap checks first, then FolderOnSourceDevice. That function
 * turns the folder into device numbers through stat and the mount table, and compares them with
 * the source through sysfs. DiskOf climbs from a partition to its disk, CollectUnderlying descends
 * through stacked devices, and image files are matched against loop backing files by device and
 * inode. The last folder written into is shared state, guarded by one mutex.
 */
#include "catalogue/recovery/savefolder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/log.h"
#include "config/softcfg.h"

namespace solvane {

namespace {

// Device-mapper and md stacks are shallow; this only bounds a hostile sysfs.
constexpr int kMaxSlaveDepth = 8;

// Uses the same "major:minor" form that sysfs writes in its dev files and uses for /dev/block
// names, so these strings compare directly with what ReadFirstLine returns.
std::string MajMinText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// Returns nothing when the file cannot be opened, and "" when it is empty.
std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath follows the /sys/dev/block symlink to the device's real folder, and DiskOf relies on
  // that path's parent.
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// The sysfs folder of a block device, resolved ("/sys/devices/.../sda/sda1").
std::optional<std::string> SysFolder(const std::string& majMin, const platform::SysPaths& paths) {
  return RealPath(paths.sysRoot + "/dev/block/" + majMin);
}

// The whole disk holding majMin (itself when it is no partition).
std::string DiskOf(const std::string& majMin, const platform::SysPaths& paths) {
  const auto folder = SysFolder(majMin, paths);
  if (!folder) return majMin;
  // Only a partition's folder holds a "partition" file. For sda1 the folder ".../sda/sda1" has
  // one, so the parent ".../sda" is read and its dev gives "8:0". A whole disk, or any failed
  // lookup, returns majMin itself.
  if (::access((*folder + "/partition").c_str(), F_OK) != 0) return majMin;
  const std::size_t slash = folder->rfind('/');
  if (slash == std::string::npos) return majMin;
  const auto parent = ReadFirstLine(folder->substr(0, slash) + "/dev");
  return parent && !parent->empty() ? *parent : majMin;
}

// majMin, its disk, and the same for every device it is built on.
void CollectUnderlying(const std::string& majMin, const platform::SysPaths& paths, int depth,
                       std::set<std::string>& out) {
  // insert fails for a device already seen, so cycles and shared slaves are walked once, and the
  // depth bound stops any chain deeper than 8.
  if (depth > kMaxSlaveDepth || !out.insert(majMin).second) return;
  out.insert(DiskOf(majMin, paths));
  const auto folder = SysFolder(majMin, paths);
  if (!folder) return;
  const std::string slaves = *folder + "/slaves";
  std::error_code ec;
  // Devices built on nothing have no slaves folder. ec keeps the filesystem calls from throwing.
  if (!std::filesystem::is_directory(slaves, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(slaves, ec)) {
    const auto dev = ReadFirstLine(entry.path().string() + "/dev");
    if (dev && !dev->empty()) CollectUnderlying(*dev, paths, depth + 1, out);
  }
}

// The file system of folder: its device numbers and, for a file system
// without a block device of its own (FUSE, btrfs subvolumes), what the mount
// table names as its source.
struct FolderDevice {
  std::string majMin;
  std::string mountSource;
};

std::optional<FolderDevice> DeviceOfFolder(const std::string& folder, const platform::SysPaths& paths) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  FolderDevice out;
  out.majMin = MajMinText(st.st_dev);
  // Takes the first mount entry with the same numbers. With no match, mountSource stays empty and
  // only the numbers are compared.
  for (const platform::MountDesc& m : platform::ReadMounts(paths)) {
    if (m.majMin == out.majMin) {
      out.mountSource = m.source;
      break;
    }
  }
  return out;
}

// The same device and inode mean the same file, whichever path reaches it.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::mutex& LastFolderLock() {
  static std::mutex lock;
  return lock;
}
std::string& LastFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

// An empty key for kOk tells the caller there is nothing to show.
const char* SaveFolderTextKey(SaveFolderVerdict verdict) {
  switch (verdict) {
    case SaveFolderVerdict::kOk: return "";
    case SaveFolderVerdict::kNeedSaveDir: return "NeedSaveDir";
    case SaveFolderVerdict::kSaveDirErr: return "SaveDirErr";
    case SaveFolderVerdict::kSaveDirInRecoverPart: return "SaveDirInRecoverPart";
    case SaveFolderVerdict::kSavePartSmall: return "SavePartSmall";
  }
  return "";
}

std::optional<std::string> LoopBackingFile(const std::string& majMin, const platform::SysPaths& paths) {
  // Goes to the disk first, so a partition of a loop device finds the backing_file of its loop
  // disk.
  const std::string disk = DiskOf(majMin, paths);
  const auto folder = SysFolder(disk, paths);
  if (!folder) return std::nullopt;
  auto file = ReadFirstLine(*folder + "/loop/backing_file");
  if (!file || file->empty()) return std::nullopt;
  return file;
}

bool BlockDeviceOnSource(const std::string& targetMajMin, const std::string& sourceMajMin,
                         const platform::SysPaths& paths) {
  // Missing numbers never count as a match.
  if (targetMajMin.empty() || sourceMajMin.empty()) return false;
  if (targetMajMin == sourceMajMin) return true;
  std::set<std::string> under;
  CollectUnderlying(targetMajMin, paths, 0, under);
  if (under.count(sourceMajMin) != 0) return true;
  // The target is the whole disk that holds the source partition.
  return DiskOf(sourceMajMin, paths) == targetMajMin;
}

bool FolderOnSourceDevice(const std::string& folder, const PartInfo& device, const platform::SysPaths& paths) {
  // Prefers DevicePath. A source that cannot be stat'ed never refuses a folder on device grounds.
  const std::string& sourcePath = !device.DevicePath.empty() ? device.DevicePath : device.SourcePath;
  struct stat source {};
  if (sourcePath.empty() || ::stat(sourcePath.c_str(), &source) != 0) return false;
  const auto target = DeviceOfFolder(folder, paths);
  if (!target) return false;

  // The block device that carries the folder's file system: its own device
  // numbers, or the block device its mount names (FUSE mounts of a disk).
  std::vector<std::string> targetDevices{target->majMin};
  struct stat mounted {};
  // Only an absolute mount source can be stat'ed as a path. Sources such as "tmpfs" are skipped.
  if (!target->mountSource.empty() && target->mountSource[0] == '/' &&
      ::stat(target->mountSource.c_str(), &mounted) == 0) {
    if (S_ISBLK(mounted.st_mode)) targetDevices.push_back(MajMinText(mounted.st_rdev));
    // A FUSE mount of the very image being recovered.
    if (S_ISREG(source.st_mode) && S_ISREG(mounted.st_mode) && SameFile(mounted, source)) return true;
  }

  // Compares the device a block special file stands for (st_rdev), not the device holding its /dev
  // node.
  if (S_ISBLK(source.st_mode)) {
    const std::string sourceMajMin = MajMinText(source.st_rdev);
    for (const std::string& t : targetDevices) {
      if (BlockDeviceOnSource(t, sourceMajMin, paths)) return true;
    }
    return false;
  }
  if (S_ISREG(source.st_mode)) {
    // An image file changes under the folder only when the folder's file
    // system is that image, attached through a loop device.
    for (const std::string& t : targetDevices) {
      std::set<std::string> under;
      CollectUnderlying(t, paths, 0, under);
      for (const std::string& dev : under) {
        const auto backing = LoopBackingFile(dev, paths);
        struct stat file {};
        if (backing && ::stat(backing->c_str(), &file) == 0 && SameFile(file, source)) return true;
      }
    }
  }
  return false;
}

SaveFolderVerdict CheckSaveFolder(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                  const platform::SysPaths& paths) {
  if (folder.empty()) return SaveFolderVerdict::kNeedSaveDir;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SaveFolderVerdict::kSaveDirErr;
  if (FolderOnSourceDevice(folder, device, paths)) return SaveFolderVerdict::kSaveDirInRecoverPart;
  const auto space = platform::FileSystemSpace(folder);
  const u64 freeBytes = space ? space->freeBytes : 0;
  // A job of 1000 bytes needs 1000/100*103 = 1030 free bytes. Because the division comes first,
  // jobs under 100 bytes need nothing. Zero free bytes (unknown or truly full) skips the check.
  if (freeBytes != 0 && freeBytes < totalBytes / 100 * 103) return SaveFolderVerdict::kSavePartSmall;
  return SaveFolderVerdict::kOk;
}

bool ResolveSaveFolderWith(std::string& folder, const std::string& subfolder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An empty name, or one holding "/", or "." or "..", is not applied, and the folder stays as
  // given.
  if (!subfolder.empty() && subfolder.find('/') == std::string::npos && subfolder != "." && subfolder != "..") {
    const std::size_t slash = folder.rfind('/');
    const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // With subfolder "Recovered", "/mnt/usb/Recovered" stays as it is, while "/mnt/usb" becomes
    // "/mnt/usb/Recovered".
    if (last != subfolder) {
      const std::string nested = (folder == "/" ? "" : folder) + "/" + subfolder;
      // EEXIST is accepted, so an existing subfolder is reused.
      if (::mkdir(nested.c_str(), 0755) != 0 && errno != EEXIST) {
        LogF("ResolveSaveFolder: cannot create %s (errno %d)", nested.c_str(), errno);
        return false;
      }
      struct stat st {};
      // lstat refuses a symlink or a non-folder at that name.
      if (::lstat(nested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      folder = nested;
    }
  }
  // Remembered whether or not a subfolder was added.
  SetLastRecoveryFolder(folder);
  return true;
}

bool ResolveSaveFolder(std::string& folder) { return ResolveSaveFolderWith(folder, GetSoftCfgUtf8("SaveDir")); }

std::string LastRecoveryFolder() {
  std::lock_guard lock(LastFolderLock());
  return LastFolder();
}

void SetLastRecoveryFolder(const std::string& folder) {
  std::lock_guard lock(LastFolderLock());
  LastFolder() = folder;
}

std::string RecoveryTempFolder() {
  std::string base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    // Without an absolute HOME there is no folder, and "" is returned.
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.cache";
  }
  std::string path = base;
  // Each pass creates the path so far, ignoring failures, and then appends a part: first base,
  // then base/solvane. Only the final mkdir's result is checked.
  for (const char* part : {"solvane", "DataRecoveryTemp"}) {
    ::mkdir(path.c_str(), 0700);
    path += "/";
    path += part;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat requires a real folder, not a symlink to one.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return path;
}

}  // namespace solvane
