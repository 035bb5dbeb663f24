/*
 * Tests whether a single sector is an NTFS, FAT12/16/32 or exFAT boot sector, reads
 * partition-table entries, and spots GPT headers and BitLocker volumes. Each file-system test
 * checks its fields in a fixed order and stops at the first one that fails. It hands that reason
 * out through an optional BootFault pointer by way of Refuse, RefuseKind or Pass, so a test that
 * passes also resets the reason to kNone. BootSectorKind asks the tests in turn, and
 * BootRefusalText runs all three for one log line.
 */
#include "storage/bootsector.h"

#include <algorithm>

#include "storage/gptlayout.h"

namespace solvane {

using bootsec::kBytesPerSector;
using bootsec::kJump;
using bootsec::kJumpNop;
using bootsec::kMedia;
using bootsec::kOemName;
using bootsec::kSectorsPerCluster;

namespace {

// The cluster count that separates FAT12 from FAT16.
constexpr u64 kFat12MaxClusters = 4084;

// Passes when byte 0 is the short jump or byte 2 is a NOP; either one alone is enough, so a near
// jump passes here only if byte 2 happens to be 90.
bool GoodJump(ByteView s) { return s.U8(kJump) == bootsec::kJumpShort || s.U8(kJumpNop) == bootsec::kNop; }

// n & (n - 1) clears the lowest set bit, so it is 0 only for powers of two: 8 & 7 = 0 passes, 6 &
// 5 = 4 fails; 0 is refused on its own because 0 & -1 would also give 0.
bool PowerOfTwoCluster(ByteView s) {
  const u8 n = s.U8(kSectorsPerCluster);
  return n != 0 && (n & (n - 1)) == 0;
}

bool GoodFatCount(ByteView s) { return s.U8(fatboot::kFatCount) == 1 || s.U8(fatboot::kFatCount) == 2; }

// Media descriptors: 0xF0 (removable media) and 0xF8 to 0xFF.
bool GoodFatMedia(u8 media) { return media == fatboot::kMediaRemovable || media >= fatboot::kMediaLowestFixed; }

// Hands the reason out and gives the test's answer for a refusal.
bool Refuse(BootFault* why, BootFault fault) {
  // why may be null when the caller only wants the answer.
  if (why != nullptr) *why = fault;
  return false;
}
FileSystemKind RefuseKind(BootFault* why, BootFault fault) {
  Refuse(why, fault);
  return FileSystemKind::kNone;
}
bool Pass(BootFault* why) {
  if (why != nullptr) *why = BootFault::kNone;
  return true;
}

}  // namespace

// A value outside the enumerators falls through the switch to "?".
const char* BootFaultText(BootFault fault) {
  switch (fault) {
    case BootFault::kNone: return "none";
    case BootFault::kNoSignature: return "no 55 AA signature";
    case BootFault::kBadJump: return "bad jump";
    case BootFault::kBadBytesPerSector: return "bad bytes per sector";
    case BootFault::kBadSectorsPerCluster: return "bad sectors per cluster";
    case BootFault::kBadMedia: return "bad media descriptor";
    case BootFault::kBadRecordSize: return "bad record size";
    case BootFault::kBadName: return "no kind name";
    case BootFault::kBadFatCount: return "bad FAT count";
    case BootFault::kOtherKindName: return "name of another kind";
    case BootFault::kNoReservedSectors: return "no reserved sectors";
    case BootFault::kNoFatSize: return "FAT size 0";
    case BootFault::kNoTotalSectors: return "no sector count";
    case BootFault::kBadRootCluster: return "bad root cluster";
    case BootFault::kNoRootEntries: return "no root entries";
    case BootFault::kNoDataArea: return "no data area";
    case BootFault::kBadSectorShift: return "bad sector shift";
    case BootFault::kBadClusterShift: return "bad cluster shift";
  }
  return "?";
}

bool HasBootSignature(ByteView s) {
  return s.U8(bootsec::kSignature) == bootsec::kSignatureLow &&
         s.U8(bootsec::kSignature + 1) == bootsec::kSignatureHigh;
}

// Any other value, including the 0 of a blank sector, gives 0, which every test reads as a
// refusal.
u32 BootBytesPerSector(ByteView s) {
  const u16 n = s.U16(kBytesPerSector);
  return (n == 512 || n == 1024 || n == 2048 || n == 4096) ? n : 0;
}

// A positive byte counts clusters per record: 1 with 8 sectors per cluster of 512 bytes gives
// 4096. An invalid bytes-per-sector makes that product 0, which the final check refuses.
u32 NtfsRecordBytesOf(ByteView s) {
  const u8 v = s.U8(ntfsboot::kClustersPerRecord);
  u64 bytes = 0;
  if (v >= 1 && v <= 0x7F) {
    bytes = static_cast<u64>(v) * s.U8(kSectorsPerCluster) * BootBytesPerSector(s);
  } else if (v >= 0x80) {
    // 0xF6 is -10, so shift 10 gives 1024 bytes; 0x80 gives shift 128, which the shift < 32 test
    // leaves at 0 instead of shifting past the width of u64.
    const u32 shift = 256u - v;  // the byte as a negative number
    if (shift < 32) bytes = u64{1} << shift;
  }
  return (bytes == 1024 || bytes == 2048 || bytes == 4096) ? static_cast<u32>(bytes) : 0;
}

u64 FatTotalSectors(ByteView s) {
  if (const u64 total = s.U16(fatboot::kTotalSectors16); total != 0) return total;
  if (const u64 total = s.U32(fatboot::kTotalSectors32); total != 0) return total;
  // Any of these shows a BPB whose bytes at 82 are not a 64-bit count: a FAT12/16 table size, a
  // fixed root directory, or a FAT32 type text. In those cases 0 is returned rather than reading
  // text as a number.
  if (s.U16(fatboot::kFatSize16) != 0 || s.U16(fatboot::kRootEntries) != 0 ||
      s.Equals(fatboot::kFat32TypeText, "FAT")) {
    return 0;
  }
  return s.U64(fatboot::kTotalSectors64);
}

// The order of the checks decides the fault reported: a blank sector reports kNoSignature, never a
// later field.
bool IsNtfsBootSector(ByteView s, BootFault* why) {
  if (!HasBootSignature(s)) return Refuse(why, BootFault::kNoSignature);
  if (!GoodJump(s)) return Refuse(why, BootFault::kBadJump);
  if (BootBytesPerSector(s) == 0) return Refuse(why, BootFault::kBadBytesPerSector);
  if (!PowerOfTwoCluster(s)) return Refuse(why, BootFault::kBadSectorsPerCluster);
  if (s.U8(kMedia) != ntfsboot::kMedia) return Refuse(why, BootFault::kBadMedia);
  if (NtfsRecordBytesOf(s) == 0) return Refuse(why, BootFault::kBadRecordSize);
  if (!s.Equals(kOemName, "NTFS")) return Refuse(why, BootFault::kBadName);
  return Pass(why);
}

FileSystemKind FatBootKind(ByteView s, BootFault* why) {
  if (!HasBootSignature(s)) return RefuseKind(why, BootFault::kNoSignature);
  const u8 jump = s.U8(kJump);
  // Looser than GoodJump: a near jump E9 also passes.
  if (jump != bootsec::kJumpShort && jump != bootsec::kJumpNear && s.U8(kJumpNop) != bootsec::kNop) {
    return RefuseKind(why, BootFault::kBadJump);
  }
  const u32 bps = BootBytesPerSector(s);
  if (bps == 0) return RefuseKind(why, BootFault::kBadBytesPerSector);
  if (!PowerOfTwoCluster(s)) return RefuseKind(why, BootFault::kBadSectorsPerCluster);
  if (!GoodFatCount(s)) return RefuseKind(why, BootFault::kBadFatCount);
  if (!GoodFatMedia(s.U8(kMedia))) return RefuseKind(why, BootFault::kBadMedia);
  // An NTFS or exFAT boot sector is no FAT one, whatever its fields.
  if (s.Equals(kOemName, "NTFS") || s.Equals(kOemName, "EXFAT")) return RefuseKind(why, BootFault::kOtherKindName);
  const u64 reserved = s.U16(fatboot::kReservedSectors);
  const u64 rootEntries = s.U16(fatboot::kRootEntries);
  const u64 fatSize16 = s.U16(fatboot::kFatSize16);
  // A 16-bit size of 0 sends the read to the 32-bit FAT32 field.
  const u64 fatSize = fatSize16 != 0 ? fatSize16 : s.U32(fatboot::kFatSize32);
  const u64 total = FatTotalSectors(s);
  if (reserved == 0) return RefuseKind(why, BootFault::kNoReservedSectors);
  if (fatSize == 0) return RefuseKind(why, BootFault::kNoFatSize);
  if (total == 0) return RefuseKind(why, BootFault::kNoTotalSectors);
  // FAT32 is decided by the shape of the BPB alone, not by its type text or its cluster count.
  const bool fat32 = fatSize16 == 0 && rootEntries == 0;
  if (fat32 && s.U32(fatboot::kRootCluster) < 2) return RefuseKind(why, BootFault::kBadRootCluster);
  if (!fat32 && rootEntries == 0) return RefuseKind(why, BootFault::kNoRootEntries);
  // Root entries are 32 bytes each, rounded up to whole sectors: 224 entries × 32 = 7168 bytes,
  // which is 14 sectors of 512.
  const u64 rootSectors = (rootEntries * 32 + bps - 1) / bps;
  // For a 1.44 MB floppy: 1 reserved + 2 × 9 FAT sectors + 14 root sectors = 33 sectors before the
  // data area, out of 2880 in total.
  const u64 meta = reserved + s.U8(fatboot::kFatCount) * fatSize + rootSectors;
  if (meta >= total) return RefuseKind(why, BootFault::kNoDataArea);
  // The meta >= total test above keeps this subtraction from wrapping, and PowerOfTwoCluster has
  // already refused a divisor of 0. The floppy gives (2880 - 33) / 1 = 2847 clusters, so it reads
  // as FAT12.
  const u64 clusters = (total - meta) / s.U8(kSectorsPerCluster);
  if (clusters == 0) return RefuseKind(why, BootFault::kNoDataArea);
  // Every branch after this point succeeds, so the reason is reset before the kind is chosen.
  Pass(why);
  if (fat32) return FileSystemKind::kFat32;
  // A volume claiming more clusters than its table can number is read as far
  // as the table goes.
  return clusters <= kFat12MaxClusters ? FileSystemKind::kFat12 : FileSystemKind::kFat16;
}

// These wrappers drop the reason; a valid sector of another FAT width returns false.
bool IsFat12BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat12; }
bool IsFat16BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat16; }
bool IsFat32BootSector(ByteView s) { return FatBootKind(s) == FileSystemKind::kFat32; }

