// On-disk layout of the first sector of a disk or volume: the partition table
// of an MBR or EBR, and the boot sectors of FAT12/16/32, exFAT and NTFS
// volumes. Offsets only (bytes in the 512-byte sector); the tests and the
// parsers read them through ByteView.
#pragma once

#include "base/bytes.h"

namespace solvane {

// ---- Fields every kind shares ----------------------------------------------
namespace bootsec {
inline constexpr std::size_t kJump = 0;                // 0x00: jump instruction (EB xx 90 or E9 xx xx)
inline constexpr std::size_t kJumpNop = 2;             // 0x02: 90 after a short jump
inline constexpr std::size_t kOemName = 3;             // 0x03: 8 bytes: "NTFS    ", "EXFAT   ", "-FVE-FS-"
inline constexpr std::size_t kBytesPerSector = 11;     // 0x0B: u16 (FAT, NTFS)
inline constexpr std::size_t kSectorsPerCluster = 13;  // 0x0D: u8 (FAT, NTFS)
inline constexpr std::size_t kMedia = 21;              // 0x15: u8 (FAT, NTFS)
inline constexpr std::size_t kSectorsPerTrack = 24;    // 0x18: u16
inline constexpr std::size_t kHeads = 26;              // 0x1A: u16
inline constexpr std::size_t kSignature = 510;         // 0x1FE: 55 AA
inline constexpr u8 kJumpShort = 0xEB;
inline constexpr u8 kJumpNear = 0xE9;
inline constexpr u8 kNop = 0x90;
inline constexpr u8 kSignatureLow = 0x55;
inline constexpr u8 kSignatureHigh = 0xAA;
}  // namespace bootsec

// ---- FAT12, FAT16 and FAT32 BIOS parameter block -----------------------------
namespace fatboot {
inline constexpr std::size_t kSectorsPerCluster = bootsec::kSectorsPerCluster;
inline constexpr std::size_t kReservedSectors = 14;  // 0x0E: u16
inline constexpr std::size_t kFatCount = 16;         // 0x10: u8
inline constexpr std::size_t kRootEntries = 17;      // 0x11: u16 (0 on FAT32)
inline constexpr std::size_t kTotalSectors16 = 19;   // 0x13: u16
inline constexpr std::size_t kFatSize16 = 22;        // 0x16: u16 (0 on FAT32)
inline constexpr std::size_t kTotalSectors32 = 32;   // 0x20: u32
// FAT12 and FAT16 extended BPB
inline constexpr std::size_t kFat16Serial = 39;    // 0x27: u32
inline constexpr std::size_t kFat16Label = 43;     // 0x2B: 11 bytes
inline constexpr std::size_t kFat16TypeText = 54;  // 0x36: 8 bytes "FAT16   "
// FAT32 extended BPB
inline constexpr std::size_t kFatSize32 = 36;       // 0x24: u32
inline constexpr std::size_t kRootCluster = 44;     // 0x2C: u32
inline constexpr std::size_t kFat32Serial = 67;     // 0x43: u32
inline constexpr std::size_t kFat32Label = 71;      // 0x47: 11 bytes
inline constexpr std::size_t kFat32TypeText = 82;   // 0x52: 8 bytes "FAT32   "
inline constexpr std::size_t kTotalSectors64 = 82;  // 0x52: u64 some formatters keep in place of the type text
inline constexpr std::size_t kLabelBytes = 11;
inline constexpr u8 kMediaRemovable = 0xF0;  // media descriptors: 0xF0 and 0xF8 to 0xFF
inline constexpr u8 kMediaLowestFixed = 0xF8;
}  // namespace fatboot

// ---- NTFS boot sector ----------------------------------------------------------
namespace ntfsboot {
inline constexpr std::size_t kBytesPerSector = bootsec::kBytesPerSector;
inline constexpr std::size_t kSectorsPerCluster = bootsec::kSectorsPerCluster;
inline constexpr std::size_t kTotalSectors = 40;       // 0x28: u64
inline constexpr std::size_t kMftCluster = 48;         // 0x30: u64
inline constexpr std::size_t kMirrorCluster = 56;      // 0x38: u64
inline constexpr std::size_t kClustersPerRecord = 64;  // 0x40: s8: clusters, or negative: log2 of bytes
inline constexpr std::size_t kSerial = 72;             // 0x48: u64, low half kept
inline constexpr u8 kMedia = 0xF8;
}  // namespace ntfsboot

// ---- exFAT boot sector -------------------------------------------------------
namespace exfatboot {
inline constexpr std::size_t kVolumeLength = 72;   // 0x48: u64, sectors
inline constexpr std::size_t kFatOffset = 80;      // 0x50: u32, sectors
inline constexpr std::size_t kFatLength = 84;      // 0x54: u32, sectors
inline constexpr std::size_t kHeapOffset = 88;     // 0x58: u32, sectors
inline constexpr std::size_t kClusterCount = 92;   // 0x5C: u32
inline constexpr std::size_t kRootCluster = 96;    // 0x60: u32
inline constexpr std::size_t kSerial = 100;        // 0x64: u32
inline constexpr std::size_t kSectorShift = 108;   // 0x6C: u8, must be 9
inline constexpr std::size_t kClusterShift = 109;  // 0x6D: u8, at most 16
inline constexpr u8 kSectorShiftValue = 9;
inline constexpr u8 kMaxClusterShift = 16;
}  // namespace exfatboot

// ---- Partition table of an MBR or EBR ------------------------------------------
namespace mbr {
inline constexpr std::size_t kTable = 0x1BE;  // four 16-byte entries
inline constexpr std::size_t kEntryBytes = 16;
inline constexpr int kEntries = 4;
// entry
inline constexpr std::size_t kBootFlag = 0;  // u8: 0x00 or 0x80
inline constexpr std::size_t kType = 4;      // u8
inline constexpr std::size_t kStartLba = 8;  // u32, from this table's sector (EBR links: from the extended partition)
inline constexpr std::size_t kSectorCount = 12;  // u32
inline constexpr u8 kBootable = 0x80;
inline constexpr u8 kTypeExtendedChs = 0x05;
inline constexpr u8 kTypeExtendedLba = 0x0F;
inline constexpr u8 kTypeDynamic = 0x42;  // a disk of dynamic volumes
inline constexpr u8 kTypeGptProtective = 0xEE;
}  // namespace mbr

}  // namespace solvane
