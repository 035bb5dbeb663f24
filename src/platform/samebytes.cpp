#include "platform/samebytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace solvane::platform {

namespace {

// Device stacks (device mapper over md over a loop device over a file on
// another loop device) are shallow; this only bounds a hostile or looping
// sysfs.
constexpr int kMaxDepth = 8;
// Overlay layers on overlays: as shallow.
constexpr int kMaxFolderDepth = 4;

std::string MajMinText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<u64> ReadNumberFile(const std::string& path) {
  const auto line = ReadFirstLine(path);
  if (!line || line->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(line->c_str(), &end, 10);
  if (errno != 0 || end == line->c_str() || *end != '\0') return std::nullopt;
  return static_cast<u64>(value);
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sysfs folder of a block device, resolved ("/sys/devices/.../sda/sda1").
std::optional<std::string> SysFolder(const std::string& majMin, const SysPaths& paths) {
  return RealPath(paths.sysRoot + "/dev/block/" + majMin);
}

bool IsPartitionFolder(const std::string& folder) { return ::access((folder + "/partition").c_str(), F_OK) == 0; }

// The whole disk holding majMin (itself when it is no partition).
std::string DiskOf(const std::string& majMin, const SysPaths& paths) {
  const auto folder = SysFolder(majMin, paths);
  if (!folder || !IsPartitionFolder(*folder)) return majMin;
  const std::size_t slash = folder->rfind('/');
  if (slash == std::string::npos) return majMin;
  const auto parent = ReadFirstLine(folder->substr(0, slash) + "/dev");
  return parent && !parent->empty() ? *parent : majMin;
}

std::vector<std::string> SlavesOf(const std::string& folder) {
  std::vector<std::string> out;
  const std::string slaves = folder + "/slaves";
  std::error_code ec;
  if (!std::filesystem::is_directory(slaves, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(slaves, ec)) {
    const auto dev = ReadFirstLine(entry.path().string() + "/dev");
    if (dev && !dev->empty()) out.push_back(*dev);
  }
  return out;
}

// majMin, its disk, and the same for every device it is built on.
void CollectUnderlying(const std::string& majMin, const SysPaths& paths, int depth, std::set<std::string>& out) {
  if (depth > kMaxDepth || !out.insert(majMin).second) return;
  out.insert(DiskOf(majMin, paths));
  const auto folder = SysFolder(majMin, paths);
  if (!folder) return;
  for (const std::string& slave : SlavesOf(*folder)) CollectUnderlying(slave, paths, depth + 1, out);
}

bool ParseMajMin(const std::string& text, dev_t& dev) {
  unsigned maj = 0;
  unsigned min = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &maj, &min, &tail) != 2) return false;
  dev = makedev(maj, min);
  return true;
}

// A loop device as its driver tells it: the backing file's identity and the
// stretch of it the device shows.
struct LoopInfo {
  bool identityKnown = false;  // dev and ino from the driver
  dev_t dev = 0;
  ino_t ino = 0;
  u64 offset = 0;
  u64 sizeLimit = 0;
  std::string file;  // as sysfs names it (may be gone or renamed)
};

// The loop device whose sysfs folder is loopFolder ("/sys/.../loop3"), or
// nothing when it is no attached loop device. The driver is asked through
// the device node when there is one for exactly this device; sysfs gives the
// file's name, offset and size limit otherwise.
std::optional<LoopInfo> ReadLoop(const std::string& loopFolder, const std::string& majMin, const SysPaths& paths) {
  const auto file = ReadFirstLine(loopFolder + "/loop/backing_file");
  if (!file || file->empty()) return std::nullopt;
  LoopInfo info;
  info.file = *file;
  info.offset = ReadNumberFile(loopFolder + "/loop/offset").value_or(0);
  info.sizeLimit = ReadNumberFile(loopFolder + "/loop/sizelimit").value_or(0);
  dev_t want = 0;
  const std::string node = paths.devRoot + "/" + BaseName(loopFolder);
  struct stat st {};
  if (ParseMajMin(majMin, want) && ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      loop_info64 status{};
      if (::ioctl(fd, LOOP_GET_STATUS64, &status) == 0) {
        // The driver encodes the device as the kernel's dev_t in its
        // 32-bit exchange form.
        const u64 d = status.lo_device;
        info.dev =
            makedev(static_cast<unsigned>((d >> 8) & 0xfff), static_cast<unsigned>((d & 0xff) | ((d >> 12) & 0xfff00)));
        info.ino = static_cast<ino_t>(status.lo_inode);
        info.offset = status.lo_offset;
        info.sizeLimit = status.lo_sizelimit;
        info.identityKnown = true;
      }
      ::close(fd);
    }
  }
  return info;
}

void ResolveBlock(const std::string& majMin, const SysPaths& paths, int depth, std::set<std::string>& seen,
                  ByteHome& home);

// The bytes behind a path that names a file or block device: added to home.
// False when the path is neither (or cannot be looked at).
bool ResolvePath(const std::string& path, const SysPaths& paths, int depth, std::set<std::string>& seen,
                 ByteHome& home) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    home.files.push_back({st.st_dev, st.st_ino, 0, 0, path});
    return true;
  }
  if (S_ISBLK(st.st_mode)) {
    ResolveBlock(MajMinText(st.st_rdev), paths, depth + 1, seen, home);
    return true;
  }
  return false;
}

