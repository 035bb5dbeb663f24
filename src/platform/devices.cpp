/*
 * Describes disks, partitions and mounts by reading sysfs files and the mount table under the
 * roots held in SysPaths. ListDisks walks <sysRoot>/block, drops unwanted device names and empty
 * devices, and fills each DiskDesc through DescribeDisk. ListPartitions takes the subfolders of
 * one disk that hold a "partition" file. ParseMountInfo splits mountinfo lines into fields, and
 * DescribeBlockDevice goes from a device node through its major:minor number to the sysfs folder
 * behind it. A file that is missing reads as an empty string or as 0, so no call fails part way.
 */
#include "platform/devices.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace solvane::platform {

namespace fs = std::filesystem;

namespace {

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

u64 ReadNumber(const fs::path& file) {
  const std::string text = ReadFirstLine(file);
  u64 value = 0;
  for (char c : text) {
    // Only leading decimal digits count: "1" gives 1, "12 x" gives 12, and an empty or non-numeric
    // line gives 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<u64>(c - '0');
  }
  return value;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// rfind from position 0 can match only at the start, so this is a prefix test.
bool HasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The model text of a disk from its sysfs "device" folder.
std::string ModelOf(const fs::path& blockDir) {
  const fs::path device = blockDir / "device";
  const std::string model = ReadFirstLine(device / "model");
  // A disk with a model is joined with its vendor; a folder without one falls back to "name".
  if (!model.empty()) return JoinModel(ReadFirstLine(device / "vendor"), model);
  return Trim(ReadFirstLine(device / "name"));  // SD and MMC cards
}

bool IsUsbPath(const fs::path& blockDir) {
  std::error_code ec;
  const fs::path real = fs::canonical(blockDir, ec);
  if (ec) return false;
  // canonical resolves the sysfs link to the device's real path, and "/usb" anywhere in that path
  // marks it as USB.
  return real.string().find("/usb") != std::string::npos;
}

// What a device-mapper or md device is and what it is built on, from its
// sysfs folder: "dm/uuid" begins with "CRYPT-" for dm-crypt (LUKS) and "LVM-"
// for an LVM logical volume; "md/level" names the RAID level; "slaves/"
// holds the devices below.
void DescribeLayer(const fs::path& blockDir, DiskDesc& d) {
  std::error_code ec;
  if (fs::is_directory(blockDir / "dm", ec)) {
    const std::string uuid = ReadFirstLine(blockDir / "dm" / "uuid");
    // "CRYPT-" gives crypt and "LVM-" gives lvm; any other device-mapper uuid, an empty one
    // included, gives dm.
    d.layer = HasPrefix(uuid, "CRYPT-") ? "crypt" : HasPrefix(uuid, "LVM-") ? "lvm" : "dm";
    d.layerName = Trim(ReadFirstLine(blockDir / "dm" / "name"));
  } else if (fs::is_directory(blockDir / "md", ec)) {
    d.layer = "md";
    d.layerName = Trim(ReadFirstLine(blockDir / "md" / "level"));
  } else {
    return;
  }
  // A missing "slaves" folder sets ec and adds nothing; the sort makes the order independent of
  // directory order.
  for (const auto& entry : fs::directory_iterator(blockDir / "slaves", ec)) {
    d.builtOn.push_back(entry.path().filename().string());
  }
  std::sort(d.builtOn.begin(), d.builtOn.end());
}

DiskDesc DescribeDisk(const fs::path& blockDir, const SysPaths& paths) {
  DiskDesc d;
  d.name = blockDir.filename().string();
  d.devPath = paths.devRoot + "/" + d.name;
  d.majMin = ReadFirstLine(blockDir / "dev");
  // The sysfs "size" file counts 512-byte units, so 2048 gives 1048576 bytes.
  d.sizeBytes = ReadNumber(blockDir / "size") * 512;
  d.model = ModelOf(blockDir);
  d.usb = IsUsbPath(blockDir);
  d.rotational = ReadNumber(blockDir / "queue" / "rotational") != 0;
  d.removable = ReadNumber(blockDir / "removable") != 0;
  DescribeLayer(blockDir, d);
  return d;
}

// Undoes the octal escapes (\040 for a space) of the mount table.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs a backslash and three more characters, and k reaches 4 only when all three
    // are octal digits, so "a\040b" becomes "a b". Any other backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      std::size_t k = 1;
      for (; k <= 3 && text[i + k] >= '0' && text[i + k] <= '7'; ++k) value = value * 8 + (text[i + k] - '0');
      if (k == 4) {
        out.push_back(static_cast<char>(value));
        // Together with the loop's own increment, this skips the backslash and its three digits.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string JoinModel(std::string vendor, std::string product) {
  vendor = Trim(std::move(vendor));
  product = Trim(std::move(product));
  if (vendor.empty()) return product;
  if (product.empty()) return vendor;
  return vendor + " " + product;
}

std::vector<DiskDesc> ListDisks(const SysPaths& paths) {
  std::vector<DiskDesc> disks;
  std::error_code ec;
  const fs::path blockRoot = fs::path(paths.sysRoot) / "block";
  for (const auto& entry : fs::directory_iterator(blockRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (HasPrefix(name, "ram") || HasPrefix(name, "zram") || HasPrefix(name, "sr") || HasPrefix(name, "fd")) {
      continue;
    }
    // A loop device whose backing_file is empty or absent has nothing attached and is skipped.
    if (HasPrefix(name, "loop") && ReadFirstLine(entry.path() / "loop" / "backing_file").empty()) continue;
    DiskDesc d = DescribeDisk(entry.path(), paths);
    // Devices reporting size 0, such as a reader with no medium, are left out.
    if (d.sizeBytes == 0) continue;
    disks.push_back(std::move(d));
  }
  // Sorted by name so the list comes out in the same order from one call to the next.
  std::sort(disks.begin(), disks.end(), [](const DiskDesc& a, const DiskDesc& b) { return a.name < b.name; });
  return disks;
}

std::vector<PartitionDesc> ListPartitions(const SysPaths& paths, const std::string& diskName) {
  std::vector<PartitionDesc> parts;
  std::error_code ec;
  const fs::path diskDir = fs::path(paths.sysRoot) / "block" / diskName;
  for (const auto& entry : fs::directory_iterator(diskDir, ec)) {
    // Only a child folder with a "partition" file is a partition; others such as "queue" are
    // skipped.
    if (!fs::exists(entry.path() / "partition")) continue;
    PartitionDesc p;
    p.name = entry.path().filename().string();
    p.devPath = paths.devRoot + "/" + p.name;
    p.majMin = ReadFirstLine(entry.path() / "dev");
    p.startSector = ReadNumber(entry.path() / "start");
    p.sectorCount = ReadNumber(entry.path() / "size");
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end(),
            [](const PartitionDesc& a, const PartitionDesc& b) { return a.startSector < b.startSector; });
  return parts;
}

std::vector<MountDesc> ParseMountInfo(const std::string& text) {
  // id parent maj:min root mountpoint options [optional...] - fstype source superoptions
  std::vector<MountDesc> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string w;
    while (fields >> w) words.push_back(w);
    // Six fixed fields precede the optional ones, so the "-" separator is looked for from index 6
    // on.
    if (words.size() < 7) continue;
    const auto dash = std::find(words.begin() + 6, words.end(), "-");
    if (dash == words.end()) continue;
    MountDesc m;
    m.majMin = words[2];
    m.mountPoint = Unescape(words[4]);
    // Each field after the separator is taken only when present, so a short line keeps empty
    // strings.
    if (dash + 1 < words.end()) m.fsType = *(dash + 1);
    if (dash + 2 < words.end()) m.source = Unescape(*(dash + 2));
    if (dash + 3 < words.end()) m.superOptions = Unescape(*(dash + 3));
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<MountDesc> ReadMounts(const SysPaths& paths) {
  std::ifstream in(paths.mountInfo);
  std::stringstream text;
  // An unreadable table reads as empty text and gives an empty list.
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

std::optional<DiskDesc> DescribeBlockDevice(const std::string& devPath, const SysPaths& paths) {
  struct stat st {};
  // Anything that is not a block device, an image file for example, gives no description.
  if (::stat(devPath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  const std::string majMin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  // <sysRoot>/dev/block/<maj:min> links to the device's folder; canonical resolves the link so
  // parent_path reaches the real parent.
  fs::path dir = fs::path(paths.sysRoot) / "dev" / "block" / majMin;
  std::error_code ec;
  dir = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // A partition's model, bus and rotation are its disk's.
  if (fs::exists(dir / "partition")) {
    // A partition's folder lies inside its disk's folder, so the disk's model, bus, rotation and
    // layer fields are taken from the parent.
    DiskDesc part = DescribeDisk(dir.parent_path(), paths);
    part.name = dir.filename().string();
    part.devPath = devPath;
    part.majMin = majMin;
    // Name, path, number and size are then replaced with the partition's own.
    part.sizeBytes = ReadNumber(dir / "size") * 512;
    return part;
  }
  DiskDesc d = DescribeDisk(dir, paths);
  d.devPath = devPath;
  return d;
}

std::optional<SpaceInfo> FileSystemSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Free bytes use f_bavail, the blocks open to unprivileged users, and both counts multiply by
  // the fragment size f_frsize.
  return SpaceInfo{static_cast<u64>(vfs.f_blocks) * vfs.f_frsize, static_cast<u64>(vfs.f_bavail) * vfs.f_frsize};
}

}  // namespace solvane::platform
