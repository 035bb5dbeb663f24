/*
 * Carries the scan's blocks from reader to worker and tracks what is done. A ScanBlock either owns
 * an aligned tracked buffer, whose LBA and read-ok flag live in the 512-byte tail after the data,
 * or views memory held alive by a BlockKeep, with those two values kept in members instead.
 * BlockRing moves blocks through eight slots under one mutex and condition variable, trading each
 * filled block for a spent buffer from a spare list capped at kMaxBuffers. ChunkMap keeps one
 * relaxed atomic state byte per chunk, and PrioQueue is a locked FIFO of chunk LBAs filtered as
 * they are popped.
 */
#include "parsediskfile/scanblock.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/trackedalloc.h"

namespace solvane {

namespace {

constexpr u16 kSiteScanBlock = 3301;

}  // namespace

// ---------------------------------------------------------------------------
// ScanBlock

void ScanBlock::Free::operator()(u8* p) const { TrackedFree(p, kSiteScanBlock); }

ScanBlock ScanBlock::Allocate() {
  ScanBlock block;
  // kDataAlignment extra bytes leave room to shift the start up to an aligned address and still
  // hold kScanBlockBytes.
  block.bytes_.reset(static_cast<u8*>(TrackedAlloc(kScanBlockBytes + kDataAlignment, kSiteScanBlock)));
  const auto at = reinterpret_cast<std::uintptr_t>(block.bytes_.get());
  // At an address with at % 4096 == 100 the data starts 3996 bytes in; the outer modulo makes the
  // shift 0, not 4096, when the address is already aligned.
  block.data_ = block.bytes_.get() + (kDataAlignment - at % kDataAlignment) % kDataAlignment;
  return block;
}

// A view has no tail, so its LBA and read-ok flag are members, and read-ok starts true.
ScanBlock ScanBlock::View(const u8* data, BlockKeep keep, u64 lba, bool knownZero) {
  ScanBlock block;
  block.view_ = data;
  block.keep_ = std::move(keep);
  block.viewLba_ = lba;
  block.viewOk_ = true;
  block.knownZero_ = knownZero;
  return block;
}

ScanBlock ScanBlock::PieceView(const u8* data, BlockKeep keep, u64 lba) {
  ScanBlock block = View(data, std::move(keep), lba);
  block.inPieces_ = true;
  return block;
}

void ScanBlock::ForEachPiece(const std::function<void(ByteView piece, u32 firstSector)>& each) const {
  const ByteView all = DataView();
  // Blocks not in pieces, with no keep to read through, or known to be all zero, go whole as one
  // piece at sector 0, with no copy.
  if (!inPieces_ || !keep_ || knownZero_) {
    each(all, 0);
    return;
  }
  constexpr std::size_t kPieceBytes = kPieceSectors * kSectorBytes;
  // One buffer per thread, reused for every piece of every block: it stays
  // in the cache, where the copy lands and the sectors are looked at.
  thread_local std::vector<u8> buffer;
  buffer.resize(kPieceBytes);
  for (std::size_t at = 0; at < all.size(); at += kPieceBytes) {
    // The last piece may be shorter; firstSector is the byte offset over kSectorBytes, so the
    // second piece starts at sector 512.
    const std::size_t n = std::min(kPieceBytes, all.size() - at);
    const std::span<u8> into(buffer.data(), n);
    const u32 first = static_cast<u32>(at / kSectorBytes);
    if (keep_->ReadInto(at, into)) {
      each(ByteView(into.data(), n), first);
    } else {
      // A piece the keep cannot copy is viewed where it lies, so each byte is still seen once.
      each(all.Sub(at, n), first);
    }
  }
}

ByteView ScanBlock::DataView() const {
  if (view_ != nullptr) return ByteView(view_, kBlockDataBytes);
  // A buffer block with no allocation yields an empty view.
  return ByteView(data_, bytes_ ? kBlockDataBytes : 0);
}

u64 ScanBlock::Lba() const {
  if (view_ != nullptr) return viewLba_;
  return bytes_ ? ByteView(data_, kScanBlockBytes).U64(kBlockDataBytes + kTailLba) : 0;
}

bool ScanBlock::ReadOk() const {
  if (view_ != nullptr) return viewOk_;
  return bytes_ && ByteView(data_, kScanBlockBytes).U32(kBlockDataBytes + kTailReadOk) != 0;
}

void ScanBlock::ResetTail(u64 lba) {
  // A new block: what it was an alias of is gone.
  alias_ = nullptr;
  aliasKeep_.reset();
  if (view_ != nullptr) {
    viewLba_ = lba;
    viewOk_ = false;
    return;
  }
  if (!bytes_) return;
  std::span<u8> all(data_, kScanBlockBytes);
  // Zeroing the whole tail also sets read-ok to 0, as viewOk_ = false does for a view.
  std::memset(all.data() + kBlockDataBytes, 0, kBlockTailBytes);
  PutU64(all, kBlockDataBytes + kTailLba, lba);
}

void ScanBlock::SetReadOk(bool ok) {
  if (view_ != nullptr) {
    viewOk_ = ok;
    return;
  }
  if (!bytes_) return;
  PutU32(std::span<u8>(data_, kScanBlockBytes), kBlockDataBytes + kTailReadOk, ok ? 1 : 0);
}

// ---------------------------------------------------------------------------
// BlockRing

void BlockRing::Allocate() {
  std::lock_guard lock(mutex_);
  // A second Allocate keeps what the ring already holds.
  if (allocated_) return;
  allocated_ = true;
  count_ = write_ = read_ = 0;
  // The spare list never grows past kMaxBuffers, so later pushes under the lock do not reallocate.
  spare_.reserve(kMaxBuffers);
}

void BlockRing::Free() {
  std::lock_guard lock(mutex_);
  // Assigning an empty block frees a slot's buffer or lets a view's keep go.
  for (ScanBlock& slot : slots_) slot = ScanBlock();
  spare_.clear();
  allocated_ = false;
  count_ = write_ = read_ = 0;
}

bool BlockRing::Allocated() const {
  std::lock_guard lock(mutex_);
  return allocated_;
}

bool BlockRing::TryPut(ScanBlock& block) {
  {
    std::lock_guard lock(mutex_);
    if (!allocated_ || count_ >= kSlots) return false;
    // With count 0 and write 3, the block goes into slot 3; with count 2 and write 4, into slot 5.
    const u32 slot = count_ == 0 ? write_ : (write_ + 1) % kSlots;
    slots_[slot] = std::move(block);
    block = ScanBlock();
    if (!spare_.empty()) {
      // The spare pushed most recently is handed back first.
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    write_ = slot;
    ++count_;
  }
  changed_.notify_all();
  return true;
}

bool BlockRing::Put(ScanBlock& block, const std::function<bool()>& giveUp, std::chrono::milliseconds pollInterval) {
  for (;;) {
    if (TryPut(block)) return true;
    if (giveUp && giveUp()) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pollInterval, [this] { return !allocated_ || count_ < kSlots; });
  }
}

bool BlockRing::TryTake(ScanBlock& block) {
  {
    std::lock_guard lock(mutex_);
    if (!allocated_ || count_ == 0) return false;
    // The worker's spent buffer is kept before the move below overwrites block; views, and buffers
    // beyond the cap, are simply dropped.
    if (block.OwnsBuffer() && spare_.size() < kMaxBuffers) {
      block.SetAlias(nullptr, nullptr);
      spare_.push_back(std::move(block));
    }
    block = std::move(slots_[read_]);
    slots_[read_] = ScanBlock();
    --count_;
    // When the last block is taken, read_ stays on write_, the slot the next put into an empty
    // ring uses.
    if (count_ > 0) read_ = (read_ + 1) % kSlots;
  }
  changed_.notify_all();
  return true;
}

void BlockRing::Recycle(ScanBlock& block) {
  {
    std::lock_guard lock(mutex_);
    if (allocated_ && block.OwnsBuffer() && spare_.size() < kMaxBuffers) {
      block.SetAlias(nullptr, nullptr);
      spare_.push_back(std::move(block));
    }
  }
  // A block the spare list did not take is freed here.
  block = ScanBlock();
}

bool BlockRing::Take(ScanBlock& block, const std::function<bool()>& giveUp, std::chrono::milliseconds pollInterval) {
  for (;;) {
    if (TryTake(block)) return true;
    if (giveUp && giveUp()) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pollInterval, [this] { return count_ > 0; });
  }
}

