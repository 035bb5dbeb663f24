#include "filetypes/carving/structuretests.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace solvane {

namespace {

constexpr u32 kFat32EntryMask = 0x0FFFFFFF;
constexpr u32 kFat32LastCluster = 0x0FFFFFEF;
constexpr std::size_t kTrackFirstBytes = 8192;
constexpr std::size_t kCopyCompareBytes = 8188;

// The cluster numbers a table walk has met, one bit per possible number
// (2..0x0FFFFFEF), in 4 KiB pages made when first touched: a table of
// millions of entries costs at most 32 MiB, never a node per entry.
class ClusterBitset {
 public:
  ClusterBitset() : pages_(kPages) {}
  // Marks value; false when it was marked already.
  bool Insert(u32 value) {
    std::unique_ptr<u64[]>& page = pages_[value >> kPageShift];
    if (!page) page = std::make_unique<u64[]>(kPageWords);  // zeroed
    const u32 bit = value & kPageMask;
    u64& word = page[bit >> 6];
    const u64 mask = u64{1} << (bit & 63);
    if ((word & mask) != 0) return false;
    word |= mask;
    return true;
  }

 private:
  static constexpr u32 kPageShift = 15;  // 32768 bits per page
  static constexpr u32 kPageMask = (1u << kPageShift) - 1;
  static constexpr std::size_t kPageWords = (std::size_t{1} << kPageShift) / 64;
  static constexpr std::size_t kPages = (std::size_t{kFat32EntryMask} + 1) >> kPageShift;
  std::vector<std::unique_ptr<u64[]>> pages_;
};

}  // namespace

Fat32TableTrack TrackFat32Table(ByteView table) {
  using Status = Fat32TableTrack::Status;
  if (!PassesFat32SanityTest(table)) return {Status::kInvalid, 0};
  if (table.size() < kTrackFirstBytes) return {Status::kNeedMore, 0};
  ClusterBitset jumps;
  u32 previous = table.U32(4);
  const std::size_t entries = table.size() / 4;
  for (std::size_t i = 2; i < entries; ++i) {
    const std::size_t at = i * 4;
    if (at >= kTrackFirstBytes && at % kSectorBytes == 0) {
      if (!table.Has(at, kTrackFirstBytes)) return {Status::kNeedMore, 0};
      if (PassesFat32SanityTest(table.Sub(at, kSectorBytes)) &&
          std::memcmp(table.data() + at, table.data(), kCopyCompareBytes) == 0) {
        return {Status::kValid, at};
      }
    }
    const u32 v = table.U32(at);
    if (v == 1 || v > kFat32EntryMask) return {Status::kInvalid, 0};
    if (v >= 2 && v <= kFat32LastCluster && v != i + 1 && v != previous + 1) {
      if (!jumps.Insert(v)) return {Status::kInvalid, 0};
    }
    previous = v;
  }
  return {Status::kNeedMore, 0};
}

}  // namespace solvane
