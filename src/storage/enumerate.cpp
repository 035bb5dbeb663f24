/*
 * Builds the process-wide disk and partition lists on a worker thread. Disks come from the
 * platform's block-device list, and mounted volumes are matched to kernel partitions by
 * major:minor and completed from their boot sectors. The stretches no mounted volume covers are
 * then walked for partition tables or listed as raw regions. Both lists sit behind one mutex and
 * are handed out as copies, so the panel filter, the range lookup and the folder record each work
 * on a snapshot. Image files and other source paths get records without entering the lists.
 */
#include "storage/enumerate.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/scaninfo.h"
#include "base/text.h"
#include "base/threads.h"
#include "config/langtext.h"
#include "platform/source.h"
#include "storage/bootsector.h"
#include "storage/devhandle.h"
#include "storage/parttable.h"

namespace solvane {

namespace {

// Disks past this many in the platform list are dropped before any of them is opened.
constexpr u32 kMaxDisks = 32;
// DiskNumber of image records, which keeps them apart from the 0..31 numbers of listed disks.
constexpr u32 kImageDiskNumber = 99;
// 135 GiB: USB disks below it are not walked; image files below it count as USB.
constexpr u64 kLargeUsbSectors = 0x10E00000ULL;
// The same 135 GiB limit in bytes, compared against image-file sizes.
constexpr u64 kLargeUsbBytes = 33ULL * 4 * 1024 * 1024 * 1024 + 3ULL * 1024 * 1024 * 1024;
// Volumes with no recognised boot sector and more sectors than this get the builders' decide step
// as a second chance; smaller ones keep no file-system kind.
constexpr u64 kDecideKindMinSectors = 0x20000;

// The shared lists; ready turns true on the first SetDeviceLists and never turns back.
struct Lists {
  std::mutex mutex;
  PartInfoList disks;
  PartInfoList parts;
  bool ready = false;
};

// A function-local static, so the mutex exists before the first caller on any thread uses it.
Lists& GlobalLists() {
  static Lists lists;
  return lists;
}

std::u16string Utf16(const std::string& s) { return ToUtf16(s); }

// File-system name of a mount type, before the boot sector is consulted.
std::u16string FsNameOfMountType(const std::string& type) {
  if (type == "vfat" || type == "msdos") return u"FAT";
  if (type == "exfat") return u"exFAT";
  if (type == "ntfs" || type == "ntfs3" || type == "fuseblk") return u"NTFS";
  // Any other mount type keeps its own name, e.g. "ext4" stays "ext4".
  return Utf16(type);
}

// Posts a phase-5 progress record: the volume count at offset 0, the drive letter at 4, then the
// file-system name and the label of up to 128 UTF-16 units each, with the label 256 bytes after
// the name.
void PostVolumeSnapshot(u32 count, const PartInfo& v) {
  ScanInfo info;
  info.SetPhase(5);
  auto f = info.MutableFields();
  PutU32(f, 0, count);
  PutU16(f, 4, v.DriveLetter);
  PutUtf16(f, 6, v.FsName, 128);
  PutUtf16(f, 6 + 256, v.VolumeLabel, 128);
  GlobalScanInfo().Post(info);
}

// A mounted volume: its record from the disk's, the kernel's partition and
// the mount table, completed from its boot sector.
PartInfo MakeVolumeRecord(const PartInfo& disk, const platform::PartitionDesc& part, const platform::MountDesc& mount) {
  // Starting from the disk's record carries its model, USB flag and disk number over to the
  // volume.
  PartInfo v = disk;
  v.DevKind = DeviceKind::kVolume;
  v.VolumePath = mount.mountPoint;
  // The volume is opened through its own device path, so its sectors count from 0, while
  // DiskStartLba keeps its place on the disk.
  v.StartLba = 0;
  v.DiskStartLba = part.startSector;
  v.SectorCount = part.sectorCount;
  // When the mount point's space cannot be read, FreeSectors stays as copied from the disk.
  if (auto space = platform::FileSystemSpace(mount.mountPoint)) v.FreeSectors = space->freeBytes / kSectorBytes;
  v.DevicePath = part.devPath;
  v.DevSectors = v.SectorCount;
  v.HasLetter = 1;
  v.FsName = FsNameOfMountType(mount.fsType);

  DevHandle dev;
  if (OpenPartDev(v, dev)) {
    std::array<u8, kSectorBytes> boot{};
    // view points into boot, so the later copy of the decided boot sector into boot changes what
    // the builders and BootSectorSerial read.
    const ByteView view(boot.data(), boot.size());
    FileSystemKind kind = FileSystemKind::kNone;
    if (ReadDevSector(dev, boot, 0, 1)) kind = BootSectorKind(view);
    if (kind == FileSystemKind::kNone && v.SectorCount > kDecideKindMinSectors) {
      PartInfo probe = v;
      if (GetVolumeBuilders().decide(dev, probe, kind))
        std::copy(probe.BootSector.begin(), probe.BootSector.end(), boot.begin());
    }
    if (kind != FileSystemKind::kNone) {
      const VolumeBuilders& b = GetVolumeBuilders();
      PartInfo built;
      const VolumeBuilder& build = kind == FileSystemKind::kNtfs    ? b.ntfs
                                   : kind == FileSystemKind::kExfat ? b.exfat
                                                                    : b.fat;
      // A failed build still records the kind, name, serial and boot sector; only the label and
      // the MFT run table are lost.
      if (build(v, dev, view, 0, v.SectorCount, built)) {
        v.VolumeLabel = built.VolumeLabel;
        // A label equal to the default text is cleared and, like an empty label, set back to that
        // text below.
        if (v.VolumeLabel == GetLangText("LocalDisk")) v.VolumeLabel.clear();
        v.MftRunTable = built.MftRunTable;
      }
      v.FsKind = kind;
      v.FsName = FsNameOfKind(kind);
      if (kind == FileSystemKind::kExfat) v.FsName = u"exFAT";
      v.VolumeSerial = BootSectorSerial(view, kind);
      v.BootSector = boot;
    }
    CloseDev(dev);
  }
  if (v.VolumeLabel.empty()) v.VolumeLabel = GetLangText("LocalDisk");
  v.DisplayName = VolumeDisplayName(v.VolumeLabel, Utf16(mount.mountPoint), v.FsName);
  return v;
}

}  // namespace

// The layer's language text comes first (the raw layer string when the text is missing, and
// LayerDm for any unknown layer), then the name: an md device shows its name and layer name, any
// other shows its layer name when set, else its name. For example, layer "lvm", layerName
// "vg0-root" and builtOn {"sda2"} give the LayerLvm text, " vg0-root (", the LayerBuiltOn text and
// " sda2)".
std::u16string LayeredDeviceName(const platform::DiskDesc& d) {
  if (d.layer.empty()) return {};
  const char* key = d.layer == "crypt" ? "LayerCrypt"
                    : d.layer == "lvm" ? "LayerLvm"
                    : d.layer == "md"  ? "LayerMd"
                                       : "LayerDm";
  std::u16string text = GetLangText(key);
  if (text.empty()) text = Utf16(d.layer);
  text += u' ';
  text += Utf16(d.layer == "md" ? d.name + " " + d.layerName : d.layerName.empty() ? d.name : d.layerName);
  if (!d.builtOn.empty()) {
    std::string below;
    for (const std::string& name : d.builtOn) below += (below.empty() ? "" : ", ") + name;
    std::u16string on = GetLangText("LayerBuiltOn");
    if (on.empty()) on = u"on";
    text += u" (" + on + u' ' + Utf16(below) + u')';
  }
  return text;
}

// Runs three passes over local lists and publishes them only at the end, so readers see either the
// old lists or the complete new ones. state is checked for 2 only between disks of the volume
// pass.
void GetAllPartInfoThread(std::atomic<u32>& state, const platform::SysPaths& paths) {
  ThreadScope scope("GetAllPartInfoThread");
  PartInfoList disks;
  PartInfoList parts;

  // Disks.
  std::vector<platform::DiskDesc> sysDisks = platform::ListDisks(paths);
  if (sysDisks.size() > kMaxDisks) sysDisks.resize(kMaxDisks);
  for (u32 n = 0; n < sysDisks.size(); ++n) {
    const platform::DiskDesc& d = sysDisks[n];
    PartInfo disk;
    disk.DevKind = DeviceKind::kDisk;
    // DiskNumber is the index in sysDisks, kept even when earlier disks are skipped, so that it
    // maps back to the platform entry.
    disk.DiskNumber = n;
    disk.DevicePath = d.devPath;
    u64 bytes = d.sizeBytes;
    DevHandle dev;
    if (OpenDevFile(d.devPath, dev)) {
      // The size the opened device reports wins; the platform's size is used when opening fails or
      // the opened device reports 0.
      if (const u64 opened = GetDevSize(dev)) bytes = opened;
      CloseDev(dev);
    } else {
      LogF("Open disk failed: %s  %d", d.devPath.c_str(), GetReadState().LastReadError.load());
    }
    disk.SectorCount = disk.DevSectors = bytes / kSectorBytes;
    // A zero-size disk is skipped, which leaves a gap in the DiskNumber values.
    if (disk.SectorCount == 0) continue;
    disk.ModelName = !d.layer.empty() ? LayeredDeviceName(d) : Utf16(d.model.empty() ? d.devPath : d.model);
    disk.DisplayName = disk.ModelName;
    disk.IsUsb = d.usb;
    disk.SeekPenalty = d.rotational;
    disks.push_back(std::move(disk));
  }
  if (disks.empty()) {
    // With no disk, the published lists are left as they were.
    state = 2;
    return;
  }

  // Mounted volumes.
  const std::vector<platform::MountDesc> mounts = platform::ReadMounts(paths);
  for (std::size_t i = 0; i < disks.size() && state != 2; ++i) {
    // Indexed by DiskNumber rather than i, because skipped disks make the two differ.
    const platform::DiskDesc& d = sysDisks[disks[i].DiskNumber];
    std::vector<platform::PartitionDesc> kernelParts = platform::ListPartitions(paths, d.name);
    // A disk formatted without a partition table is one volume from sector 0.
    kernelParts.push_back({d.name, d.devPath, d.majMin, 0, disks[i].DevSectors});
    for (const platform::PartitionDesc& kp : kernelParts) {
      auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const platform::MountDesc& m) {
        // An entry without a major:minor never matches, and only the first mount with the number
        // is used, so a volume mounted twice appears once.
        return !kp.majMin.empty() && m.majMin == kp.majMin;
      });
      if (mount == mounts.end()) continue;
      PartInfo v = MakeVolumeRecord(disks[i], kp, *mount);
      parts.push_back(std::move(v));
      PostVolumeSnapshot(static_cast<u32>(parts.size()), parts.back());
    }
  }

  // Hidden partitions and free space.
  const std::size_t volumeCount = parts.size();
  for (const PartInfo& disk : disks) {
    std::vector<Interval> used;
    for (std::size_t k = 0; k < volumeCount; ++k) {
      if (parts[k].DiskNumber == disk.DiskNumber)
        used.push_back({parts[k].DiskStartLba, parts[k].DiskStartLba + parts[k].SectorCount});
    }
    std::sort(used.begin(), used.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
    // Every stretch no mounted volume covers: a partition of any size in it
    // is listed when it holds a file system; regions without one only from
    // the minimum size on.
    GapList gaps;
    // Overlapping volumes are merged by keeping the furthest end. For example, used [0,100) and
    // [50,200) on a 1000-sector disk give the single gap [200,1000).
    u64 prevEnd = 0;
    for (const Interval& u : used) {
      if (u.start > prevEnd) gaps.push_back({prevEnd, u.start});
      prevEnd = std::max(prevEnd, u.end);
    }
    if (disk.DevSectors > prevEnd) gaps.push_back({prevEnd, disk.DevSectors});

    bool wholeDiskListed = false;
    if (!gaps.empty()) {
      DevHandle dev;
      const bool open = OpenPartDev(disk, dev);
      bool walked = false;
      // USB disks below the large size skip the table walk and go straight to per-gap handling; a
      // disk that failed to open gets region records only.
      if (open && (!disk.IsUsb || disk.DevSectors >= kLargeUsbSectors)) {
        walked = WalkPartitionTable(disk, dev, gaps, parts);
      }
      if (!walked) {
        for (const Interval& g : gaps) {
          // A disk without a partition table may hold one volume from its
          // first sector: it is listed once, with its file system.
          PartInfo probed;
          // Only a gap spanning the whole disk is probed, and only when the device opened.
          if (open && g.start == 0 && g.end == disk.DevSectors && ProbeRegion(disk, dev, 0, g.size(), probed)) {
            parts.push_back(std::move(probed));
            wholeDiskListed = true;
            continue;
          }
          // Gaps of at most kMinRegionSectors are dropped.
          if (g.size() <= kMinRegionSectors) continue;
          PartInfo r = disk;
          r.DevKind = DeviceKind::kRegion;
          r.StartLba = g.start;
          r.SectorCount = g.size();
          parts.push_back(std::move(r));
        }
      }
      if (open) CloseDev(dev);
    }
    // A disk with no mounted volume and no probed whole-disk volume also gets a region covering
    // all of it, beside whatever the gap pass added.
    if (used.empty() && !wholeDiskListed) {
      PartInfo whole = disk;
      whole.DevKind = DeviceKind::kRegion;
      whole.SectorCount = disk.DevSectors;
      parts.push_back(std::move(whole));
    }
  }

  // Both lists are published in one locked step, and state turns 3 only afterwards, so a caller
  // that sees 3 finds the lists ready.
  SetDeviceLists(std::move(disks), std::move(parts));
  state = 3;
}

