// Index records: the directory pass, the live entries and the slack search.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parsefilesystem/parsentfs/ntfsindex.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  IsIndxRecordSector(input);
  std::vector<FoundFileInfo> candidates;
  ParseIndxRecordInto(input, candidates);
  for (const FoundFileInfo& c : candidates) {
    if (!c.name || c.name.view().size() > 255) __builtin_trap();
  }
  return 0;
}
