// Recognition and every size rule over arbitrary bytes: the input is laid
// into a block at a chosen sector, recognised there, sized over the block
// under every type with a rule (with the scanned range ending inside the
// block or not), and resumed from the window of the block that follows; the
// marked ends of PDF and text files are searched in it too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filetypes/carving/recognize.h"
#include "filetypes/carving/session.h"
#include "filetypes/carving/sizes.h"
#include "filetypes/carving/tailends.h"

namespace {

constexpr std::size_t kFuzzBlockBytes = 1 << 20;  // a short block keeps runs fast

constexpr solvane::u32 kRuleTypes[] = {36,  37,  46, 48, 51,  54,  61,  62, 64, 66, 67, 75, 82, 86,
                                       108, 147, 39, 41, 146, 228, 231, 44, 45, 47, 55, 57, 60, 84};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  if (size < 2) return 0;
  // The first two bytes choose where the input starts inside the block.
  const std::size_t sector = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (kFuzzBlockBytes / kSectorBytes);
  const u8 selector = data[1];
  data += 2;
  size -= 2;
  std::vector<u8> block(kFuzzBlockBytes, 0);
  const std::size_t at = sector * kSectorBytes;
  std::memcpy(block.data() + at, data, std::min(size, kFuzzBlockBytes - at));
  const ByteView view(block.data(), block.size());
  const u64 blockLba = 1000;

  SignatureMemory memory;
  u32 type = 0;
  const bool fast = RecognizeSignature(view.Sub(at, kSectorBytes), type, blockLba + sector, memory);
  SignatureMemory memory2;
  u32 type2 = 0;
  const bool slow = RecognizeSignatureInOrder(view.Sub(at, kSectorBytes), type2, blockLba + sector, memory2);
  if (fast != slow || type != type2) __builtin_trap();

  CarveContext context;
  context.hooks.recordExfatRun = [](ByteView run, u64) { return static_cast<u32>(run.size() != 0); };
  // An odd first byte ends the scanned range a few sectors after the input.
  if ((selector & 1) != 0) context.dataEndLba = blockLba + sector + selector / 2;
  for (u32 rule : kRuleTypes) {
    CarveState state;
    state.type = rule;
    state.start = blockLba + sector;
    const u32 result = DetermineFileSize(state, view, blockLba, context);
    if (result == kCarveNeedMore) {
      // Resume once over a window made of this block and the next (zeros).
      std::vector<u8> window(2 * kFuzzBlockBytes, 0);
      std::memcpy(window.data(), block.data(), block.size());
      DetermineFileSize(state, ByteView(window.data(), window.size()), blockLba, context);
    }
  }
  for (u32 marked : {40u, 79u}) {
    MarkedEnd(marked, size + 700, [&](u64 offset, std::span<u8> into) -> std::size_t {
      if (offset >= size) return 0;
      const std::size_t n = std::min<std::size_t>(into.size(), size - offset);
      std::memcpy(into.data(), data + offset, n);
      return n;
    });
  }
  return 0;
}