// Only the signature, jump, name and the two shifts are checked; the layout fields of the volume
// are not.
bool IsExfatBootSector(ByteView s, BootFault* why) {
  if (!HasBootSignature(s)) return Refuse(why, BootFault::kNoSignature);
  if (!GoodJump(s)) return Refuse(why, BootFault::kBadJump);
  if (!s.Equals(kOemName, "EXFAT")) return Refuse(why, BootFault::kBadName);
  if (s.U8(exfatboot::kSectorShift) != exfatboot::kSectorShiftValue) return Refuse(why, BootFault::kBadSectorShift);
  if (s.U8(exfatboot::kClusterShift) > exfatboot::kMaxClusterShift) return Refuse(why, BootFault::kBadClusterShift);
  return Pass(why);
}

// The NTFS and exFAT tests each need their own name at byte 3, and the FAT test refuses both
// names, so at most one test passes any sector.
FileSystemKind BootSectorKind(ByteView s) {
  if (IsNtfsBootSector(s)) return FileSystemKind::kNtfs;
  if (const FileSystemKind fat = FatBootKind(s); fat != FileSystemKind::kNone) return fat;
  if (IsExfatBootSector(s)) return FileSystemKind::kExfat;
  return FileSystemKind::kNone;
}

// All three tests run even when one of them passes; that one then reports "none".
std::string BootRefusalText(ByteView s) {
  BootFault ntfs = BootFault::kNone;
  BootFault fat = BootFault::kNone;
  BootFault exfat = BootFault::kNone;
  IsNtfsBootSector(s, &ntfs);
  FatBootKind(s, &fat);
  IsExfatBootSector(s, &exfat);
  return std::string("ntfs: ") + BootFaultText(ntfs) + ", fat: " + BootFaultText(fat) +
         ", exfat: " + BootFaultText(exfat);
}

