// The carving of one scan: recognition and sizing of every sector of each
// block, the states that wait for later blocks, the 56 MiB window that
// finishes them without re-reading the device, and the memories that live
// for the scan.
//
// The scan's block-handling thread drives it, without locks:
//
//   CarveSession carving(hooks);          // once; Reset() before each scan
//   for each block that read (16384 sectors from blockLba):
//     for each sector i:                  // interleaved with the structure tests
//       SignatureHit hit;
//       if (carving.CarveSector(block, blockLba, i, hit)) append hit;
//     carving.NewBlock(block, blockLba, onFinished);
//   carving.FinishPending(onFinished);    // what still waits, with the data at hand
//   at the end, for each hit: carving.HitToFoundFile(carvedVolume, hit);
//
// onFinished receives every waiting state that reached its final result
// during NewBlock: the classifier updates the stored hit of its start sector
// (or inserts one for a structure kind), lists a valid file at once, and
// hands camera-video pieces to their collector.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/carving/foundfile.h"
#include "filetypes/carving/recognize.h"
#include "filetypes/carving/sizes.h"
#include "platform/mirrorring.h"
#include "storage/partinfo.h"

namespace solvane {

// States waiting for data, sorted by need start.
class PendingCarveList {
 public:
  // Adds a copy of a state that answered kCarveNeedMore. Refused (false)
  // when its need range is malformed (end before start) or spans more than
  // 64 GiB.
  bool Park(const CarveState& state);
  const std::vector<CarveState>& States() const { return states_; }
  std::vector<CarveState>& MutableStates() { return states_; }
  std::size_t Size() const { return states_.size(); }
  bool Empty() const { return states_.empty(); }
  void Clear() { states_.clear(); }
  // Sorts again after states were changed in place.
  void Sort();

 private:
  std::vector<CarveState> states_;
};

// Up to seven consecutive blocks, oldest first, read as one run of bytes: a
// file's first 48 MiB fit wherever in its block it starts. Blocks that lie
// back to back in memory that stays put (a mapped image) are viewed where
// they are, not copied: the window then holds a keep for each. Other blocks
// are copied into one 56 MiB buffer, a ring mapped twice back to back where
// the system allows it, so letting the oldest block go moves an offset, not
// 48 MiB of data.
class CarveWindow {
 public:
  CarveWindow();
  ~CarveWindow();
  CarveWindow(const CarveWindow&) = delete;
  CarveWindow& operator=(const CarveWindow&) = delete;

  // Allocates the buffer (tracked) if it is not yet there.
  void Allocate();
  // Empties the window (the buffer stays; views are let go).
  void Clear() {
    blocks_ = 0;
    head_ = 0;
    viewStart_ = nullptr;
    keeps_.clear();
  }

  // Takes a block of up to 8 MiB (a shorter one is padded with zeros).
  // Blocks that end before keepFromLba are let go first (nothing waiting can
  // want them). Then the block is appended when it is the next one, the
  // oldest block is dropped for a seventh, and any other block restarts the
  // window with itself alone. keep: a whole block that stays readable and
  // unchanged while keep is held; it is viewed when it directly follows the
  // blocks viewed so far.
  void Take(ByteView block, u64 lba, u64 keepFromLba = 0, std::shared_ptr<const void> keep = nullptr);

  ByteView Data() const;
  u64 FirstLba() const { return firstLba_; }
  u32 Blocks() const { return blocks_; }
  // Whether the window views its blocks where they lie.
  bool Viewing() const { return viewStart_ != nullptr; }
  // Whether the sectors [needStart, needEnd) are all in the window.
  bool Holds(u64 needStart, u64 needEnd) const;

 private:
  void DropOldest(u32 count);
  struct Free {
    void operator()(u8* p) const;
  };
  // The slot where block k of the window lies.
  u8* SlotData(u32 k) const;
  // Copies the viewed blocks into the buffer and stops viewing.
  void CopyViews();
  std::unique_ptr<platform::MirrorRing> ring_;
  std::unique_ptr<u8, Free> buffer_;  // without a ring
  u32 head_ = 0;                      // ring slot of the oldest block
  u64 firstLba_ = 0;
  u32 blocks_ = 0;
  const u8* viewStart_ = nullptr;                  // the oldest viewed block
  std::deque<std::shared_ptr<const void>> keeps_;  // one per viewed block
};

using CarveFinishedSink = std::function<void(const CarveState& finished)>;

class CarveSession {
 public:
  explicit CarveSession(CarveHooks hooks = {});

  // A new scan: no waiting states, an empty window, no details, and the
  // last-exFAT-directory and last-MOV memories cleared.
  void Reset();
  // Allocates the window now rather than when it is first needed.
  void PrepareWindow() { window_.Allocate(); }
  // The scanned range ends before endLba: no rule waits for data from there
  // on. Reset() forgets it.
  void SetDataEnd(u64 endLba) { context_.dataEndLba = endLba; }

  // Sector sectorIndex of block (whose first sector is blockLba): recognition
  // and, for a recognised sector, its size rule over the block; a state
  // that needs more data is parked. True when a hit results (a valid result,
  // or any result of a file type below 177); hit is then filled.
  bool CarveSector(ByteView block, u64 blockLba, u32 sectorIndex, SignatureHit& hit);

  // Every sector of block in order; appends the hits and answers how many of
  // them are file types (below 177, the scan's "files found" counter).
  u32 CarveBlock(ByteView block, u64 blockLba, std::vector<SignatureHit>& hits);

  // After the block's classification: drops waiting states whose data has
  // passed, moves the window on, and runs again every waiting state whose
  // data is now all in the window; those that reach a final result (no rule,
  // valid or invalid) leave the list and go to finished. keep: the block
  // stays readable and unchanged while it is held (see CarveWindow::Take).
  void NewBlock(ByteView block, u64 blockLba, const CarveFinishedSink& finished,
                std::shared_ptr<const void> keep = nullptr);

  // When the scan has ended: every state still waiting is run once more over
  // the data at hand (the window), as if the data ended where the window
  // does, and goes to finished with its final result (valid, no rule or
  // invalid). The list and the window are empty afterwards.
  void FinishPending(const CarveFinishedSink& finished);

  // The found file of a stored hit (see AddCarvedFile); the volume is the
  // carved-files volume (kind 14).
  u32 HitToFoundFile(PartInfo& carvedVolume, const SignatureHit& hit);

  CarveContext& Context() { return context_; }
  const DocDetailsStore& Details() const { return context_.details; }
  PendingCarveList& Pending() { return pending_; }
  const CarveWindow& Window() const { return window_; }
  SignatureMemory& Memory() { return memory_; }
  CarvedFileMemory& FileMemory() { return fileMemory_; }

 private:
  CarveContext context_;
  PendingCarveList pending_;
  CarveWindow window_;
  SignatureMemory memory_;
  CarvedFileMemory fileMemory_;
};

}  // namespace solvane