void ResolveBlock(const std::string& majMin, const SysPaths& paths, int depth, std::set<std::string>& seen,
                  ByteHome& home) {
  if (depth > kMaxDepth || !seen.insert(majMin).second) return;
  home.blocks.push_back(majMin);
  const auto folder = SysFolder(majMin, paths);
  if (!folder) {
    home.rawBlock = true;
    return;
  }
  // A partition's bytes are a stretch of its disk's.
  const bool partition = IsPartitionFolder(*folder);
  const std::string base = partition ? folder->substr(0, folder->rfind('/')) : *folder;
  u64 start = 0;
  u64 length = 0;
  if (partition) {
    start = ReadNumberFile(*folder + "/start").value_or(0) * 512;
    length = ReadNumberFile(*folder + "/size").value_or(0) * 512;
  }
  const std::string baseMajMin = partition ? ReadFirstLine(base + "/dev").value_or("") : majMin;
  if (const auto loop = ReadLoop(base, baseMajMin, paths)) {
    FileSpan span;
    span.path = loop->file;
    span.offset = loop->offset + start;
    span.length = partition ? length : loop->sizeLimit;
    if (!partition && loop->sizeLimit == 0) span.length = 0;
    struct stat st {};
    if (loop->identityKnown) {
      span.dev = loop->dev;
      span.ino = loop->ino;
      // The backing "file" may itself be a block device.
      if (::stat(loop->file.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        ResolveBlock(MajMinText(st.st_rdev), paths, depth + 1, seen, home);
        return;
      }
      home.files.push_back(span);
      return;
    }
    if (::stat(loop->file.c_str(), &st) != 0) {
      // A backing file that is gone (deleted, or outside this mount
      // namespace): not a file that a source path can name.
      home.rawBlock = true;
      return;
    }
    if (S_ISBLK(st.st_mode)) {
      ResolveBlock(MajMinText(st.st_rdev), paths, depth + 1, seen, home);
      return;
    }
    span.dev = st.st_dev;
    span.ino = st.st_ino;
    home.files.push_back(span);
    return;
  }
  const std::vector<std::string> slaves = SlavesOf(base);
  if (slaves.empty()) {
    home.rawBlock = true;
    return;
  }
  for (const std::string& slave : slaves) ResolveBlock(slave, paths, depth + 1, seen, home);
}

bool IsMemoryFileSystem(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "tmpfs",   "ramfs",   "devtmpfs", "hugetlbfs",  "proc",   "sysfs", "devpts",   "mqueue",  "cgroup",
      "cgroup2", "debugfs", "tracefs",  "securityfs", "pstore", "bpf",   "configfs", "fusectl", "binfmt_misc"};
  return kTypes.count(type) != 0;
}

