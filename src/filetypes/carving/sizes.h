// File sizes of carved files: one rule per type (a footer search, a length
// field, or a walk over the file's chunks) run on the data at hand, which is
// either one scan block or the carving window. A rule that wants bytes beyond
// the data answers kCarveNeedMore with the sectors it wants in
// needStart..needEnd, and is run again when they have arrived.
#pragma once

#include <functional>
#include <span>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"

namespace solvane {

// What the layers above bring to the size rules.
struct CarveHooks {
  // An exFAT directory run has ended: its bytes from its first sector, and
  // that sector. Answers the link of the run's summary (the hit's details),
  // or 0.
  std::function<u32(ByteView run, u64 lba)> recordExfatRun;
  // Size rules of the camera-video pieces (types 200..208). Answers a result
  // code and fills the state as DetermineFileSize does; unset, such pieces
  // have no rule here.
  std::function<u32(CarveState& state, ByteView data, u64 dataFirstLba)> videoPieceRule;
};

// What the rules of one scan share: the details blocks they make, the hooks,
// and where the scanned data ends for good.
struct CarveContext {
  DocDetailsStore details;
  CarveHooks hooks;
  // No sector at or after this one will ever be read (the end of the scanned
  // range): a rule's read that runs past it gets the bytes up to it, and a
  // walk ends there instead of waiting for data that never comes.
  u64 dataEndLba = kLbaLimit;
};

// Copies the state's length bytes at its offset in the file (the file starts
// at state.start) out of data (whose first sector is dataFirstLba) into
// destination. Answers kCarveCopied; kCarveNeedMore with needStart/needEnd
// set when the bytes lie (partly) outside the data; kCarveInvalid without a
// destination, for a length of 0 or above 48 MiB or beyond destination, for
// bytes wholly before the data, or beginning more than 64 GiB after it.
u32 GetCarveData(CarveState& state, ByteView data, u64 dataFirstLba, std::span<u8> destination);

// The same test without the copy: on kCarveCopied, out views the bytes in
// data. Sets state.offset and state.length.
u32 CarveBytes(CarveState& state, ByteView data, u64 dataFirstLba, u64 offset, u64 length, ByteView& out);

// Runs the size rule of state.type over data (one block or the window;
// data.size() bytes from sector dataFirstLba). Answers kCarveNoRule,
// kCarveNeedMore, kCarveValid or kCarveInvalid and stores it in
// state.result; fills size and, where the rule does, type and details. A
// state that answered kCarveNeedMore is run again later with the same
// state.
u32 DetermineFileSize(CarveState& state, ByteView data, u64 dataFirstLba, CarveContext& context);

}  // namespace solvane
