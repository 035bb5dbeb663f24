// The tracked allocator: every large buffer of the engine comes from here.
//
// A block carries a guard word 0x4B43 ("CK"), the caller's call-site number
// and its size in front of the user area and a trailer byte "K" behind it,
// so an overrun shows when the block is freed. A running total counts the
// bytes of all live blocks (size + 9 each). Integrity errors are logged once
// per call-site number for the life of the process and raised as diagnostic
// events (diagevents.h).
//
// Live blocks are also remembered by address, so a pointer that is not a
// live block (foreign, already freed) is recognised without reading the
// memory in front of it, and is left alone.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace solvane {

inline constexpr u16 kTrackedGuard = 0x4B43;
inline constexpr u8 kTrackedTrailer = 'K';
inline constexpr u64 kTrackedOverheadBytes = 9;  // guard 2 + site 2 + size 4 + trailer 1

// A zero-filled user area of size bytes; null for size 0. When the heap
// refuses, the failure handler decides between another try and the end of
// the process, so a caller never sees null for a non-zero size.
void* TrackedAlloc(std::size_t size, u16 site);

// Frees a block (null is fine). A pointer that is not a live tracked block or
// whose guard word was overwritten logs "Mem begin err: <site>" with the
// caller's site and frees nothing; an overwritten trailer logs
// "Mem end err: <site>" with the block's site and still frees the block.
bool TrackedFree(void* block, u16 site);

// Copy into a block from its start or from offset. A copy that would pass
// the end of the block is cut at the end and logs "Mem oper: <site>".
// Answers the number of bytes copied; a pointer that is not a live block
// gets nothing and logs "Mem begin err".
std::size_t TrackedCopy(void* block, const void* source, std::size_t length, u16 site);
std::size_t TrackedCopyAt(void* block, std::size_t offset, const void* source, std::size_t length, u16 site);

// The user size of a live block; 0 for anything else.
std::size_t TrackedSize(const void* block);
// Bytes of all live blocks, headers and trailers included.
u64 TrackedTotalBytes();

// What the failure handler learns when the heap refuses a block.
struct AllocFailure {
  u64 requestBytes = 0;
  u64 accountedBytes = 0;    // the running total at the time
  bool memoryKnown = false;  // physical memory could be read
  u64 physTotalMiB = 0;
  u64 physAvailableMiB = 0;
  bool retryMayHelp = false;  // offer "close other programs and retry"
  bool needs64BitOs = false;  // a 32-bit system that is already holding a lot
};

// The decision rules: retrying can help only on a machine of at least
// 7169 MiB whose memory is mostly taken (twice the available is below the
// total), while this process holds little (below 2048 MiB and asks below
// 32 MiB, or below 1024 MiB and asks below 128 MiB). A 32-bit system holding
// above 1000 MiB is told to use a 64-bit one.
AllocFailure DescribeAllocFailure(u64 requestBytes, u64 accountedBytes, bool memoryKnown, u64 physTotalMiB,
                                  u64 physAvailableMiB, bool os32Bit);

// True: try the heap again. False: the process ends.
using AllocFailureHandler = bool (*)(const AllocFailure& failure);
// Installs the handler that talks to the user (null restores the default,
// which logs the failure and ends the process).
void SetAllocFailureHandler(AllocFailureHandler handler);

// Tests only: replaces the heap's allocation function (null restores malloc).
using TrackedHeapFunction = void* (*)(std::size_t bytes);
void SetTrackedHeapForTesting(TrackedHeapFunction heap);

}  // namespace solvane
