// Whether writing into a folder can change the bytes of a source: not by
// comparing device numbers alone, but by following every path to the bytes
// themselves. A block device is followed to its disk, to the devices it is
// built on (device mapper, md) and, for a loop device, to the file (and the
// stretch of it) that holds its bytes; a folder's file system is followed to
// its block device, or, when it has none of its own (FUSE, btrfs
// subvolumes, overlay), to what its mount names as its source or to the
// files and devices its FUSE process holds open. Two paths to one file (hard
// links, symbolic links, bind mounts, /proc/self/fd) are one file: files are
// compared by device and inode.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/devices.h"

namespace solvane::platform {

// A stretch of a regular file.
struct FileSpan {
  dev_t dev = 0;
  ino_t ino = 0;
  u64 offset = 0;
  u64 length = 0;  // 0: to the end of the file
  std::string path;
};

// Where some bytes live.
struct ByteHome {
  std::vector<std::string> blocks;  // block devices, "major:minor"
  std::vector<FileSpan> files;
  // Some of the bytes lie on a block device that is no loop device over a
  // file: a disk, a partition, or what the kernel builds on them.
  bool rawBlock = false;
  // A folder's file system whose storage cannot be told: why (empty when it
  // can). A FUSE mount whose process cannot be found, for example.
  std::string unknown;
  // A folder's file system keeps its files in folders of another file
  // system that is not visible here (overlay layers, network shares): what
  // it is. It cannot hold a file's bytes as a volume, but it may live on a
  // disk.
  std::string elsewhere;
};

enum class SameBytes { kDifferent, kSame, kUndecided };

struct SameBytesVerdict {
  SameBytes answer = SameBytes::kDifferent;
  std::string reason;  // why the bytes are the same, or why it cannot be told
};

// Where the bytes of a source path (image file or block device) live.
ByteHome SourceHome(const std::string& path, const SysPaths& paths = {});
// Where files written into folder end up.
ByteHome FolderHome(const std::string& folder, const SysPaths& paths = {});
// The parts of the two above: the bytes of a block device ("major:minor"),
// and where a file system without a block device of its own keeps its
// files, by its mount table entries (all of one file system).
ByteHome BlockHome(const std::string& majMin, const SysPaths& paths = {});
ByteHome MountHome(const std::vector<MountDesc>& mounts, const SysPaths& paths = {});
// Whether writes into the target's home can change the source's bytes.
SameBytesVerdict CompareHomes(const ByteHome& target, const ByteHome& source, const SysPaths& paths = {});
// The three above in one: can writing into folder change source's bytes?
SameBytesVerdict FolderOnSourceBytes(const std::string& folder, const std::string& source, const SysPaths& paths = {});

// Whether two stretches of files share a byte.
bool SpansOverlap(const FileSpan& a, const FileSpan& b);

// By "major:minor" numbers: true when target is source, a partition of
// source, the whole disk of source, or is built on one of those (its slaves,
// followed a few levels deep).
bool BlockDeviceOnSource(const std::string& targetMajMin, const std::string& sourceMajMin, const SysPaths& paths = {});

// The file behind a loop device (or the loop disk of a partition), as sysfs
// names it; nothing for other devices.
std::optional<std::string> LoopBackingFile(const std::string& majMin, const SysPaths& paths = {});

}  // namespace solvane::platform
