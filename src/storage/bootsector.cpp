#include "storage/bootsector.h"

#include <algorithm>

namespace solvane {

namespace {

// Offsets in a boot sector (BIOS parameter block and the kinds' own fields).
constexpr std::size_t kJump = 0;     // 0x00: jump instruction
constexpr std::size_t kOemName = 3;  // 0x03: "NTFS    ", "EXFAT   ", "-FVE-FS-"
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kReservedSectors = 14;  // u16
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kRootEntries = 17;     // u16
constexpr std::size_t kTotalSectors16 = 19;  // u16
constexpr std::size_t kMedia = 21;
constexpr std::size_t kFatSize16 = 22;       // u16
constexpr std::size_t kTotalSectors32 = 32;  // u32
constexpr std::size_t kFatSize32 = 36;       // u32
constexpr std::size_t kRootCluster = 44;     // u32 (FAT32)
constexpr std::size_t kTotalSectors64 = 82;  // u64, where FAT32 keeps its type text
constexpr std::size_t kNtfsClustersPerRecord = 64;
constexpr std::size_t kExfatBytesShift = 108;
constexpr std::size_t kExfatClusterShift = 109;
constexpr std::size_t kSignature = 510;

// The cluster count that separates FAT12 from FAT16.
constexpr u64 kFat12MaxClusters = 4084;

bool GoodJump(ByteView s) { return s.U8(kJump) == 0xEB || s.U8(2) == 0x90; }

bool PowerOfTwoCluster(ByteView s) {
  const u8 n = s.U8(kSectorsPerCluster);
  return n != 0 && (n & (n - 1)) == 0;
}

bool GoodFatCount(ByteView s) { return s.U8(kFatCount) == 1 || s.U8(kFatCount) == 2; }

// Media descriptors: 0xF0 (removable media) and 0xF8 to 0xFF.
bool GoodFatMedia(u8 media) { return media == 0xF0 || media >= 0xF8; }

}  // namespace

bool HasBootSignature(ByteView s) { return s.U8(kSignature) == 0x55 && s.U8(kSignature + 1) == 0xAA; }

u32 BootBytesPerSector(ByteView s) {
  const u16 n = s.U16(kBytesPerSector);
  return (n == 512 || n == 1024 || n == 2048 || n == 4096) ? n : 0;
}

u32 NtfsRecordBytesOf(ByteView s) {
  const u8 v = s.U8(kNtfsClustersPerRecord);
  u64 bytes = 0;
  if (v >= 1 && v <= 0x7F) {
    bytes = static_cast<u64>(v) * s.U8(kSectorsPerCluster) * BootBytesPerSector(s);
  } else if (v >= 0x80) {
    const u32 shift = 256u - v;  // the byte as a negative number
    if (shift < 32) bytes = u64{1} << shift;
  }
  return (bytes == 1024 || bytes == 2048 || bytes == 4096) ? static_cast<u32>(bytes) : 0;
}

u64 FatTotalSectors(ByteView s) {
  if (const u64 total = s.U16(kTotalSectors16); total != 0) return total;
  if (const u64 total = s.U32(kTotalSectors32); total != 0) return total;
  if (s.U16(kFatSize16) != 0 || s.U16(kRootEntries) != 0 || s.Equals(kTotalSectors64, "FAT")) return 0;
  return s.U64(kTotalSectors64);
}

bool IsNtfsBootSector(ByteView s) {
  return HasBootSignature(s) && GoodJump(s) && BootBytesPerSector(s) != 0 && PowerOfTwoCluster(s) &&
         s.U8(kMedia) == 0xF8 && NtfsRecordBytesOf(s) != 0 && s.Equals(kOemName, "NTFS");
}

FileSystemKind FatBootKind(ByteView s) {
  if (!HasBootSignature(s)) return FileSystemKind::kNone;
  const u8 jump = s.U8(kJump);
  if (jump != 0xEB && jump != 0xE9 && s.U8(2) != 0x90) return FileSystemKind::kNone;
  const u32 bps = BootBytesPerSector(s);
  if (bps == 0 || !PowerOfTwoCluster(s) || !GoodFatCount(s) || !GoodFatMedia(s.U8(kMedia))) {
    return FileSystemKind::kNone;
  }
  // An NTFS or exFAT boot sector is no FAT one, whatever its fields.
  if (s.Equals(kOemName, "NTFS") || s.Equals(kOemName, "EXFAT")) return FileSystemKind::kNone;
  const u64 reserved = s.U16(kReservedSectors);
  const u64 rootEntries = s.U16(kRootEntries);
  const u64 fatSize16 = s.U16(kFatSize16);
  const u64 fatSize = fatSize16 != 0 ? fatSize16 : s.U32(kFatSize32);
  const u64 total = FatTotalSectors(s);
  if (reserved == 0 || fatSize == 0 || total == 0) return FileSystemKind::kNone;
  const bool fat32 = fatSize16 == 0 && rootEntries == 0;
  if (fat32 && s.U32(kRootCluster) < 2) return FileSystemKind::kNone;
  if (!fat32 && rootEntries == 0) return FileSystemKind::kNone;
  const u64 rootSectors = (rootEntries * 32 + bps - 1) / bps;
  const u64 meta = reserved + s.U8(kFatCount) * fatSize + rootSectors;
  if (meta >= total) return FileSystemKind::kNone;
  const u64 clusters = (total - meta) / s.U8(kSectorsPerCluster);
  if (clusters == 0) return FileSystemKind::kNone;
  if (fat32) return FileSystemKind::kFat32;
  // A volume claiming more clusters than its table can number is read as far
  // as the table goes.
  return clusters <= kFat12MaxClusters ? FileSystemKind::kFat12 : FileSystemKind::kFat16;
}

bool IsFat12BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat12; }
bool IsFat16BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat16; }
bool IsFat32BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat32; }

bool IsExfatBootSector(ByteView s) {
  return HasBootSignature(s) && GoodJump(s) && s.Equals(kOemName, "EXFAT") && s.U8(kExfatBytesShift) == 9 &&
         s.U8(kExfatClusterShift) <= 16;
}

FileSystemKind BootSectorKind(ByteView s) {
  if (IsNtfsBootSector(s)) return FileSystemKind::kNtfs;
  if (const FileSystemKind fat = FatBootKind(s); fat != FileSystemKind::kNone) return fat;
  if (IsExfatBootSector(s)) return FileSystemKind::kExfat;
  return FileSystemKind::kNone;
}

bool IsBitLockerBootSector(ByteView s) { return s.Equals(kOemName, "-FVE-FS-"); }

PartEntry ReadPartEntry(ByteView sector, int index) {
  const std::size_t at = kPartTableOffset + static_cast<std::size_t>(index) * 16;
  return {sector.U8(at), sector.U8(at + 4), sector.U32(at + 8), sector.U32(at + 12)};
}

bool IsValidPartEntry(const PartEntry& e) {
  return e.type != 0 && e.start != 0 && e.size > kMinRegionSectors - 1 && (e.type < 0x1D || e.type == 0xEE) &&
         (e.bootFlag == 0 || e.bootFlag == 0x80);
}

bool IsProbedPartEntry(const PartEntry& e) {
  return e.type != 0 && e.start != 0 && e.size != 0 && (e.bootFlag == 0 || e.bootFlag == 0x80);
}

bool IsGptHeader(ByteView sector) { return sector.Equals(0, "EFI PART"); }

}  // namespace solvane
