// Runs a carving session over an image the way the scan worker does: block
// by block, each hit stored by its sector, finished waiting states written
// back into their hits.
#pragma once

#include <map>
#include <vector>

#include "filetypes/carving/session.h"

namespace solvane::testing {

struct CarveRun {
  std::map<u64, SignatureHit> hits;  // by start sector
  u32 fileHits = 0;
  u32 finished = 0;
};

// image is cut into 8 MiB blocks (the last one padded with zeros), numbered
// from firstLba.
inline CarveRun CarveImage(CarveSession& session, const std::vector<u8>& image, u64 firstLba = 0) {
  CarveRun run;
  std::vector<u8> block(kBlockBytes);
  for (std::size_t at = 0; at < image.size(); at += kBlockBytes) {
    const std::size_t n = std::min<std::size_t>(kBlockBytes, image.size() - at);
    std::fill(block.begin(), block.end(), 0);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
    const u64 lba = firstLba + at / kSectorBytes;
    const ByteView view(block.data(), block.size());
    std::vector<SignatureHit> hits;
    run.fileHits += session.CarveBlock(view, lba, hits);
    for (const SignatureHit& hit : hits) run.hits[hit.lba] = hit;
    session.NewBlock(view, lba, [&](const CarveState& done) {
      ++run.finished;
      run.hits[done.start] = HitOfState(done);
    });
  }
  return run;
}

}  // namespace solvane::testing