void SetDeviceLists(PartInfoList disks, PartInfoList parts) {
  Lists& l = GlobalLists();
  std::lock_guard lock(l.mutex);
  l.disks = std::move(disks);
  l.parts = std::move(parts);
  l.ready = true;
}

// Returns a copy, so a caller can hold it while the thread replaces the lists.
PartInfoList GetDiskList() {
  Lists& l = GlobalLists();
  std::lock_guard lock(l.mutex);
  return l.disks;
}

PartInfoList GetPartList() {
  Lists& l = GlobalLists();
  std::lock_guard lock(l.mutex);
  return l.parts;
}

bool DevInfoReady() {
  Lists& l = GlobalLists();
  std::lock_guard lock(l.mutex);
  return l.ready;
}

// Parts come first and disks after, so an index below partCount is a part. Filter types 1 and 4
// show mounted volumes, type 2 entries without a mount path (disks included), and type 3 USB
// entries; any other type shows all parts and no disk. In system-crash mode only USB entries stay
// shown.
void FilterDevices(int filterType, PartInfoList& out, bool systemCrashMode) {
  out = GetPartList();
  const std::size_t partCount = out.size();
  for (PartInfo& d : GetDiskList()) out.push_back(std::move(d));
  for (std::size_t i = 0; i < out.size(); ++i) {
    PartInfo& p = out[i];
    switch (filterType) {
      case 1:
      case 4: p.Shown = !p.VolumePath.empty(); break;
      case 2: p.Shown = p.VolumePath.empty(); break;
      case 3: p.Shown = p.IsUsb != 0; break;
      default: p.Shown = i < partCount; break;
    }
    if (systemCrashMode && !p.IsUsb) p.Shown = 0;
  }
}