// Only the name is compared; neither the signature nor the BPB is needed.
bool IsBitLockerBootSector(ByteView s) { return s.Equals(kOemName, "-FVE-FS-"); }

PartEntry ReadPartEntry(ByteView sector, int index) {
  // Entry 0 starts at 0x1BE and entry 3 at 0x1EE.
  const std::size_t at = mbr::kTable + static_cast<std::size_t>(index) * mbr::kEntryBytes;
  return {sector.U8(at + mbr::kBootFlag), sector.U8(at + mbr::kType), sector.U32(at + mbr::kStartLba),
          sector.U32(at + mbr::kSectorCount)};
}

bool IsValidPartEntry(const PartEntry& e) {
  // Types 0x01 to 0x1C pass, which takes in both extended types 0x05 and 0x0F, and 0xEE passes
  // too; the dynamic-disk type 0x42 and every other type fail.
  return e.type != 0 && e.start != 0 && e.size > kMinRegionSectors - 1 &&
         (e.type < 0x1D || e.type == mbr::kTypeGptProtective) && (e.bootFlag == 0 || e.bootFlag == mbr::kBootable);
}

bool IsProbedPartEntry(const PartEntry& e) {
  // Unlike IsValidPartEntry, any non-zero type and any non-zero size pass.
  return e.type != 0 && e.start != 0 && e.size != 0 && (e.bootFlag == 0 || e.bootFlag == mbr::kBootable);
}

bool IsGptHeader(ByteView sector) { return sector.Equals(gpt::kSignature, gpt::kSignatureText); }

}  // namespace solvane