void BlockRing::Wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

u32 BlockRing::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

u32 BlockRing::WriteIndex() const {
  std::lock_guard lock(mutex_);
  return write_;
}

u32 BlockRing::ReadIndex() const {
  std::lock_guard lock(mutex_);
  return read_;
}

u32 BlockRing::SpareCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<u32>(spare_.size());
}

// ---------------------------------------------------------------------------
// ChunkMap

void ChunkMap::Reset(u64 chunkCount) {
  // Zero chunks leave no array; every loop and bound check uses size_, which is then 0.
  bytes_ = chunkCount ? std::make_unique<std::atomic<u8>[]>(chunkCount) : nullptr;
  for (u64 i = 0; i < chunkCount; ++i) bytes_[i].store(kChunkNotRead, std::memory_order_relaxed);
  size_ = chunkCount;
}

void ChunkMap::Load(std::span<const u8> bytes) {
  Reset(bytes.size());
  for (u64 i = 0; i < size_; ++i) bytes_[i].store(bytes[i], std::memory_order_relaxed);
}

void ChunkMap::Clear() {
  bytes_.reset();
  size_ = 0;
}

u8 ChunkMap::Get(u64 index) const {
  // An index past the end reads as not read, and Set ignores it.
  return index < size_ ? bytes_[index].load(std::memory_order_relaxed) : kChunkNotRead;
}

void ChunkMap::Set(u64 index, u8 value) {
  if (index < size_) bytes_[index].store(value, std::memory_order_relaxed);
}

void ChunkMap::ResetReadToNotRead() {
  for (u64 i = 0; i < size_; ++i) {
    u8 expected = kChunkRead;
    // Only state 1 turns into 0; a chunk at 2, even one set concurrently, is left as it is.
    bytes_[i].compare_exchange_strong(expected, kChunkNotRead, std::memory_order_relaxed);
  }
}

u64 ChunkMap::CountProcessed() const {
  u64 n = 0;
  for (u64 i = 0; i < size_; ++i) n += bytes_[i].load(std::memory_order_relaxed) == kChunkProcessed;
  return n;
}

std::vector<u8> ChunkMap::Copy() const {
  std::vector<u8> out(size_);
  for (u64 i = 0; i < size_; ++i) out[i] = bytes_[i].load(std::memory_order_relaxed);
  return out;
}

// ---------------------------------------------------------------------------
// PrioQueue

void PrioQueue::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void PrioQueue::Push(u64 chunkLba) {
  std::lock_guard lock(mutex_);
  entries_.push_back(chunkLba);
}

std::optional<u64> PrioQueue::PopFirst(const std::function<bool(u64)>& accept) {
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) {
    const u64 lba = entries_.front();
    entries_.pop_front();
    // accept runs under the queue lock, so it must not call into this queue.
    if (accept(lba)) return lba;
  }
  return std::nullopt;
}

std::size_t PrioQueue::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<u64> PrioQueue::Entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace solvane
