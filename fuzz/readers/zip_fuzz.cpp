// ZIP and RAR archives from arbitrary bytes: the size walk whole and in two
// windows (which must agree), the member texts and the listings.
#include <cstddef>
#include <cstdint>

#include "filetypes/readers/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const ByteView file(data, size);
  ZipWalkState whole;
  const SizeResult r = ZipSizeStep(whole, file);

  // The same walk over two windows that meet at a point the input chooses:
  // a resumed walk must end where the whole one does.
  const std::size_t split = size == 0 ? 0 : data[0] * size / 256;
  ZipWalkState parts;
  SizeResult resumed = ZipSizeStep(parts, file.Sub(0, split));
  if (resumed.status == SizeStatus::kNeedMore && resumed.needOffset <= size) {
    const std::size_t from = static_cast<std::size_t>(resumed.needOffset);
    resumed = ZipSizeStep(parts, ByteView(data + from, size - from, from));
  }
  if (r.status == SizeStatus::kValid && resumed.status == SizeStatus::kValid &&
      (r.size != resumed.size || r.type != resumed.type)) {
    __builtin_trap();
  }

  ZipArchiveComplete(file);
  OoxmlDetails(ftype::kDocx, file);
  OoxmlFirstText(ftype::kPptx, file);
  if (ZipMemberListing(file, "L").size() > 16384) __builtin_trap();
  if (RarMemberListing(file, "L").size() > 16384) __builtin_trap();
  return 0;
}