bool IsFuse(const std::string& type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

std::string OptionValue(const std::string& options, const std::string& name) {
  std::size_t at = 0;
  while (at <= options.size()) {
    const std::size_t comma = options.find(',', at);
    const std::string item = options.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return {};
}

std::vector<std::string> ReadCmdline(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Whether an argument of a process names the mount point: the same folder
// (absolute, or relative to the process's folder), or, as daemons leave
// their starting folder, the mount point's trailing components.
bool ArgNamesMountPoint(std::string arg, const std::string& cwd, const std::string& mountPoint) {
  if (arg.empty() || arg[0] == '-') return false;
  while (arg.size() > 1 && arg.back() == '/') arg.pop_back();
  if (arg[0] == '/') return arg == mountPoint || RealPath(arg).value_or("") == mountPoint;
  if (!cwd.empty() && RealPath(cwd + "/" + arg).value_or("") == mountPoint) return true;
  std::string rel = arg;
  while (rel.starts_with("./")) rel = rel.substr(2);
  if (rel.empty() || rel == "." || rel.find("..") != std::string::npos) return false;
  return mountPoint.size() > rel.size() && mountPoint.ends_with(rel) &&
         mountPoint[mountPoint.size() - rel.size() - 1] == '/';
}

// What the FUSE processes serving one of mountPoints hold open and name on
// their command line: files and block devices. False when no such process
// can be seen.
bool ResolveFuseProcesses(const std::vector<std::string>& mountPoints, const SysPaths& paths, int depth,
                          std::set<std::string>& seen, ByteHome& home) {
  DIR* proc = ::opendir(paths.procRoot.c_str());
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string dir = paths.procRoot + "/" + pid;
    // A FUSE daemon holds the fuse device open.
    std::vector<std::string> fds;
    bool fuse = false;
    if (DIR* fdDir = ::opendir((dir + "/fd").c_str())) {
      while (const dirent* fd = ::readdir(fdDir)) {
        if (fd->d_name[0] == '.') continue;
        const std::string link = dir + "/fd/" + fd->d_name;
        const auto target = ReadLink(link);
        if (!target) continue;
        if (*target == "/dev/fuse") {
          fuse = true;
        } else if (target->starts_with("/")) {
          fds.push_back(link);
        }
      }
      ::closedir(fdDir);
    }
    if (!fuse) continue;
    const std::vector<std::string> args = ReadCmdline(dir + "/cmdline");
    const std::string cwd = ReadLink(dir + "/cwd").value_or("");
    bool serves = false;
    for (std::size_t i = 1; i < args.size() && !serves; ++i) {
      for (const std::string& mp : mountPoints) serves = serves || ArgNamesMountPoint(args[i], cwd, mp);
    }
    if (!serves) continue;
    found = true;
    // Through /proc the open files are reached even when deleted or
    // renamed.
    for (const std::string& fd : fds) ResolvePath(fd, paths, depth, seen, home);
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.empty() || arg[0] == '-') continue;
      const std::string path = arg[0] == '/' ? arg : cwd + "/" + arg;
      bool isMountPoint = false;
      for (const std::string& mp : mountPoints) isMountPoint = isMountPoint || ArgNamesMountPoint(arg, cwd, mp);
      if (!isMountPoint) ResolvePath(path, paths, depth, seen, home);
    }
  }
  ::closedir(proc);
  return found;
}

void ResolveFolder(const std::string& folder, const SysPaths& paths, int folderDepth, std::set<std::string>& seen,
                   ByteHome& home);

// A file system without a block device of its own, by its mount table
// entries (one per place it is mounted).
void ResolveMount(const std::vector<MountDesc>& mounts, const SysPaths& paths, int folderDepth,
                  std::set<std::string>& seen, ByteHome& home) {
  const MountDesc& m = mounts.front();
  if (IsMemoryFileSystem(m.fsType)) return;
  // What the mount names as its source: a file or a device (btrfs, a FUSE
  // file system started on an image file).
  if (!m.source.empty() && m.source[0] == '/') ResolvePath(m.source, paths, 0, seen, home);
  if (IsFuse(m.fsType)) {
    std::vector<std::string> points;
    for (const MountDesc& each : mounts) points.push_back(each.mountPoint);
    if (!ResolveFuseProcesses(points, paths, 0, seen, home) && home.files.empty() && home.blocks.empty()) {
      home.unknown = "the FUSE file system mounted at " + m.mountPoint + " (" + m.fsType +
                     ") does not show which file or device it serves";
    }
    return;
  }
  if (!home.files.empty() || !home.blocks.empty()) return;
  if (m.fsType == "overlay" && folderDepth < kMaxFolderDepth) {
    const std::string upper = OptionValue(m.superOptions, "upperdir");
    struct stat upperSt {};
    if (!upper.empty() && ::stat(upper.c_str(), &upperSt) == 0 && MajMinText(upperSt.st_dev) != m.majMin) {
      ResolveFolder(upper, paths, folderDepth + 1, seen, home);
      return;
    }
  }
  home.elsewhere = "the " + m.fsType + " file system mounted at " + m.mountPoint;
}

