// The records of carving: the result codes every size rule answers, the
// working state of one size determination, the 22-byte hit kept for every
// recognised sector, and the naming-details block of documents and songs.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// Result codes of the size rules and of GetCarveData.
inline constexpr u32 kCarveNoRule = 0;    // the type has no size rule; the size stays 0
inline constexpr u32 kCarveCopied = 1;    // (GetCarveData) the requested bytes are at hand
inline constexpr u32 kCarveNeedMore = 3;  // more data is needed beyond the data at hand
inline constexpr u32 kCarveValid = 4;     // the size is set (the type may be refined)
inline constexpr u32 kCarveInvalid = 5;

inline constexpr u32 kBlockSectors = 16384;
inline constexpr u64 kBlockBytes = 8388608;
// The most one read of a size rule may ask for, counted from wherever the
// read begins (a file's first byte for the rules that read a file whole).
inline constexpr u64 kMaxCarveReadBytes = 50331648;  // 48 MiB
// The window holds seven blocks: the 48 MiB from a file's first byte, plus
// the part of the block before it when the file starts inside a block.
inline constexpr u32 kWindowBlocks = 7;
inline constexpr u64 kWindowBytes = kWindowBlocks * kBlockBytes;  // 56 MiB
// A rule may wait for data at most this many sectors ahead (64 GiB).
inline constexpr u64 kMaxCarveAheadSectors = 134217728;
// Sector numbers at or above this stand for data that exists only in memory;
// no file reaches them.
inline constexpr u64 kLbaLimit = u64{1} << 48;

inline constexpr std::size_t kWalkWords = 11;

// The working record of one size determination, zeroed before use.
struct CarveState {
  u32 type = 0;                        // type id; a rule may refine it
  u32 result = 0;                      // last result code
  u64 start = 0;                       // first sector of the file
  u64 size = 0;                        // file size in bytes, set by a rule
  u64 offset = 0;                      // byte offset inside the file of the next bytes a walk wants
  u32 length = 0;                      // bytes wanted there (growing-buffer rules: bytes from the file start)
  u64 needStart = 0;                   // with kCarveNeedMore: first sector still missing
  u64 needEnd = 0;                     //   and the sector after the last one missing
  std::array<u32, kWalkWords> walk{};  // per-rule state
  u32 details = 0;                     // DocDetails link (file types), or the structure's kept data

  u64 Walk64(std::size_t index) const {
    return index + 1 < kWalkWords ? (static_cast<u64>(walk[index + 1]) << 32) | walk[index] : 0;
  }
  void SetWalk64(std::size_t index, u64 value) {
    if (index + 1 >= kWalkWords) return;
    walk[index] = static_cast<u32>(value);
    walk[index + 1] = static_cast<u32>(value >> 32);
  }
};

// One recognised sector: 22 bytes, packed, in the hit lists and in saved
// scans.
struct SignatureHit {
  u8 type = 0;      // type id or structure kind
  u8 result = 0;    // kCarveNoRule, kCarveNeedMore, kCarveValid or kCarveInvalid
  u64 lba = 0;      // first sector of the file
  u64 size = 0;     // bytes; 0 when unknown
  u32 details = 0;  // link to a DocDetails block or the structure's kept data; 0 none

  bool operator==(const SignatureHit&) const = default;
};

// The packed layout of a SignatureHit.
inline constexpr std::size_t kSignatureHitBytes = 22;
inline constexpr std::size_t kHitTypeOffset = 0;      // u8
inline constexpr std::size_t kHitResultOffset = 1;    // u8
inline constexpr std::size_t kHitLbaOffset = 2;       // u64
inline constexpr std::size_t kHitSizeOffset = 10;     // u64
inline constexpr std::size_t kHitDetailsOffset = 18;  // u32

void PackSignatureHit(const SignatureHit& hit, std::span<u8, kSignatureHitBytes> out);
// Nothing when fewer than 22 bytes are given.
std::optional<SignatureHit> UnpackSignatureHit(ByteView bytes);

// The hit of a finished or first size determination.
inline SignatureHit HitOfState(const CarveState& state) {
  return SignatureHit{static_cast<u8>(state.type), static_cast<u8>(state.result), state.start, state.size,
                      state.details};
}

// The naming details of a carved document or song: 140 UTF-16 units in four
// zero-terminated slots, A (0..31), B (32..63), C (64..127), D (128..139).
struct DocDetails {
  static constexpr std::size_t kChars = 140;
  static constexpr std::size_t kSlotA = 0;
  static constexpr std::size_t kSlotB = 32;
  static constexpr std::size_t kSlotC = 64;
  static constexpr std::size_t kSlotD = 128;
  std::array<char16_t, kChars> chars{};

  std::u16string_view A() const { return Slot(kSlotA, kSlotB); }
  std::u16string_view B() const { return Slot(kSlotB, kSlotC); }
  std::u16string_view C() const { return Slot(kSlotC, kSlotD); }
  std::u16string_view D() const { return Slot(kSlotD, kChars); }

 private:
  std::u16string_view Slot(std::size_t from, std::size_t end) const;
};

// Builds a block from four texts (each trimmed of surrounding white space):
// nothing when all are empty; an empty A takes B; A and B keep 31
// characters, C 63, D its first 10 (the date of a date-time text).
std::optional<DocDetails> MakeDocDetails(std::u16string_view a, std::u16string_view b, std::u16string_view c,
                                         std::u16string_view d);

// The details blocks of one scan; a link is the block's index + 1 (0 means
// none).
class DocDetailsStore {
 public:
  u32 Add(const DocDetails& details);
  // Null for 0 or an unknown link.
  const DocDetails* Find(u32 link) const;
  void Clear() { blocks_.clear(); }
  std::size_t Count() const { return blocks_.size(); }

 private:
  std::vector<DocDetails> blocks_;
};

}  // namespace solvane