int FilterTypeForMode(ScanMode mode, bool showUsbDev) {
  // Showing USB devices overrides the mode.
  if (showUsbDev) return 3;
  // Code 7 is set by no menu today; it starts with every volume, as the deep scan does.
  if (ScanModeCode(mode) == 7) return 0;
  switch (mode) {
    case ScanMode::kUsbCard:
    case ScanMode::kCameraVideo:
    case ScanMode::kImaging: return 3;
    case ScanMode::kLostPartitions: return 2;
    case ScanMode::kDeepScan: return 0;
    default: return 1;
  }
}

// When the current device is a mounted volume, only the listed volume with the same mount path is
// added and the range is ignored. Otherwise each mounted volume on that disk whose disk start lies
// in [startLba, startLba + sectorCount) is added.
void ListVolumesInRange(u32 diskNumber, u64 startLba, u64 sectorCount, PartInfoList& out) {
  const PartInfo current = CurrDevice();
  for (const PartInfo& p : GetPartList()) {
    if (current.HasLetter) {
      if (p.HasLetter && p.VolumePath == current.VolumePath) {
        out.push_back(p);
        return;
      }
      continue;
    }
    if (p.DiskNumber == diskNumber && p.HasLetter && p.DiskStartLba >= startLba &&
        p.DiskStartLba < startLba + sectorCount) {
      out.push_back(p);
    }
  }
}

