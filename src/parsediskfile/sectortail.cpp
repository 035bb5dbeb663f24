#include "parsediskfile/sectortail.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace solvane {

namespace {
constexpr std::size_t kWordsPerSector = 256;
constexpr u8 kFullTail = 255;
}  // namespace

void SectorTailMap::Free::operator()(u8* p) const { std::free(p); }

bool SectorTailMap::Reset(u64 startLba, u64 sectorCount) {
  Clear();
  if (sectorCount == 0 || sectorCount > SIZE_MAX) return false;
  // calloc: pages of a large map are zero until first written.
  u8* bytes = static_cast<u8*>(std::calloc(static_cast<std::size_t>(sectorCount), 1));
  if (bytes == nullptr) return false;
  bytes_.reset(bytes);
  startLba_ = startLba;
  sectorCount_ = sectorCount;
  return true;
}

void SectorTailMap::Clear() {
  bytes_.reset();
  startLba_ = 0;
  sectorCount_ = 0;
}

namespace {

bool ZeroLine(const u8* p) {
  u64 words[8];
  std::memcpy(words, p, 64);
  u64 any = 0;
  for (u64 w : words) any |= w;
  return any == 0;
}

}  // namespace

u8 SectorTailMap::TailValue(ByteView sector) {
  const std::size_t have = sector.size() < kSectorBytes ? sector.size() & ~std::size_t{1} : kSectorBytes;
  const u8* p = sector.data();
  std::size_t end = have;
  if (have == kSectorBytes && ZeroLine(p + kSectorBytes - 64)) {
    // Most sectors with data end in data. For the others, find the last
    // 64-byte line holding data walking forward, the order the memory is
    // fetched in.
    std::size_t lastLine = 0;  // end of the last line with data; 0: none
    for (std::size_t at = 0; at + 64 < kSectorBytes; at += 64) {
      if (!ZeroLine(p + at)) lastLine = at + 64;
    }
    end = lastLine;
  }
  while (end >= 8) {
    u64 word;
    std::memcpy(&word, p + end - 8, 8);
    if (word != 0) break;
    end -= 8;
  }
  while (end >= 2 && p[end - 1] == 0 && p[end - 2] == 0) end -= 2;
  const std::size_t words = end / 2;
  if (words == 0) return 0;
  return words >= kWordsPerSector ? kFullTail : static_cast<u8>(words);
}

}  // namespace solvane
