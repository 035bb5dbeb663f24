// Building the lists of disks and of everything scannable on them, the device
// panel's filters, and image files as sources.
#pragma once

#include <atomic>
#include <string>

#include "platform/devices.h"
#include "storage/partinfo.h"
#include "storage/scanmode.h"

namespace solvane {

// Builds DiskList and PartList. Sets state to 3 on success, 2 when no disk was
// found (or when state was set to 2 from outside to stop it).
void GetAllPartInfoThread(std::atomic<u32>& state, const platform::SysPaths& paths = {});
PartInfoList GetDiskList();
// The name of a device-mapper, LUKS, LVM or md device with what it is built
// on ("LVM volume vg0-root (on sda2)"); empty for a plain disk.
std::u16string LayeredDeviceName(const platform::DiskDesc& d);
PartInfoList GetPartList();
bool DevInfoReady();
// Replaces both lists (tests, and the device panel's own records).
void SetDeviceLists(PartInfoList disks, PartInfoList parts);

// The panel list: PartList then DiskList, with Shown set per filter type.
void FilterDevices(int filterType, PartInfoList& out, bool systemCrashMode = false);
// The filter type a recovery mode starts the panel with.
int FilterTypeForMode(ScanMode mode, bool showUsbDev);

// The mounted volumes that a scanned range of a disk covers.
void ListVolumesInRange(u32 diskNumber, u64 startLba, u64 sectorCount, PartInfoList& out);

// The record of a folder to scan: a copy of the listed mounted volume that
// holds it (the longest mount point the path lies below), or false when the
// path is shorter than 3 characters or no listed volume holds it. The path
// kAllRecycleBins stands for the recycle bins: the volume holding trashFolder,
// else the one mounted at "/", else the first mounted volume. The caller sets
// the record's kind and paths.
inline constexpr const char* kAllRecycleBins = "AllRecycleBin";
bool MakeFolderRecord(const std::string& path, const PartInfoList& list, PartInfo& out,
                      const std::string& trashFolder = {});

// Makes the record of a disk-image file. On failure messageKey names the
// language text to show ("OpenFileFailed", "ImgTooSmall"). automatic: an
// image handed to the program on its command line (128 MiB minimum).
bool LoadImageFile(const std::string& path, PartInfo& out, std::string& messageKey, bool automatic = false);

// The record of any path given as a source: a block device or an image file.
bool SourceRecord(const std::string& path, PartInfo& out, int& error);

}  // namespace solvane
