// Bounds-checked little-endian reads over bytes that came from a disk, an
// image or a file. Every read past the end yields 0 (or an empty view) instead
// of touching memory that is not there; callers that must tell "0" from
// "missing" ask Has() first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace solvane {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr u32 kSectorBytes = 512;

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const u8* data, std::size_t size, u64 baseOffset = 0)
      : data_(data), size_(data ? size : 0), baseOffset_(baseOffset) {}
  constexpr ByteView(std::span<const u8> bytes, u64 baseOffset = 0)
      : data_(bytes.data()), size_(bytes.size()), baseOffset_(baseOffset) {}

  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const u8* data() const { return data_; }
  // Byte offset of the first byte on its device (or in its file), for reports.
  constexpr u64 baseOffset() const { return baseOffset_; }

  constexpr bool Has(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  constexpr u8 U8(std::size_t offset) const { return offset < size_ ? data_[offset] : 0; }
  constexpr u16 U16(std::size_t offset) const {
    if (!Has(offset, 2)) return 0;
    return static_cast<u16>(data_[offset] | (data_[offset + 1] << 8));
  }
  constexpr u32 U32(std::size_t offset) const {
    if (!Has(offset, 4)) return 0;
    return static_cast<u32>(data_[offset]) | (static_cast<u32>(data_[offset + 1]) << 8) |
           (static_cast<u32>(data_[offset + 2]) << 16) | (static_cast<u32>(data_[offset + 3]) << 24);
  }
  constexpr u64 U48(std::size_t offset) const {
    if (!Has(offset, 6)) return 0;
    return static_cast<u64>(U32(offset)) | (static_cast<u64>(U16(offset + 4)) << 32);
  }
  constexpr u64 U64(std::size_t offset) const {
    if (!Has(offset, 8)) return 0;
    return static_cast<u64>(U32(offset)) | (static_cast<u64>(U32(offset + 4)) << 32);
  }
  // Big-endian forms, for the file formats that use them.
  constexpr u16 BE16(std::size_t offset) const {
    if (!Has(offset, 2)) return 0;
    return static_cast<u16>((data_[offset] << 8) | data_[offset + 1]);
  }
  constexpr u32 BE32(std::size_t offset) const {
    if (!Has(offset, 4)) return 0;
    return (static_cast<u32>(data_[offset]) << 24) | (static_cast<u32>(data_[offset + 1]) << 16) |
           (static_cast<u32>(data_[offset + 2]) << 8) | static_cast<u32>(data_[offset + 3]);
  }
  constexpr u64 BE64(std::size_t offset) const {
    if (!Has(offset, 8)) return 0;
    return (static_cast<u64>(BE32(offset)) << 32) | BE32(offset + 4);
  }

  // The bytes [offset, offset + length), cut at the end of the view.
  constexpr ByteView Sub(std::size_t offset, std::size_t length = SIZE_MAX) const {
    if (offset >= size_) return ByteView(nullptr, 0, baseOffset_ + size_);
    std::size_t n = size_ - offset;
    if (length < n) n = length;
    return ByteView(data_ + offset, n, baseOffset_ + offset);
  }

  // True when the bytes at offset equal text (no terminator compared).
  bool Equals(std::size_t offset, std::string_view text) const {
    return Has(offset, text.size()) && std::memcmp(data_ + offset, text.data(), text.size()) == 0;
  }

  std::span<const u8> span() const { return {data_, size_}; }

 private:
  const u8* data_ = nullptr;
  std::size_t size_ = 0;
  u64 baseOffset_ = 0;
};

// Little-endian stores into a caller's buffer, for the few records the
// program writes itself (reports, saved scans, test fixtures).
inline void PutU16(std::span<u8> out, std::size_t offset, u16 value) {
  if (offset + 2 > out.size()) return;
  out[offset] = static_cast<u8>(value);
  out[offset + 1] = static_cast<u8>(value >> 8);
}
inline void PutU32(std::span<u8> out, std::size_t offset, u32 value) {
  if (offset + 4 > out.size()) return;
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<u8>(value >> (8 * i));
}
inline void PutU64(std::span<u8> out, std::size_t offset, u64 value) {
  if (offset + 8 > out.size()) return;
  for (int i = 0; i < 8; ++i) out[offset + i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace solvane
