// Compound documents from arbitrary bytes: size and kind, then the texts.
#include <cstddef>
#include <cstdint>

#include "filetypes/readers/ole2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const ByteView file(data, size);
  const SizeResult r = CompoundSizeAndKind(file);
  if (r.status == SizeStatus::kValid && r.size > size) __builtin_trap();
  CompoundDetails(r.status == SizeStatus::kValid ? r.type : ftype::kDoc, file);
  ExcelFirstText(file, 48);
  ReadSummaryProperties(file);
  return 0;
}
