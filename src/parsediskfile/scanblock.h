// The scan's block plumbing: one 8 MiB block of sectors with its tail, the
// eight-slot ring that joins the reader to the worker, the per-chunk map of
// what is done, and the queue of chunks to read before the sweep.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// A chunk: 16384 sectors, 8 MiB. Chunk LBAs are multiples of it.
inline constexpr u64 kChunkSectors = 16384;
inline constexpr u64 ChunkFloor(u64 lba) { return lba & ~(kChunkSectors - 1); }

// ScanBlock layout: the sectors, then a 512-byte tail.
inline constexpr std::size_t kBlockDataBytes = 0x800000;
inline constexpr std::size_t kBlockTailBytes = 0x200;
inline constexpr std::size_t kScanBlockBytes = kBlockDataBytes + kBlockTailBytes;  // 0x800200
// Tail fields, as offsets from the start of the tail; the rest of the tail is 0.
inline constexpr std::size_t kTailLba = 0x00;     // u64 LBA of the first sector
inline constexpr std::size_t kTailReadOk = 0x08;  // u32 1 when the read succeeded

// What holds the memory a view block lies in (a mapped image, zeros); the
// block stays readable while a holder keeps it.
class BlockMemory {
 public:
  virtual ~BlockMemory() = default;
  // Maps the block's pages now, in one go, before the block is looked at.
  virtual void Prepare() const {}

  // Lets the block's pages leave the process's resident set; they come back
  // when touched again.
  virtual void Release() const {}
  // Copies into.size() bytes from offset into the block out of where the
  // block lies without mapping them (a read of the page cache); false when
  // they cannot be had that way.
  virtual bool ReadInto(std::size_t /*offset*/, std::span<u8> /*into*/) const { return false; }
};
using BlockKeep = std::shared_ptr<const BlockMemory>;

// One block: either a buffer of its own (a tracked allocation of
// kScanBlockBytes, its data aligned for direct I/O) or a view of 8 MiB that
// lie elsewhere (the page cache of a mapped image, or zeros) and stay
// readable while the block's keep is held. Moving hands the buffer or the
// view over; blocks travel between the reader, the ring and the workers
// without copying their 8 MiB.
class ScanBlock {
 public:
  // Data buffers are aligned to this for direct I/O.
  static constexpr std::size_t kDataAlignment = 4096;

  ScanBlock() = default;
  ScanBlock(ScanBlock&& other) noexcept { swap(*this, other); }
  ScanBlock& operator=(ScanBlock&& other) noexcept {
    ScanBlock taken(std::move(other));
    swap(*this, taken);
    return *this;
  }
  // Allocates a zeroed buffer.
  static ScanBlock Allocate();
  // A view of kBlockDataBytes at data, readable while keep is held.
  // knownZero: every byte is zero (a hole of a sparse image).
  static ScanBlock View(const u8* data, BlockKeep keep, u64 lba, bool knownZero = false);
  // A view whose sectors are best looked at a piece at a time, each read
  // into a small buffer that stays in the processor's cache (ForEachPiece),
  // rather than touched where they lie: mapping the pages of a whole block
  // costs more than copying them. The view itself serves the few sectors
  // looked at again later.
  static ScanBlock PieceView(const u8* data, BlockKeep keep, u64 lba);

  bool Allocated() const { return bytes_ != nullptr || view_ != nullptr; }
  bool OwnsBuffer() const { return bytes_ != nullptr; }
  bool IsView() const { return view_ != nullptr; }
  // The writable data of a buffer block; empty for a view.
  std::span<u8> Data() { return {data_, bytes_ ? kBlockDataBytes : 0}; }
  ByteView DataView() const;
  // Sector i of the block (i < 16384).
  ByteView Sector(std::size_t i) const { return DataView().Sub(i * kSectorBytes, kSectorBytes); }
  // The keep of a view (null for a buffer block).
  const BlockKeep& Keep() const { return keep_; }
  // A buffer block whose bytes also lie, unchanged, in memory that stays put
  // (the mapped image it was read from): the block can be viewed there too.
  void SetAlias(const u8* data, BlockKeep keep) {
    alias_ = data;
    aliasKeep_ = std::move(keep);
  }
  // The block's bytes in memory that stays readable while the keep is held,
  // for those who hold on to them past the block (the carving window): the
  // view itself, or a buffer block's alias. Empty keep: there is none.
  ByteView StableView() const {
    if (view_ != nullptr) return DataView();
    return alias_ != nullptr ? ByteView(alias_, kBlockDataBytes) : ByteView();
  }
  const BlockKeep& StableKeep() const { return view_ != nullptr ? keep_ : aliasKeep_; }
  // A view's pages are mapped now (see BlockMemory::Prepare).
  void PreparePages() const {
    if (keep_) keep_->Prepare();
  }
  // A view's or an alias's pages leave the resident set (see
  // BlockMemory::Release).
  void ReleasePages() const {
    if (keep_) keep_->Release();
    if (aliasKeep_) aliasKeep_->Release();
  }
  bool KnownZero() const { return knownZero_; }
  bool InPieces() const { return inPieces_; }
  // Sectors of the data in order, in pieces of kPieceSectors (firstSector:
  // the index of a piece's first sector in the block): a PieceView's read
  // into a buffer of the calling thread, any other block's data viewed
  // whole in one piece. A piece that cannot be read is viewed where it lies.
  static constexpr std::size_t kPieceSectors = 512;
  void ForEachPiece(const std::function<void(ByteView piece, u32 firstSector)>& each) const;

