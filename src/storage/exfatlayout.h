// On-disk layout of exFAT directory entries: the 32-byte entries of a
// directory, their types, and the fields of the file, stream-extension,
// file-name, label and bitmap entries. Offsets only; the boot sector is in
// storage/bootlayout.h (exfatboot). The storage layer keeps them because the
// exFAT directory-sector test (fssectors.h), which the signature recognition
// and the parsers share, reads them.
#pragma once

#include "base/bytes.h"

namespace solvane::exfatdir {

inline constexpr std::size_t kEntryBytes = 32;
inline constexpr u32 kEntriesPerSector = kSectorBytes / kEntryBytes;

// ---- Entry types (byte 0) ------------------------------------------------------
// Bit 7 marks an entry in use; a deleted entry keeps the type with it clear.
inline constexpr u8 kInUse = 0x80;
inline constexpr u8 kEnd = 0x00;  // no entries follow
inline constexpr u8 kBitmap = 0x81;
inline constexpr u8 kUpcase = 0x82;
inline constexpr u8 kLabel = 0x83;
inline constexpr u8 kFile = 0x85;
inline constexpr u8 kGuid = 0xA0;           // volume GUID
inline constexpr u8 kPadding = 0xA1;        // TexFAT padding
inline constexpr u8 kAccessControl = 0xA2;  // access control table
inline constexpr u8 kStream = 0xC0;
inline constexpr u8 kName = 0xC1;
inline constexpr u8 kVendorExtension = 0xE0;
inline constexpr u8 kVendorAllocation = 0xE1;
inline constexpr u8 kLabelDeleted = kLabel & ~kInUse;    // 0x03
inline constexpr u8 kFileDeleted = kFile & ~kInUse;      // 0x05
inline constexpr u8 kStreamDeleted = kStream & ~kInUse;  // 0x40
inline constexpr u8 kNameDeleted = kName & ~kInUse;      // 0x41

// ---- File entry ------------------------------------------------------------------
inline constexpr std::size_t kSecondaryCount = 1;  // u8: entries of the set after this one
inline constexpr std::size_t kSetChecksum = 2;     // u16
inline constexpr std::size_t kAttributes = 4;      // u16
inline constexpr std::size_t kCreateTime = 8;      // u16
inline constexpr std::size_t kCreateDate = 10;     // u16
inline constexpr std::size_t kModifyTime = 12;     // u16
inline constexpr std::size_t kModifyDate = 14;     // u16
inline constexpr u16 kAttrDirectory = 0x10;

// ---- Stream extension --------------------------------------------------------------
inline constexpr std::size_t kStreamFlags = 1;    // u8: 1 allocation possible, 2 no FAT chain
inline constexpr std::size_t kValidLength = 8;    // u64
inline constexpr std::size_t kFirstCluster = 20;  // u32 (bitmap and up-case entries too)
inline constexpr std::size_t kDataLength = 24;    // u64 (bitmap and up-case entries too)
inline constexpr u8 kNoFatChainFlags = 3;         // allocation possible, no FAT chain

// ---- File name -------------------------------------------------------------------
inline constexpr std::size_t kNameChars = 2;  // 15 UTF-16 units
inline constexpr u32 kNameCharsPerEntry = 15;
// The format's longest name (its length is a byte): 255 units in 17 entries.
inline constexpr std::size_t kMaxNameChars = 255;
// The walks join name entries while the name stays below this: a damaged set
// with more name entries than its length allows still yields its first 259
// units, and every name the format allows fits.
inline constexpr std::size_t kNameCapChars = 260;

// ---- Volume label ------------------------------------------------------------------
inline constexpr std::size_t kLabelLength = 1;  // u8: characters
inline constexpr std::size_t kLabelText = 2;    // UTF-16
inline constexpr u32 kLabelCharsLimit = 16;     // lengths from here on are no label (the format allows 11)

}  // namespace solvane::exfatdir