void ResolveFolder(const std::string& folder, const SysPaths& paths, int folderDepth, std::set<std::string>& seen,
                   ByteHome& home) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    home.unknown = "the folder " + folder + " cannot be looked at";
    return;
  }
  const std::string majMin = MajMinText(st.st_dev);
  if (major(st.st_dev) != 0) {
    // A file system on a block device of its own (FUSE block mounts too).
    ResolveBlock(majMin, paths, 0, seen, home);
    return;
  }
  std::vector<MountDesc> mounts;
  for (MountDesc& m : ReadMounts(paths)) {
    if (m.majMin == majMin) mounts.push_back(std::move(m));
  }
  if (mounts.empty()) {
    home.unknown = "the file system of " + folder + " is not in the mount table";
    return;
  }
  ResolveMount(mounts, paths, folderDepth, seen, home);
}

std::string DeviceName(const std::string& majMin, const SysPaths& paths) {
  const auto folder = SysFolder(majMin, paths);
  return folder ? paths.devRoot + "/" + BaseName(*folder) : "device " + majMin;
}

}  // namespace

bool SpansOverlap(const FileSpan& a, const FileSpan& b) {
  if (a.dev != b.dev || a.ino != b.ino) return false;
  const u64 aEnd = a.length == 0 ? UINT64_MAX : a.offset + a.length;
  const u64 bEnd = b.length == 0 ? UINT64_MAX : b.offset + b.length;
  return a.offset < bEnd && b.offset < aEnd;
}

ByteHome SourceHome(const std::string& path, const SysPaths& paths) {
  ByteHome home;
  std::set<std::string> seen;
  ResolvePath(path, paths, 0, seen, home);
  return home;
}

ByteHome BlockHome(const std::string& majMin, const SysPaths& paths) {
  ByteHome home;
  std::set<std::string> seen;
  ResolveBlock(majMin, paths, 0, seen, home);
  return home;
}

ByteHome MountHome(const std::vector<MountDesc>& mounts, const SysPaths& paths) {
  ByteHome home;
  if (mounts.empty()) return home;
  std::set<std::string> seen;
  ResolveMount(mounts, paths, 0, seen, home);
  return home;
}

ByteHome FolderHome(const std::string& folder, const SysPaths& paths) {
  ByteHome home;
  std::set<std::string> seen;
  ResolveFolder(folder, paths, 0, seen, home);
  return home;
}

SameBytesVerdict CompareHomes(const ByteHome& target, const ByteHome& source, const SysPaths& paths) {
  // The file first: its name tells the user more than a device number.
  for (const FileSpan& t : target.files) {
    for (const FileSpan& s : source.files) {
      if (SpansOverlap(t, s)) {
        return {SameBytes::kSame, "the folder's file system is stored in " + t.path + ", which the source reads too"};
      }
    }
  }
  for (const std::string& t : target.blocks) {
    for (const std::string& s : source.blocks) {
      if (BlockDeviceOnSource(t, s, paths)) {
        const std::string where = "the folder's file system is on " + DeviceName(t, paths);
        return {SameBytes::kSame,
                t == s ? where + ", the source itself"
                       : where + ", which shares its disk or its storage with the source " + DeviceName(s, paths)};
      }
    }
  }
  if (!target.unknown.empty()) return {SameBytes::kUndecided, target.unknown};
  if (!target.elsewhere.empty() && source.rawBlock) {
    return {SameBytes::kUndecided,
            target.elsewhere + " keeps its files on storage that cannot be seen from here, which may be the source"};
  }
  return {};
}

SameBytesVerdict FolderOnSourceBytes(const std::string& folder, const std::string& source, const SysPaths& paths) {
  return CompareHomes(FolderHome(folder, paths), SourceHome(source, paths), paths);
}

bool BlockDeviceOnSource(const std::string& targetMajMin, const std::string& sourceMajMin, const SysPaths& paths) {
  if (targetMajMin.empty() || sourceMajMin.empty()) return false;
  if (targetMajMin == sourceMajMin) return true;
  std::set<std::string> under;
  CollectUnderlying(targetMajMin, paths, 0, under);
  if (under.count(sourceMajMin) != 0) return true;
  // The target is the whole disk that holds the source partition.
  return DiskOf(sourceMajMin, paths) == targetMajMin;
}

std::optional<std::string> LoopBackingFile(const std::string& majMin, const SysPaths& paths) {
  const std::string disk = DiskOf(majMin, paths);
  const auto folder = SysFolder(disk, paths);
  if (!folder) return std::nullopt;
  auto file = ReadFirstLine(*folder + "/loop/backing_file");
  if (!file || file->empty()) return std::nullopt;
  return file;
}

}  // namespace solvane::platform