namespace {

// The mounted volume of the list whose mount point path lies below, the
// longest such mount point winning; nullptr when none.
const PartInfo* VolumeHolding(const std::string& path, const PartInfoList& list) {
  // path.front() is read when the mount point is "/", so the path must not be empty.
  const PartInfo* best = nullptr;
  for (const PartInfo& p : list) {
    if (p.DevKind != DeviceKind::kVolume || p.VolumePath.empty()) continue;
    const std::string& m = p.VolumePath;
    const bool below =
        m == "/" ? path.front() == '/' : path.rfind(m, 0) == 0 && (path.size() == m.size() || path[m.size()] == '/');
    // The longest mount point wins: "/home/u/x" with volumes at "/" and "/home" picks "/home". On
    // a tie the earlier entry is kept.
    if (below && (best == nullptr || m.size() > best->VolumePath.size())) best = &p;
  }
  return best;
}

}  // namespace

bool MakeFolderRecord(const std::string& path, const PartInfoList& list, PartInfo& out,
                      const std::string& trashFolder) {
  // Refusing paths shorter than 3 characters also keeps VolumeHolding away from an empty path.
  if (path.size() < 3) return false;
  const PartInfo* volume = nullptr;
  if (path == kAllRecycleBins) {
    // The fallbacks run in order: the volume holding trashFolder, then one mounted at "/", then
    // the first volume. Each loop fills volume only while it is still null.
    if (!trashFolder.empty()) volume = VolumeHolding(trashFolder, list);
    for (const PartInfo& p : list) {
      if (volume == nullptr && p.DevKind == DeviceKind::kVolume && p.VolumePath == "/") volume = &p;
    }
    for (const PartInfo& p : list) {
      if (volume == nullptr && p.DevKind == DeviceKind::kVolume) volume = &p;
    }
  } else {
    volume = VolumeHolding(path, list);
  }
  if (volume == nullptr) return false;
  out = *volume;
  return true;
}

