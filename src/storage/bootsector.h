// Single-sector tests: is this the boot sector of a file system we read, and
// is this a usable partition-table entry.
//
// The tests look at what the file system itself needs: the BIOS parameter
// block of a FAT volume, the geometry and record size of an NTFS volume. The
// CHS disk geometry (sectors a track, heads) is not looked at: tools that
// format image files, cameras and small cards write whatever they like there.
#pragma once

#include <string>

#include "base/bytes.h"
#include "storage/bootlayout.h"
#include "storage/partinfo.h"

namespace solvane {

// Why a boot-sector test refused a sector, for the log and the tests; the
// first field that failed, in the test's order.
enum class BootFault : u8 {
  kNone,
  kNoSignature,           // no 55 AA at 510
  kBadJump,               // no jump instruction at 0
  kBadBytesPerSector,     // not 512, 1024, 2048 or 4096
  kBadSectorsPerCluster,  // 0 or not a power of two
  kBadMedia,              // a media descriptor the kind never writes
  kBadRecordSize,         // NTFS: records not 1024, 2048 or 4096 bytes
  kBadName,               // the kind's name is missing at 3
  kBadFatCount,           // FAT: not 1 or 2 tables
  kOtherKindName,         // FAT: the name of an NTFS or exFAT volume at 3
  kNoReservedSectors,     // FAT: the first table would overwrite the boot sector
  kNoFatSize,             // FAT: tables of 0 sectors
  kNoTotalSectors,        // FAT: no sector count in any of its fields
  kBadRootCluster,        // FAT32: a root directory before cluster 2
  kNoRootEntries,         // FAT12/16: no room for a root directory
  kNoDataArea,            // FAT: tables and root directory fill the volume
  kBadSectorShift,        // exFAT: sectors other than 512 bytes
  kBadClusterShift,       // exFAT: clusters larger than 32 MiB
};
// A short English phrase for a log line ("bad media descriptor").
const char* BootFaultText(BootFault fault);

// Each test gives, through why, the reason it refused the sector (kNone when
// it passed).
bool IsNtfsBootSector(ByteView sector, BootFault* why = nullptr);
// FAT boot sectors: the BPB decides the width of the table. A BPB with a
// 16-bit FAT size of 0 and no fixed root directory is FAT32, whatever its
// type text says; otherwise fewer than 4085 clusters make FAT12, more FAT16.
FileSystemKind FatBootKind(ByteView sector, BootFault* why = nullptr);
bool IsFat12BootSector(ByteView sector);
bool IsFat16BootSector(ByteView sector);
bool IsFat32BootSector(ByteView sector);
inline bool IsFatBootSector(ByteView sector) { return FatBootKind(sector) != FileSystemKind::kNone; }
bool IsExfatBootSector(ByteView sector, BootFault* why = nullptr);
// The first test that passes, in the order NTFS, FAT (12, 16 or 32), exFAT.
FileSystemKind BootSectorKind(ByteView sector);
// The reasons each of the three tests refused a sector, for one log line:
// "ntfs: bad jump, fat: bad media descriptor, exfat: no kind name".
std::string BootRefusalText(ByteView sector);
// A volume encrypted with BitLocker ("-FVE-FS-" at byte 3).
bool IsBitLockerBootSector(ByteView sector);
bool HasBootSignature(ByteView sector);

// Logical sectors of a FAT volume: the 16-bit total, else the 32-bit one,
// else (a FAT32 BPB whose totals are both 0) the 64-bit count some
// formatters keep at byte 82, in place of the type text.
u64 FatTotalSectors(ByteView sector);

// Bytes of one logical sector of a FAT or NTFS boot sector (512, 1024, 2048
// or 4096), 0 when the field holds anything else.
u32 BootBytesPerSector(ByteView sector);
// Bytes of one MFT record of an NTFS boot sector: byte 64 holds either a
// cluster count (1..127) or, negative, the power of two of the byte count.
// 0 unless the result is 1024, 2048 or 4096.
u32 NtfsRecordBytesOf(ByteView sector);

// One 16-byte partition-table entry.
struct PartEntry {
  u8 bootFlag = 0;
  u8 type = 0;
  u32 start = 0;
  u32 size = 0;
};
PartEntry ReadPartEntry(ByteView sector, int index);
// The entry test of a partition table sector (the deep scan's, and the MBR
// walk's for entries that hold no recognised file system): a known type,
// a start, at least the minimum size, a boot flag of 0 or 0x80.
bool IsValidPartEntry(const PartEntry& entry);
// The looser test of the walks for entries whose space is probed: any type,
// a start and a size, a boot flag of 0 or 0x80. What they hold is kept only
// when a file system is found there or the entry passes IsValidPartEntry.
bool IsProbedPartEntry(const PartEntry& entry);
inline bool IsExtendedType(u8 type) { return type == mbr::kTypeExtendedChs || type == mbr::kTypeExtendedLba; }

// GPT header signature "EFI PART".
bool IsGptHeader(ByteView sector);

}  // namespace solvane
