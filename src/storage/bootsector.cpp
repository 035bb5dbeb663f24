#include "storage/bootsector.h"

namespace solvane {

namespace {

// Offsets in a boot sector (BIOS parameter block and the kinds' own fields).
constexpr std::size_t kJump = 0;     // 0x00: jump instruction
constexpr std::size_t kOemName = 3;  // 0x03: "NTFS    ", "EXFAT   ", "-FVE-FS-"
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kSectorsPerCluster = 13;
constexpr std::size_t kFatCount = 16;
constexpr std::size_t kMedia = 21;
constexpr std::size_t kSectorsPerTrack = 24;
constexpr std::size_t kHeads = 26;
constexpr std::size_t kFat16Type = 54;  // 0x36: "FAT16   "
constexpr std::size_t kNtfsClustersPerRecord = 64;
constexpr std::size_t kFat32Type = 82;  // 0x52: "FAT32   "
constexpr std::size_t kExfatBytesShift = 108;
constexpr std::size_t kExfatClusterShift = 109;
constexpr std::size_t kSignature = 510;

bool GoodJump(ByteView s) { return s.U8(kJump) == 0xEB || s.U8(2) == 0x90; }

bool GoodSectorSize(ByteView s) {
  const u16 n = s.U16(kBytesPerSector);
  return n == 512 || n == 1024 || n == 2048 || n == 4096;
}

bool PowerOfTwoCluster(ByteView s) {
  const u8 n = s.U8(kSectorsPerCluster);
  return n != 0 && (n & (n - 1)) == 0;
}

bool GoodGeometry(ByteView s) { return s.U16(kSectorsPerTrack) == 63 || s.U16(kHeads) == 255; }

bool GoodFatCount(ByteView s) { return s.U8(kFatCount) == 1 || s.U8(kFatCount) == 2; }

}  // namespace

bool HasBootSignature(ByteView s) { return s.U8(kSignature) == 0x55 && s.U8(kSignature + 1) == 0xAA; }

bool IsNtfsBootSector(ByteView s) {
  return HasBootSignature(s) && GoodJump(s) && GoodSectorSize(s) && PowerOfTwoCluster(s) && s.U8(kMedia) == 0xF8 &&
         GoodGeometry(s) && s.U8(kNtfsClustersPerRecord) == 0xF6 && s.Equals(kOemName, "NTFS");
}

bool IsFat16BootSector(ByteView s) {
  return HasBootSignature(s) && GoodJump(s) && GoodSectorSize(s) && PowerOfTwoCluster(s) && GoodFatCount(s) &&
         s.U8(kMedia) == 0xF8 && GoodGeometry(s) && s.Equals(kFat16Type, "FAT16");
}

bool IsFat32BootSector(ByteView s) {
  const u8 media = s.U8(kMedia);
  return HasBootSignature(s) && s.Equals(kFat32Type, "FAT32") && (s.U8(kJump) == 0xEB || s.U8(kJump) == 0xE9) &&
         GoodSectorSize(s) && PowerOfTwoCluster(s) && GoodFatCount(s) && (media == 0xF8 || media == 0xF0);
}

bool IsExfatBootSector(ByteView s) {
  return HasBootSignature(s) && GoodJump(s) && s.Equals(kOemName, "EXFAT") && s.U8(kExfatBytesShift) == 9 &&
         s.U8(kExfatClusterShift) <= 16;
}

FileSystemKind BootSectorKind(ByteView s) {
  if (IsNtfsBootSector(s)) return FileSystemKind::kNtfs;
  if (IsFat16BootSector(s)) return FileSystemKind::kFat16;
  if (IsFat32BootSector(s)) return FileSystemKind::kFat32;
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

bool IsGptHeader(ByteView sector) { return sector.Equals(0, "EFI PART"); }

}  // namespace solvane
