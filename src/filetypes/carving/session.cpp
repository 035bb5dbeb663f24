/*
 * Drives carving across a scan. CarveBlock recognises every sector of a block, sizes each hit with
 * DetermineFileSize and parks the states that need data beyond the block. NewBlock feeds each
 * later block into CarveWindow, a run of consecutive blocks kept from the earliest needStart on,
 * and retries every parked state whose need range the window now holds; finished states go to the
 * sink. FinishPending settles whatever is still parked, and Reset clears the list, the window, the
 * details and both memories. The window keeps contiguous blocks as views into the caller's memory,
 * and otherwise copies them into a mirrored ring or a plain buffer.
 */
#include "filetypes/carving/session.h"

#include <algorithm>
#include <cstring>

#include "base/trackedalloc.h"
#include "filetypes/filetypes.h"

namespace solvane {

namespace {
constexpr u16 kWindowAllocSite = 4201;

bool NeedRangeSane(const CarveState& state) {
  // A need range must not run backward and may span at most kMaxCarveAheadSectors.
  return state.needEnd >= state.needStart && state.needEnd - state.needStart <= kMaxCarveAheadSectors;
}

bool ByNeedStart(const CarveState& a, const CarveState& b) { return a.needStart < b.needStart; }
}  // namespace

// ---- PendingCarveList

bool PendingCarveList::Park(const CarveState& state) {
  if (!NeedRangeSane(state)) return false;
  // upper_bound puts a state after any others with the same needStart, so the list stays sorted
  // and equal starts keep their arrival order.
  const auto at = std::upper_bound(states_.begin(), states_.end(), state, ByNeedStart);
  states_.insert(at, state);
  return true;
}

// A stable sort, because DetermineFileSize may move needStart, while equal starts keep their
// order.
void PendingCarveList::Sort() { std::stable_sort(states_.begin(), states_.end(), ByNeedStart); }

// ---- CarveWindow

void CarveWindow::Free::operator()(u8* p) const { TrackedFree(p, kWindowAllocSite); }

CarveWindow::CarveWindow() = default;
CarveWindow::~CarveWindow() = default;

void CarveWindow::Allocate() {
  // Storage is made once; later calls keep whatever already exists.
  if (ring_ || buffer_) return;
  ring_ = platform::MirrorRing::Create(kWindowBytes);
  // Without a ring, the plain buffer is used, and DropOldest keeps it packed from slot 0.
  if (!ring_) buffer_.reset(static_cast<u8*>(TrackedAlloc(kWindowBytes, kWindowAllocSite)));
}

u8* CarveWindow::SlotData(u32 k) const {
  // Slot k lies k blocks after the head, wrapping at kWindowBlocks.
  if (ring_) return ring_->base() + static_cast<std::size_t>((head_ + k) % kWindowBlocks) * kBlockBytes;
  return buffer_.get() + static_cast<std::size_t>(k) * kBlockBytes;
}

ByteView CarveWindow::Data() const {
  if (viewStart_ != nullptr) return ByteView(viewStart_, static_cast<std::size_t>(blocks_) * kBlockBytes);
  if (!ring_ && !buffer_) return ByteView();
  // With the ring, the blocks from the head on read as one run through the
  // second mapping.
  return ByteView(SlotData(0), static_cast<std::size_t>(blocks_) * kBlockBytes);
}

bool CarveWindow::Holds(u64 needStart, u64 needEnd) const {
  if (blocks_ == 0 || needEnd < needStart) return false;
  // The end is exclusive. With firstLba_ 1000 and two blocks, the window holds any range from 1000
  // up to 1000 + 2 × kBlockSectors.
  const u64 end = firstLba_ + u64{blocks_} * kBlockSectors;
  return needStart >= firstLba_ && needEnd <= end;
}

void CarveWindow::DropOldest(u32 count) {
  if (count >= blocks_) {
    Clear();
    return;
  }
  if (viewStart_ != nullptr) {
    viewStart_ += static_cast<std::size_t>(count) * kBlockBytes;
    // keeps_ holds one owner per viewed block, in block order, so erasing the first count entries
    // releases exactly the dropped blocks.
    keeps_.erase(keeps_.begin(), keeps_.begin() + count);
  } else if (ring_) {
    head_ = (head_ + count) % kWindowBlocks;
  } else {
    // The plain buffer always starts at slot 0, so the remaining blocks are moved down.
    std::memmove(buffer_.get(), buffer_.get() + count * kBlockBytes, (blocks_ - count) * kBlockBytes);
  }
  blocks_ -= count;
  firstLba_ += u64{count} * kBlockSectors;
}

// Leaves view mode by copying the viewed blocks into owned storage from slot 0. The owners are
// released only afterwards, because from points into their memory.
void CarveWindow::CopyViews() {
  if (viewStart_ == nullptr) return;
  const u8* from = viewStart_;
  const u32 held = blocks_;
  viewStart_ = nullptr;
  head_ = 0;
  Allocate();
  for (u32 k = 0; k < held; ++k)
    std::memcpy(SlotData(k), from + static_cast<std::size_t>(k) * kBlockBytes, kBlockBytes);
  // The copies are made: the views may go.
  keeps_.clear();
}

void CarveWindow::Take(ByteView block, u64 lba, u64 keepFromLba, std::shared_ptr<const void> keep) {
  if (blocks_ > 0 && keepFromLba > firstLba_) {
    // Rounds down, so the block holding keepFromLba stays. With blocks from 1000 and keepFrom at
    // 1000 + kBlockSectors + 3, exactly one block is dropped.
    const u64 unwanted = (keepFromLba - firstLba_) / kBlockSectors;
    DropOldest(static_cast<u32>(std::min<u64>(unwanted, blocks_)));
  }
  u32 slot = 0;
  // A block is appended only when it lands exactly one block past the end, and a full window first
  // drops its oldest block. A gap, an overlap, a misaligned lba or an lba before the window
  // restarts the window with this block alone.
  if (blocks_ > 0 && lba >= firstLba_ && (lba - firstLba_) % kBlockSectors == 0) {
    const u64 index = (lba - firstLba_) / kBlockSectors;
    if (index == blocks_ && blocks_ < kWindowBlocks) {
      slot = blocks_;
    } else if (index == kWindowBlocks && blocks_ == kWindowBlocks) {
      DropOldest(1);
      slot = blocks_;
    } else {
      blocks_ = 0;
    }
  } else {
    blocks_ = 0;
  }
  if (blocks_ == 0) {
    Clear();
    firstLba_ = lba;
    slot = 0;
  }
  const bool whole = keep && block.size() == kBlockBytes;
  // Zero-copy needs an owner and a whole block that either starts the window or sits in memory
  // directly after the viewed blocks.
  if (whole && (slot == 0 ||
                (viewStart_ != nullptr && block.data() == viewStart_ + static_cast<std::size_t>(slot) * kBlockBytes))) {
    // It lies right behind the blocks viewed so far: no copy.
    if (slot == 0) viewStart_ = block.data();
    keeps_.push_back(std::move(keep));
    blocks_ = slot + 1;
    return;
  }
  // Otherwise, any views are copied first, so every held block is in owned storage before this one
  // is written into its slot.
  CopyViews();
  Allocate();
  u8* to = SlotData(slot);
  const std::size_t n = std::min<std::size_t>(block.size(), kBlockBytes);
  if (n > 0) std::memcpy(to, block.data(), n);
  // A short block is zero-padded to a full block.
  if (n < kBlockBytes) std::memset(to + n, 0, kBlockBytes - n);
  blocks_ = slot + 1;
}

// ---- CarveSession

CarveSession::CarveSession(CarveHooks hooks) { context_.hooks = std::move(hooks); }

void CarveSession::Reset() {
  pending_.Clear();
  window_.Clear();
  context_.details.Clear();
  // Back to kLbaLimit, the value FinishPending caps for each state and then restores.
  context_.dataEndLba = kLbaLimit;
  memory_ = SignatureMemory{};
  fileMemory_ = CarvedFileMemory{};
}

bool CarveSession::CarveSector(ByteView block, u64 blockLba, u32 sectorIndex, SignatureHit& hit) {
  const u64 lba = blockLba + sectorIndex;
  u32 type = kUnknownType;
  // Each sector is recognised on its own 512 bytes, but it is sized against the whole block
  // starting at blockLba.
  if (!RecognizeSignature(block.Sub(static_cast<std::size_t>(sectorIndex) * kSectorBytes, kSectorBytes), type, lba,
                          memory_)) {
    return false;
  }
  CarveState state;
  state.type = type;
  state.start = lba;
  const u32 result = DetermineFileSize(state, block, blockLba, context_);
  // A need-more state is parked. If Park rejects its range, the state is dropped while the hit
  // still reports need-more.
  if (result == kCarveNeedMore) pending_.Park(state);
  // File-type hits are reported whatever their result; structure kinds are reported only when
  // valid.
  if (result != kCarveValid && state.type > kLastFileType) return false;
  hit = HitOfState(state);
  return true;
}

u32 CarveSession::CarveBlock(ByteView block, u64 blockLba, std::vector<SignatureHit>& hits) {
  u32 files = 0;
  // Only whole sectors count, and at most one block's worth.
  const u32 sectors = static_cast<u32>(std::min<std::size_t>(block.size() / kSectorBytes, kBlockSectors));
  for (u32 i = 0; i < sectors; ++i) {
    SignatureHit hit;
    if (!CarveSector(block, blockLba, i, hit)) continue;
    hits.push_back(hit);
    // hits also receives valid structure kinds, but only file types are counted.
    if (hit.type <= kLastFileType) ++files;
  }
  return files;
}

void CarveSession::NewBlock(ByteView block, u64 blockLba, const CarveFinishedSink& finished,
                            std::shared_ptr<const void> keep) {
  std::vector<CarveState>& states = pending_.MutableStates();
  // Data that has passed, or a range that makes no sense: the state can never
  // finish. Its hit keeps "need more".
  std::erase_if(states, [&](const CarveState& s) { return !NeedRangeSane(s) || blockLba >= s.needEnd; });
  if (states.empty()) {
    window_.Clear();
    return;
  }
  u64 keepFrom = states.front().needStart;
  // The earliest needStart decides which older blocks the window may drop.
  for (const CarveState& s : states) keepFrom = std::min(keepFrom, s.needStart);
  if (keepFrom >= blockLba + kBlockSectors) {
    // Everything waiting wants later data only: nothing to keep yet.
    window_.Clear();
    return;
  }
  window_.Take(block, blockLba, keepFrom, std::move(keep));

  const ByteView data = window_.Data();
  std::vector<CarveState> waiting;
  std::vector<CarveState> done;
  for (CarveState& s : states) {
    if (!window_.Holds(s.needStart, s.needEnd)) {
      waiting.push_back(s);
      continue;
    }
    // Each held state is sized against the whole window, starting at its first block, not only
    // against the new block.
    const u32 result = DetermineFileSize(s, data, window_.FirstLba(), context_);
    if (result == kCarveNeedMore) {
      // A state whose updated need range is no longer sane is dropped here.
      if (NeedRangeSane(s)) waiting.push_back(s);
    } else {
      done.push_back(s);
    }
  }
  states = std::move(waiting);
  // needStart values may have moved, so the sort order is restored.
  pending_.Sort();
  if (finished) {
    // The sink runs only after the pending list is settled.
    for (const CarveState& s : done) finished(s);
  }
}

void CarveSession::FinishPending(const CarveFinishedSink& finished) {
  std::vector<CarveState> states = std::move(pending_.MutableStates());
  pending_.Clear();
  const u64 rangeEnd = context_.dataEndLba;
  const ByteView data = window_.Data();
  const u64 first = window_.FirstLba();
  const u64 windowEnd = first + u64{window_.Blocks()} * kBlockSectors;
  for (CarveState& s : states) {
    // Whatever is not at hand now never will be.
    context_.dataEndLba = std::min(rangeEnd, window_.Blocks() != 0 ? std::max(windowEnd, s.start) : s.start);
    // A state that still asks for more data is marked invalid before it reaches the sink.
    if (DetermineFileSize(s, data, first, context_) == kCarveNeedMore) s.result = kCarveInvalid;
    if (finished) finished(s);
  }
  // Restores the scan's data end after the per-state caps.
  context_.dataEndLba = rangeEnd;
  window_.Clear();
}

u32 CarveSession::HitToFoundFile(PartInfo& carvedVolume, const SignatureHit& hit) {
  // When Find gives null, it is passed on, and the carved name then has no detail prefix.
  return AddCarvedFile(carvedVolume, hit, context_.details.Find(hit.details), fileMemory_);
}

}  // namespace solvane
