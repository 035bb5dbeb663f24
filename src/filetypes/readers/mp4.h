// MP4, MOV, 3GP, M4A and M4V files (the ISO base media file format): atoms
// of a 32-bit big-endian size, a four-character type and their content.
// The size rule walks the top-level atoms; the movie-atom parser summarises
// a "moov" atom found on its own (creation time, duration and the offset of
// every video sample) for the reassembly of camera videos.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "filetypes/readers/readresult.h"

namespace solvane {

inline constexpr u64 kMaxMovieAtomBytes = 50331648;  // 48 MiB, the most a carved read brings
inline constexpr u32 kMaxVideoSamples = 4194304;     // samples summarised from one track

// True for the known atom types and for types of four ASCII letters or digits.
bool IsAcceptedAtomType(u32 type);

// The top-level walk, kept between calls so that a walk that asked for more
// data goes on where it stopped. Plain data.
struct Mp4WalkState {
  u64 offset = 0;  // file offset of the next atom
  u32 movieAtoms = 0;
  u32 dataAtoms = 0;
  u32 atoms = 0;  // atoms walked
};

// One step of the size rule over the bytes at hand (fileBytes.baseOffset()
// is the file offset of fileBytes[0]). The walk ends at an atom of size 0,
// a size below 8, a size that would wrap, an unknown type or a second "moov"
// or "mdat"; it is then valid (type 67, size = the end of the last atom)
// when one "moov" and one "mdat" were seen, else invalid. kNeedMore asks for
// the 16 bytes of the next atom header.
SizeResult Mp4SizeStep(Mp4WalkState& state, ByteView fileBytes);

// The summary of a movie atom.
struct MovieSummary {
  u32 atomBytes = 0;                // the size field of the movie atom
  u32 created = 0;                  // creation time, packed local date and time
  std::int64_t createdSeconds = 0;  // the same as seconds since 1970 (UTC); 1904-01-01 when the atom says 0
  u32 durationSeconds = 0;
  std::vector<u32> sampleOffsets;  // low 32 bits of the file offset of every sample of the first video track
  std::vector<u32> sampleSizes;    // the size of each of those samples
};

// Parses the movie atom at the start of atom (the view starts at its size
// field). Nothing unless a video track's sample offsets were computed, their
// count equals the number of sample sizes and there are at least 5.
std::optional<MovieSummary> ParseMovieAtom(ByteView atom);

// The size rule of a movie atom found on its own (the view starts at its
// size field): kNeedMore until the whole atom is at hand; then valid (type
// 201, size = the atom's size field) with *summary filled, or invalid. An
// atom below 8 bytes or above 48 MiB is invalid.
SizeResult MovieAtomSizeRule(ByteView atom, MovieSummary* summary);

// What the atom at byte p of a read block is, for the camera-video pass.
struct AtomPiece {
  u32 kind = 0;          // 0 nothing, 200 ftyp, 201 moov, 202 mdat
  u64 sector = 0;        // p / 512
  u32 sectorOffset = 0;  // p % 512
  u32 sizeField = 0;     // the 32-bit size field
  u64 dataBytes = 0;     // mdat: its size (the 64-bit size when the field is 1)
};
AtomPiece TestAtomAt(ByteView block, std::size_t p);

// A 1970-based time broken down in local time and packed (year - 1980 in
// bits 26..31, month 22..25, day 17..21, hour 12..16, minute 6..11, second
// 0..5), with years below 1980 as 1980 and out-of-range fields clamped.
u32 PackLocalTime(std::int64_t unixSeconds);

}  // namespace solvane
