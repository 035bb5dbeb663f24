// PartInfo: one scannable object — a disk, a mounted volume, a partition found
// through the partition table, an unpartitioned region, an image file — as a
// plain record copied by value.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane {

class FoundFileTable;  // the per-volume store of found files (catalogue)

// Sizes of partitions, gaps and regions below this are ignored everywhere.
inline constexpr u64 kMinRegionSectors = 102400;
// A SectorCount that marks a record without a known size; LBAs at or above it
// stand for data that exists only in memory.
inline constexpr u64 kUnknownSize = 0x1'0000'0000'0000ULL;

enum class DeviceKind : u32 {
  kNone = 0,
  kVolume = 1,     // mounted volume
  kRegion = 2,     // unpartitioned space, or a disk without any volume
  kPartition = 3,  // partition found through its boot sector
  kDisk = 4,
  kFolder = 7,
  kImage = 8,
  kRecycleBin = 9,
  kDesktop = 10,
};

enum class FileSystemKind : u32 {
  kNone = 0,
  kExfat = 4,
  kFat12 = 9,  // small cards, floppies, EFI partitions
  kFat16 = 10,
  kFat32 = 11,
  kNtfs = 12,
  kViewTable = 13,
  kCarved = 14,
  kRebuiltFat32 = 15,
  kRebuiltExfat = 16,
};

// "NTFS", "FAT12", "FAT16", "FAT32", "exFat" for the kinds a volume reader fills in.
std::u16string FsNameOfKind(FileSystemKind kind);
// Short ASCII name for listings and JSON ("NTFS", "FAT12", "FAT16", "FAT32", "exFAT").
const char* FsKindText(FileSystemKind kind);

// Extent of the MFT of an NTFS volume.
struct MftRun {
  u64 startLba = 0;
  u64 sectorCount = 0;
  u64 firstRecord = 0;
};

struct PartInfo {
  u32 Shown = 0;
  u64 StartLba = 0;
  u64 DiskStartLba = 0;
  u64 SectorCount = 0;
  std::u16string DisplayName;
  u32 IsUsb = 0;
  u32 SeekPenalty = 0;
  u32 DiskNumber = 0;
  u32 HasLetter = 0;  // mounted: VolumePath holds the mount point
  u32 BootFlag = 0;
  u32 EntryKind = 0;
  u16 DriveLetter = 0;  // no letters here; kept 0
  FileSystemKind FsKind = FileSystemKind::kNone;
  u64 FreeSectors = 0;
  std::string VolumePath;  // mount point of a mounted volume (native path)
  std::u16string VolumeLabel;
  std::u16string FsName;
  u32 VolumeSerial = 0;
  std::array<u8, 512> BootSector{};
  std::shared_ptr<const std::vector<u8>> FatTable;
  std::shared_ptr<const std::vector<u8>> AllocBitmap;
  u32 VolumeMode = 0;
  std::shared_ptr<FoundFileTable> FileTable;
  std::u16string ModelName;
  std::string DevicePath;  // what OpenPartDev opens (native path)
  u64 DevSectors = 0;
  DeviceKind DevKind = DeviceKind::kNone;
  std::string SourcePath;  // image file or folder (native path)
  // Volume summary, set by the file-system walks.
  u32 EarliestCreateTime = 0;
  u32 LatestLiveTime = 0;
  u64 SummaryStartLba = 0;
  u64 SummaryEndLba = 0;
  std::shared_ptr<const std::vector<MftRun>> MftRunTable;
  u32 CatalogueWord = 0;

  u64 EndLba() const { return StartLba + SectorCount; }
  ByteView Boot() const { return ByteView(BootSector.data(), BootSector.size()); }
};

using PartInfoList = std::vector<PartInfo>;

}  // namespace solvane
