// Run lists: decoding and placing on volumes of several cluster sizes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_volume.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const u8 spc = static_cast<u8>(1u << (data[0] % 8));
  const PartInfo volume = fuzzntfs::Volume(spc, (u64{data[1]} + 1) << 16);
  const ByteView runs(data + 2, size - 2);
  DecodeRunList(runs);
  std::vector<ReadSegment> segs;
  RunsToFrags(volume, runs, segs);
  for (const ReadSegment& s : segs) {
    if (s.startLba < kUnknownSize && (s.startLba < volume.StartLba || s.startLba + s.sectorCount > volume.EndLba())) {
      __builtin_trap();  // a placed run must lie inside the volume
    }
  }
  return 0;
}
