// On-disk layout of the NTFS structures the parser reads: the boot sector,
// FILE records and their attribute headers, attribute values, attribute-list
// entries and INDX index records. Offsets only; the decoders read them
// through ByteView.
#pragma once

#include "base/bytes.h"
#include "storage/bootlayout.h"

namespace solvane::ntfs {

// The boot sector's fields are in storage/bootlayout.h (ntfsboot).

// ---- FILE record -----------------------------------------------------------
// Records are 1024 bytes on most volumes; a volume may declare 2048 or 4096
// (4Kn disks, mkntfs -s 4096) in its boot sector.
inline constexpr u32 kRecordBytes = 1024;
inline constexpr u32 kRecordSectors = 2;
inline constexpr u32 kMaxRecordBytes = 4096;
inline constexpr std::size_t kRecUsaOffset = 4;      // u16: offset of the update-sequence array
inline constexpr std::size_t kRecUsaCount = 6;       // u16: 1 + sectors of the record
inline constexpr std::size_t kRecFirstAttr = 20;     // u16: offset of the first attribute
inline constexpr std::size_t kRecFlags = 22;         // u16: 0x01 in use, 0x02 directory
inline constexpr std::size_t kRecUsedBytes = 24;     // u32: bytes of the record in use
inline constexpr std::size_t kRecAllocated = 28;     // u32: bytes of the record
inline constexpr std::size_t kRecBaseRecord = 32;    // u32: low half of the base reference
inline constexpr std::size_t kRecNumber = 44;        // u32: this record's number (headers whose array starts at 48)
inline constexpr std::size_t kRecUpdateSeq = 48;     // where the array lies in such headers
inline constexpr std::size_t kRecOldUpdateSeq = 42;  // older headers: the array at 42, no record number
// NTFS 3.1 headers: the first attribute right after the array of a
// 1024-byte record (48 + 2 * 3 words, rounded up to 8).
inline constexpr u16 kRecFirstAttr31 = 56;
inline constexpr u16 kRecInUse = 0x0001;
inline constexpr u16 kRecDirectory = 0x0002;
inline constexpr u32 kMaxRecordNumber = 2'000'000;  // record numbers at or above are refused

// ---- Attribute header ------------------------------------------------------
inline constexpr std::size_t kAttrHeaderBytes = 16;  // the part every attribute has
inline constexpr std::size_t kAttrType = 0;          // u32
inline constexpr std::size_t kAttrLength = 4;        // u32
inline constexpr std::size_t kAttrNonResident = 8;   // u8
inline constexpr std::size_t kAttrNameLength = 9;    // u8: characters of the attribute's name
inline constexpr std::size_t kAttrFlags = 12;        // u16: 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
// resident
inline constexpr std::size_t kAttrValueLength = 16;  // u32
inline constexpr std::size_t kAttrValueOffset = 20;  // u16
inline constexpr std::size_t kResidentHeaderBytes = 24;
// non-resident
inline constexpr std::size_t kAttrFirstVcn = 16;         // u64
inline constexpr std::size_t kAttrRunListOffset = 32;    // u16
inline constexpr std::size_t kAttrAllocatedSize = 40;    // u64
inline constexpr std::size_t kAttrRealSize = 48;         // u64
inline constexpr std::size_t kNonResidentMinBytes = 56;  // through the real size

inline constexpr u16 kAttrCompressed = 0x0001;
inline constexpr u16 kAttrEncrypted = 0x4000;

inline constexpr u32 kTypeStandardInfo = 0x10;
inline constexpr u32 kTypeAttributeList = 0x20;
inline constexpr u32 kTypeFileName = 0x30;
inline constexpr u32 kTypeObjectId = 0x40;
inline constexpr u32 kTypeSecurityDescriptor = 0x50;
inline constexpr u32 kTypeVolumeName = 0x60;
inline constexpr u32 kTypeData = 0x80;
inline constexpr u32 kTypeIndexAllocation = 0xA0;
inline constexpr u32 kTypeEnd = 0xFFFFFFFF;

// ---- $STANDARD_INFORMATION value --------------------------------------------
inline constexpr std::size_t kSiCreateTime = 0;  // FILETIME
inline constexpr std::size_t kSiModifyTime = 8;  // FILETIME
inline constexpr std::size_t kSiTimesBytes = 16;
inline constexpr std::size_t kSiFileAttributes = 32;  // u32
inline constexpr u32 kFileAttrCompressed = 0x0800;
inline constexpr u32 kFileAttrEncrypted = 0x4000;

// ---- $FILE_NAME value ----------------------------------------------------------
inline constexpr std::size_t kFnParent = 0;       // u32: low half of the parent reference
inline constexpr std::size_t kFnNameLength = 64;  // u8: characters
inline constexpr std::size_t kFnNameSpace = 65;   // u8: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
inline constexpr std::size_t kFnName = 66;        // UTF-16
inline constexpr u8 kNameSpacePosix = 0;
inline constexpr u8 kNameSpaceWin32 = 1;
inline constexpr u8 kNameSpaceDos = 2;
inline constexpr u8 kNameSpaceWin32Dos = 3;

// ---- $ATTRIBUTE_LIST entry --------------------------------------------------
inline constexpr std::size_t kAleType = 0;        // u32
inline constexpr std::size_t kAleLength = 4;      // u16
inline constexpr std::size_t kAleNameLength = 6;  // u8
inline constexpr std::size_t kAleFirstVcn = 8;    // u64
inline constexpr std::size_t kAleSegment = 16;    // u32: low half of the segment reference
inline constexpr std::size_t kAleMinBytes = 26;

// ---- INDX record --------------------------------------------------------------
inline constexpr u32 kIndxBytes = 4096;
inline constexpr std::size_t kIndxUsaOffset = 4;     // u16: offset of the update-sequence array
inline constexpr std::size_t kIndxUsaCount = 6;      // u16: 1 + sectors of the record
inline constexpr std::size_t kIndxEntriesBase = 24;  // the first-entry offset counts from here
inline constexpr std::size_t kIndxUpdateSeq = 40;    // where a 4096-byte record's array usually lies
inline constexpr u16 kIndxUsaWords = kIndxBytes / kSectorBytes + 1;
// index entry (an $I30 entry holding a copy of the $FILE_NAME value at 16)
inline constexpr std::size_t kIeRecord = 0;           // u32
inline constexpr std::size_t kIeLength = 8;           // u16
inline constexpr std::size_t kIeFlags = 12;           // u16: 1 sub-node, 2 last entry
inline constexpr std::size_t kIeParent = 16;          // u32
inline constexpr std::size_t kIeCreateTime = 24;      // FILETIME
inline constexpr std::size_t kIeModifyTime = 32;      // FILETIME
inline constexpr std::size_t kIeAllocSize = 56;       // u64
inline constexpr std::size_t kIeRealSize = 64;        // u64
inline constexpr std::size_t kIeFileAttributes = 72;  // u32
inline constexpr std::size_t kIeNameLength = 80;      // u8
inline constexpr std::size_t kIeNameSpace = 81;       // u8
inline constexpr std::size_t kIeName = 82;            // UTF-16
inline constexpr u32 kIeDirectoryAttr = 0x10000000;

}  // namespace solvane::ntfs