  u64 Lba() const;
  bool ReadOk() const;
  // Zeroes the tail and stores the block's LBA (read-ok 0); an alias is
  // dropped.
  void ResetTail(u64 lba);
  void SetReadOk(bool ok);

  // The whole buffer, data and tail (what imaging reports sizes of); empty
  // for a view.
  std::span<const u8> Bytes() const { return {data_, bytes_ ? kScanBlockBytes : 0}; }

  friend void swap(ScanBlock& a, ScanBlock& b) noexcept {
    a.bytes_.swap(b.bytes_);
    std::swap(a.data_, b.data_);
    std::swap(a.view_, b.view_);
    a.keep_.swap(b.keep_);
    std::swap(a.viewLba_, b.viewLba_);
    std::swap(a.viewOk_, b.viewOk_);
    std::swap(a.knownZero_, b.knownZero_);
    std::swap(a.inPieces_, b.inPieces_);
    std::swap(a.alias_, b.alias_);
    a.aliasKeep_.swap(b.aliasKeep_);
  }

 private:
  struct Free {
    void operator()(u8* p) const;
  };
  std::unique_ptr<u8[], Free> bytes_;  // the tracked allocation
  u8* data_ = nullptr;                 // its aligned data, then the tail
  const u8* view_ = nullptr;
  BlockKeep keep_;
  u64 viewLba_ = 0;
  bool viewOk_ = false;
  bool knownZero_ = false;
  bool inPieces_ = false;
  const u8* alias_ = nullptr;
  BlockKeep aliasKeep_;
};

// Eight block slots joined by a count, a write index and a read index under
// the ring lock. The reader puts into (write index + 1) mod 8 while the ring
// holds any block and into the write index itself when it is empty; the
// worker takes the slot at the read index and moves the read index on only
// when blocks remain after its take.
//
// Blocks change hands by moving their buffers: a put moves the reader's
// buffer into the slot and hands the reader a spent one back (the one most
// recently given up by the worker, still warm in the cache) when there is
// one; a take moves the slot's buffer to the worker, whose spent buffer goes
// back to the ring. A scan thus holds the eight slots' buffers plus those
// the reader and the workers hold, and only as many as their pace needs.
// Views are never kept as spares: dropping one lets its pages go.
class BlockRing {
 public:
  static constexpr u32 kSlots = 8;
  static constexpr u32 kMaxBuffers = kSlots + 2;

  // Prepares an empty ring (indexes 0).
  void Allocate();
  // Frees every buffer the ring holds.
  void Free();
  bool Allocated() const;

  // Hands a filled block over when fewer than 8 are held. block then holds a
  // spent buffer to fill next, or none (the caller allocates one). False
  // when the ring is full; block is left as it was.
  bool TryPut(ScanBlock& block);
  // TryPut, waiting while the ring is full. The wait ends early when giveUp
  // says so; it is checked at least every pollInterval (and whenever Wake is
  // called). False when it gave up.
  bool Put(ScanBlock& block, const std::function<bool()>& giveUp,
           std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

  // The oldest block, moved into block (whose spent buffer, if any, goes back
  // to the ring). False when the ring is empty.
  bool TryTake(ScanBlock& block);
  // A spent block given back: its buffer waits to be filled again (a view
  // is let go). block is empty afterwards.
  void Recycle(ScanBlock& block);
  // TryTake, waiting while the ring is empty until giveUp says so; checked
  // at least every pollInterval and whenever Wake is called.
  bool Take(ScanBlock& block, const std::function<bool()>& giveUp,
            std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

  // Wakes every waiter so it looks at its giveUp condition again.
  void Wake();

  u32 Count() const;
  u32 WriteIndex() const;
  u32 ReadIndex() const;
  // Spent buffers waiting to be filled again.
  u32 SpareCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<ScanBlock, kSlots> slots_;
  std::vector<ScanBlock> spare_;
  bool allocated_ = false;
  u32 count_ = 0;
  u32 write_ = 0;
  u32 read_ = 0;
};

// Chunk states of the map.
inline constexpr u8 kChunkNotRead = 0;
inline constexpr u8 kChunkRead = 1;  // read and handed to the worker
inline constexpr u8 kChunkProcessed = 2;

// One byte per chunk of the whole device, indexed by LBA / 16384. The
// reader and the worker both write it; each byte is an atomic.
class ChunkMap {
 public:
  void Reset(u64 chunkCount);  // all 0
  // Replaces the map with saved bytes (a resumed scan).
  void Load(std::span<const u8> bytes);
  void Clear();

  u64 Size() const { return size_; }
  u8 Get(u64 index) const;
  void Set(u64 index, u8 value);
  // Every byte 1 back to 0 (blocks read but not processed).
  void ResetReadToNotRead();
  // Chunks at 2.
  u64 CountProcessed() const;
  std::vector<u8> Copy() const;

 private:
  std::unique_ptr<std::atomic<u8>[]> bytes_;
  u64 size_ = 0;
};

// FIFO of chunk LBAs to read before the sweep, under the queue lock.
class PrioQueue {
 public:
  void Clear();
  void Push(u64 chunkLba);
  // Removes entries from the front until accept answers true for one, which
  // is returned; entries refused are discarded. Runs accept under the lock.
  std::optional<u64> PopFirst(const std::function<bool(u64)>& accept);
  std::size_t Size() const;
  std::vector<u64> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<u64> entries_;
};

}  // namespace solvane
