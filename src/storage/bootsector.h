// Single-sector tests: is this the boot sector of a file system we read, and
// is this a usable partition-table entry.
#pragma once

#include "base/bytes.h"
#include "storage/partinfo.h"

namespace solvane {

bool IsNtfsBootSector(ByteView sector);
bool IsFat16BootSector(ByteView sector);
bool IsFat32BootSector(ByteView sector);
bool IsExfatBootSector(ByteView sector);
// The first test that passes, in the order NTFS, FAT16, FAT32, exFAT.
FileSystemKind BootSectorKind(ByteView sector);
// A volume encrypted with BitLocker ("-FVE-FS-" at byte 3).
bool IsBitLockerBootSector(ByteView sector);
bool HasBootSignature(ByteView sector);

// One 16-byte partition-table entry.
struct PartEntry {
  u8 bootFlag = 0;
  u8 type = 0;
  u32 start = 0;
  u32 size = 0;
};
inline constexpr std::size_t kPartTableOffset = 0x1BE;
PartEntry ReadPartEntry(ByteView sector, int index);
bool IsValidPartEntry(const PartEntry& entry);
inline bool IsExtendedType(u8 type) { return type == 0x05 || type == 0x0F; }

// GPT header signature "EFI PART".
bool IsGptHeader(ByteView sector);

}  // namespace solvane