bool LoadImageFile(const std::string& path, PartInfo& out, std::string& messageKey, bool automatic) {
  if (automatic) LogF("Hand image: %s", path.c_str());
  platform::OpenResult opened = platform::OpenSource(path);
  if (!opened.source) {
    messageKey = "OpenFileFailed";
    if (automatic) LogLine("Open file failed!");
    return false;
  }
  const u64 size = opened.source->SizeBytes();
  // The minimum is 128 MiB for automatic images and 8 MiB otherwise, and log lines are written
  // only for automatic images.
  const u64 minimum = automatic ? 128ULL << 20 : 8ULL << 20;
  if (size < minimum) {
    messageKey = "ImgTooSmall";
    if (automatic) LogLine("File too small!");
    return false;
  }
  // out is reset only after both checks pass, so a failed call leaves it untouched.
  out = PartInfo{};
  out.DevKind = DeviceKind::kImage;
  out.DiskNumber = kImageDiskNumber;
  const std::string fileName = std::filesystem::path(path).filename().string();
  out.ModelName = out.DisplayName = ToUtf16(fileName);
  out.DevicePath = out.SourcePath = path;
  // Trailing bytes short of a whole sector are dropped.
  out.SectorCount = out.DevSectors = size / kSectorBytes;
  out.StartLba = 0;
  // Images under 135 GiB are marked USB, so filter type 3 shows them.
  out.IsUsb = size < kLargeUsbBytes;
  return true;
}

// Unlike LoadImageFile this sets no minimum size; on failure error takes the platform's open error
// and out is unchanged.
bool SourceRecord(const std::string& path, PartInfo& out, int& error) {
  platform::OpenResult opened = platform::OpenSource(path);
  if (!opened.source) {
    error = opened.error;
    return false;
  }
  error = 0;
  const u64 size = opened.source->SizeBytes();
  out = PartInfo{};
  out.DevicePath = out.SourcePath = path;
  out.SectorCount = out.DevSectors = size / kSectorBytes;
  out.DisplayName = ToUtf16(std::filesystem::path(path).filename().string());
  out.ModelName = out.DisplayName;
  // For a block device the model, USB flag and rotational flag come from the platform description
  // when one exists; otherwise the file name stands as the model.
  if (opened.source->IsBlockDevice()) {
    out.DevKind = DeviceKind::kDisk;
    if (auto desc = platform::DescribeBlockDevice(path)) {
      if (!desc->model.empty()) out.ModelName = ToUtf16(desc->model);
      out.IsUsb = desc->usb;
      out.SeekPenalty = desc->rotational;
    }
  } else {
    out.DevKind = DeviceKind::kImage;
    out.DiskNumber = kImageDiskNumber;
    out.IsUsb = size < kLargeUsbBytes;
  }
  return true;
}

}  // namespace solvane
