// exFAT directory entries: entry sets (file, stream extension, file names),
// their parsing into found-file records, and the sector tests the deep scan
// uses to recognise exFAT directories.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "storage/fssectors.h"
#include "storage/partinfo.h"

namespace solvane {

namespace exfatdir {
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr u8 kEnd = 0x00;
inline constexpr u8 kBitmap = 0x81;
inline constexpr u8 kUpcase = 0x82;
inline constexpr u8 kLabel = 0x83;
inline constexpr u8 kFile = 0x85;
inline constexpr u8 kStream = 0xC0;
inline constexpr u8 kName = 0xC1;
inline constexpr u8 kInUse = 0x80;
// File entry
inline constexpr std::size_t kSecondaryCount = 1;  // u8
inline constexpr std::size_t kSetChecksum = 2;     // u16
inline constexpr std::size_t kAttributes = 4;      // u16, 0x10 directory
inline constexpr std::size_t kCreateTime = 8;      // u16
inline constexpr std::size_t kCreateDate = 10;     // u16
inline constexpr std::size_t kModifyTime = 12;     // u16
inline constexpr std::size_t kModifyDate = 14;     // u16
// Stream extension
inline constexpr std::size_t kStreamFlags = 1;    // u8: 1 allocation possible, 2 no FAT chain
inline constexpr std::size_t kValidLength = 8;    // u64
inline constexpr std::size_t kFirstCluster = 20;  // u32
inline constexpr std::size_t kDataLength = 24;    // u64
// File name
inline constexpr std::size_t kNameChars = 2;  // 15 UTF-16 units
inline constexpr u32 kNameCharsPerEntry = 15;
inline constexpr std::size_t kMaxNameChars = 259;
}  // namespace exfatdir

// The type byte with the in-use bit cleared, for comparing live and deleted.
inline u8 ExfatBaseType(u8 type) { return static_cast<u8>(type & 0x7F); }

// The checksum of an entry set over its (1 + secondary count) entries.
u16 ExfatSetChecksum(ByteView set);

// The root-sector test: bitmap and up-case entries at 0 and 1 (or 1 and 2
// after a valid label), then the directory-sector test from entry 3.
bool IsExfatRootSector(ByteView sector);

struct ExfatSubdir;

// Turns a directory's bytes into records under parentId (AddFileRecord's link
// flag), deleted sets included; with subdirs, the subfolders with data are
// appended there for the caller to list. With link (folders handed over by
// the deep scan) the first sector must look like an exFAT directory. Returns
// the number of records added.
u32 ParseExfatEntries(PartInfo& volume, ByteView bytes, u32 parentId, bool link,
                      std::vector<ExfatSubdir>* subdirs = nullptr);

}  // namespace solvane
