// MP4 atoms from arbitrary bytes: the top-level walk, the movie-atom summary
// and the camera-video atom test.
#include <cstddef>
#include <cstdint>

#include "filetypes/readers/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const ByteView file(data, size);
  Mp4WalkState state;
  Mp4SizeStep(state, file);
  MovieSummary summary;
  const SizeResult movie = MovieAtomSizeRule(file, &summary);
  if (movie.status == SizeStatus::kValid && summary.sampleOffsets.size() > kMaxVideoSamples) __builtin_trap();
  for (std::size_t p = 0; p < size && p < 64; ++p) TestAtomAt(file, p);
  return 0;
}
