// Disks, partitions and mounts as the kernel shows them in sysfs and in the
// mount table. Every root is a parameter so tests can hand in a made-up tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane::platform {

struct SysPaths {
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
  std::string mountInfo = "/proc/self/mountinfo";
  std::string procRoot = "/proc";
};

struct DiskDesc {
  std::string name;     // "sda", "nvme0n1", "mmcblk0"
  std::string devPath;  // devRoot + "/" + name
  std::string majMin;   // "8:0"
  u64 sizeBytes = 0;
  std::string model;  // vendor and product, empty when the device names none
  bool usb = false;
  bool rotational = false;
  bool removable = false;
  // A device built on others (device-mapper, LUKS, LVM, md RAID): what it is
  // ("crypt", "lvm", "dm", "md"), its own name ("vg0-root", "raid1") and the
  // devices it is built on ("sda2"). Empty for a plain disk.
  std::string layer;
  std::string layerName;
  std::vector<std::string> builtOn;
};

struct PartitionDesc {
  std::string name;  // "sda1"
  std::string devPath;
  std::string majMin;
  u64 startSector = 0;  // in 512-byte sectors on the disk
  u64 sectorCount = 0;
};

struct MountDesc {
  std::string majMin;
  std::string mountPoint;
  std::string fsType;
  std::string source;
  std::string superOptions;  // "rw,upperdir=...": the file system's own options
};

// Whole disks from <sysRoot>/block, skipping RAM disks, zram, optical and
// floppy drives, loop devices with no backing file, and disks of size 0.
// Device-mapper and md devices are listed with what they are built on.
std::vector<DiskDesc> ListDisks(const SysPaths& paths);
// The partitions the kernel knows on a disk, by start.
std::vector<PartitionDesc> ListPartitions(const SysPaths& paths, const std::string& diskName);
// Parsed mount table.
std::vector<MountDesc> ReadMounts(const SysPaths& paths);
// Parses one mountinfo text (for tests).
std::vector<MountDesc> ParseMountInfo(const std::string& text);

// Vendor and product of a disk as the device panel shows them: each with its
// padding removed, joined by one space.
std::string JoinModel(std::string vendor, std::string product);

// What sysfs tells about the block device behind a path (model, bus,
// rotation). Empty for image files.
std::optional<DiskDesc> DescribeBlockDevice(const std::string& devPath, const SysPaths& paths = {});

// Size and free bytes of a mounted file system (statvfs).
struct SpaceInfo {
  u64 totalBytes = 0;
  u64 freeBytes = 0;
};
std::optional<SpaceInfo> FileSystemSpace(const std::string& path);

}  // namespace solvane::platform
