// A rescue map (GNU ddrescue mapfile) given with --map: parsed, turned into
// unreadable ranges, and written back, which must parse to the same areas.
#include <cstdlib>
#include <string_view>

#include "storage/rescuemap.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<solvane::RescueArea> areas;
  std::string error;
  if (!solvane::ParseRescueMap(std::string_view(reinterpret_cast<const char*>(data), size), areas, error)) return 0;
  const auto ranges = solvane::UnrescuedByteRanges(areas);
  for (const auto& [first, last] : ranges) {
    if (last < first) std::abort();
  }
  std::vector<solvane::RescueArea> again;
  if (!solvane::ParseRescueMap(solvane::FormatRescueMap(areas, {}), again, error) || again != areas) std::abort();
  return 0;
}
