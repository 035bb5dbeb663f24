// TIFF directory walks from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "filetypes/readers/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const ByteView file(data, size);
  const TiffWalk walk = WalkTiff(file);
  // Each text the walk keeps (make, model, date) must stay within 64 characters, whatever the
  // bytes claim.
  if (walk.make.size() > 64 || walk.model.size() > 64 || walk.dateTime.size() > 64) __builtin_trap();
  // The size rule's result goes unchecked; only a crash or sanitizer fault counts here.
  TiffSizeRule(file);
  return 0;
}
