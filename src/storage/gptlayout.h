// On-disk layout of a GUID partition table: the header at LBA 1 and the
// entries of its array. Offsets only; readers go through ByteView.
#pragma once

#include "base/bytes.h"

namespace solvane::gpt {

// ---- Header ------------------------------------------------------------------
inline constexpr u64 kHeaderLba = 1;
inline constexpr std::size_t kSignature = 0;  // 0x00: 8 bytes "EFI PART"
inline constexpr char kSignatureText[] = "EFI PART";
inline constexpr std::size_t kArrayLba = 72;    // 0x48: u64
inline constexpr std::size_t kEntryCount = 80;  // 0x50: u32
inline constexpr std::size_t kEntryBytes = 84;  // 0x54: u32

// ---- Entry array ---------------------------------------------------------------
// What a header that cannot be trusted is replaced with: 128 entries of 128
// bytes from LBA 2. A header's own values count within the bounds below.
inline constexpr u64 kDefaultArrayLba = 2;
inline constexpr u32 kDefaultEntryBytes = 128;
inline constexpr u32 kDefaultEntryCount = 128;
inline constexpr u32 kMaxEntryBytes = 4096;
inline constexpr u64 kMaxArrayBytes = 1u << 20;

// entry
inline constexpr std::size_t kEntryTypeGuid = 0;   // 0x00: 16 bytes, zero for an unused entry
inline constexpr std::size_t kEntryFirstLba = 32;  // 0x20: u64
inline constexpr std::size_t kEntryLastLba = 40;   // 0x28: u64, inclusive

}  // namespace solvane::gpt
