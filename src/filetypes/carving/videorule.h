// The size rule of a movie atom found on its own by the camera-video pass:
// the atom is read whole (through the carving reads, so an atom that runs
// past the data at hand asks for the sectors it still needs) and parsed.
#pragma once

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/readers/mp4.h"

namespace solvane {

// The walk word that holds the atom's byte offset inside state.start.
inline constexpr std::size_t kMovieAtomOffsetWord = 0;

// state: type 201, start = the atom's first sector, walk[kMovieAtomOffsetWord]
// = its offset inside that sector. Answers kCarveValid (size = the atom's
// size field, *summary filled), kCarveInvalid, or kCarveNeedMore with the
// sectors still missing in needStart..needEnd.
u32 MoviePieceRule(CarveState& state, ByteView data, u64 dataFirstLba, MovieSummary* summary);

}  // namespace solvane
