// The stored form of the packed configuration archive "Recovery.dat", shared
// by the reader and the packer: a ZIP archive whose 16-bit little-endian
// units are each combined by exclusive or with one fixed value. The file as
// stored is also checked against its expected length and MD5 digest, which
// the packer writes out when it builds the archive.
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.h"

namespace solvane {

// Largest "Recovery.dat" read at all.
inline constexpr u64 kMaxArchiveBytes = 128ull * 1024 * 1024;
// Largest entry extracted from it. Skin images and texts are far smaller;
// the cap keeps a lying or hostile entry from costing much memory.
inline constexpr u64 kMaxArchiveEntryBytes = 32ull * 1024 * 1024;

inline constexpr u16 kArchiveScrambleValue = 0xA55C;

// Scrambles or unscrambles in place (the operation is its own inverse). A
// trailing odd byte is left as it is.
inline void ScrambleArchive(std::span<u8> bytes) {
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<u8>(bytes[2 * i] ^ (kArchiveScrambleValue & 0xFF));
    bytes[2 * i + 1] = static_cast<u8>(bytes[2 * i + 1] ^ (kArchiveScrambleValue >> 8));
  }
}

}  // namespace solvane
