/*
 * Wraps the heap so every block carries a 16-byte header and a trailer byte after the user area.
 * The header holds a guard word, a call-site number and the size. One mutex guards a map of live
 * blocks, a running byte total and a one-bit-per-site log mask, so each call site's memory errors
 * are reported only once. TrackedAlloc keeps asking a failure handler whether to retry.
 * TrackedFree, TrackedCopyAt and TrackedSize act only on pointers found in the live map.
 */
#include "base/trackedalloc.h"

#include <sys/utsname.h>

#include <atomic>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/diagevents.h"
#include "base/log.h"
#include "base/physmem.h"

namespace solvane {

namespace {

// The block as it lies in memory. The header sits right in front of the
// user area; the user area starts 16 bytes into the heap block so it keeps
// the heap's alignment.
constexpr std::size_t kPrefixBytes = 16;
constexpr std::size_t kGuardOffset = 8;  // 0x08: u16 guard word
constexpr std::size_t kSiteOffset = 10;  // 0x0A: u16 call-site number
constexpr std::size_t kSizeOffset = 12;  // 0x0C: u32 size (saturated above 4 GiB)

constexpr u64 kMiB = 1024 * 1024;

// live holds the exact size of each user area, while the header's u32 copy saturates; loggedSites
// has one bit for every possible u16 site.
struct Allocator {
  std::mutex mutex;
  u64 totalBytes = 0;
  std::unordered_map<const void*, std::size_t> live;  // user area -> size
  std::bitset<65536> loggedSites;
};

Allocator& TheAllocator() {
  static Allocator* allocator = new Allocator;  // outlives every static destructor
  return *allocator;
}

std::atomic<AllocFailureHandler> failureHandler{nullptr};
std::atomic<TrackedHeapFunction> heapFunction{nullptr};

enum class MemError : u32 { kBegin = kEventMemBeginErr, kEnd = kEventMemEndErr, kOper = kEventMemOper };

const char* MemErrorText(MemError error) {
  switch (error) {
    case MemError::kBegin: return "Mem begin err: ";
    case MemError::kEnd: return "Mem end err: ";
    case MemError::kOper: return "Mem oper: ";
  }
  return "";
}

// Marks the site under the lock; true when this is its first error.
bool FirstErrorOfSite(Allocator& a, u16 site) {
  if (a.loggedSites.test(site)) return false;
  a.loggedSites.set(site);
  return true;
}

// Logs and raises an error; call without the allocator lock.
void ReportMemError(MemError error, u16 site) {
  const std::string line = MemErrorText(error) + std::to_string(site) + "  ";
  LogLine(line);
  QueueDiagEvent(static_cast<u32>(error), line);
}

u8* RawOf(void* user) { return static_cast<u8*>(user) - kPrefixBytes; }

u16 ReadU16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool IsOs32Bit() {
  struct utsname name {};
  if (uname(&name) != 0) return false;
  const std::string machine = name.machine;
  // "x86_64" and "aarch64" count as 64-bit and "armv7l" or "i686" as 32-bit; a failing uname
  // counts as 64-bit.
  return machine.find("64") == std::string::npos && machine != "s390x";
}

bool DefaultFailureHandler(const AllocFailure& failure) {
  LogF("Alloc mem failed: %llu", static_cast<unsigned long long>(failure.requestBytes));
  return false;
}

}  // namespace

AllocFailure DescribeAllocFailure(u64 requestBytes, u64 accountedBytes, bool memoryKnown, u64 physTotalMiB,
                                  u64 physAvailableMiB, bool os32Bit) {
  AllocFailure f;
  f.requestBytes = requestBytes;
  f.accountedBytes = accountedBytes;
  f.memoryKnown = memoryKnown;
  f.physTotalMiB = physTotalMiB;
  f.physAvailableMiB = physAvailableMiB;
  // Example: 16000 MiB total with 6000 available passes the size test, and 12000 < 16000 passes
  // the busy test. A 20 MiB request with under 2 GiB accounted then gets retryMayHelp.
  const bool bigBusyMachine = memoryKnown && physTotalMiB >= 7169 && 2 * physAvailableMiB < physTotalMiB;
  if (bigBusyMachine) {
    f.retryMayHelp = (accountedBytes < 2048 * kMiB && requestBytes < 32 * kMiB) ||
                     (accountedBytes < 1024 * kMiB && requestBytes < 128 * kMiB);
  }
  // Decided independently of memoryKnown; it depends only on the OS word size and the accounted
  // total.
  f.needs64BitOs = os32Bit && accountedBytes > 1000 * kMiB;
  return f;
}

void SetAllocFailureHandler(AllocFailureHandler handler) { failureHandler.store(handler); }

void SetTrackedHeapForTesting(TrackedHeapFunction heap) { heapFunction.store(heap); }

void* TrackedAlloc(std::size_t size, u16 site) {
  if (size == 0) return nullptr;
  // After clamping, kPrefixBytes + size + 1 equals SIZE_MAX instead of wrapping around to a small
  // request.
  if (size > SIZE_MAX - kPrefixBytes - 1) size = SIZE_MAX - kPrefixBytes - 1;  // refused by the heap below
  const std::size_t rawBytes = kPrefixBytes + size + 1;
  // Each pass tries the heap once. On failure the handler sees fresh figures; true tries again,
  // false ends the process.
  for (;;) {
    const TrackedHeapFunction heap = heapFunction.load();
    auto* raw = static_cast<u8*>(heap != nullptr ? heap(rawBytes) : std::malloc(rawBytes));
    if (raw != nullptr) {
      // The zeroed block leaves header bytes 0..7 at 0 and the user area reading as zeros; memcpy
      // writes the fields without assuming alignment.
      std::memset(raw, 0, rawBytes);
      const u16 guard = kTrackedGuard;
      const u32 size32 = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
      std::memcpy(raw + kGuardOffset, &guard, sizeof guard);
      std::memcpy(raw + kSiteOffset, &site, sizeof site);
      std::memcpy(raw + kSizeOffset, &size32, sizeof size32);
      u8* user = raw + kPrefixBytes;
      // TrackedFree checks this byte just past the user area to detect overruns.
      user[size] = kTrackedTrailer;
      Allocator& a = TheAllocator();
      std::lock_guard lock(a.mutex);
      a.live.emplace(user, size);
      // The total counts kTrackedOverheadBytes for each block on top of its user size; TrackedFree
      // subtracts the same sum.
      a.totalBytes += size + kTrackedOverheadBytes;
      return user;
    }
    // The lock is released before the memory read and the handler call, so a handler that calls
    // TrackedFree does not block on this non-recursive mutex.
    u64 accounted = 0;
    {
      Allocator& a = TheAllocator();
      std::lock_guard lock(a.mutex);
      accounted = a.totalBytes;
    }
    u64 totalMiB = 0;
    u64 availableMiB = 0;
    const bool known = ReadPhysicalMemory(totalMiB, availableMiB);
    const AllocFailure failure = DescribeAllocFailure(size, accounted, known, totalMiB, availableMiB, IsOs32Bit());
    AllocFailureHandler handler = failureHandler.load();
    if (handler == nullptr) handler = DefaultFailureHandler;
    if (!handler(failure)) std::_Exit(EXIT_FAILURE);
  }
}

bool TrackedFree(void* block, u16 site) {
  if (block == nullptr) return true;
  Allocator& a = TheAllocator();
  bool reportBegin = false;
  bool reportEnd = false;
  bool reportSize = false;
  u16 blockSite = 0;
  u64 totalBefore = 0;
  std::size_t size = 0;
  u8* raw = nullptr;
  {
    std::lock_guard lock(a.mutex);
    const auto it = a.live.find(block);
    // An unknown pointer or a damaged guard is reported under the caller's site, and the block is
    // neither freed nor removed from live. The guard is read only for a pointer found in live.
    if (it == a.live.end() || ReadU16(RawOf(block) + kGuardOffset) != kTrackedGuard) {
      reportBegin = FirstErrorOfSite(a, site);
    } else {
      size = it->second;
      raw = RawOf(block);
      blockSite = ReadU16(raw + kSiteOffset);
      // An overwritten trailer is reported under the site stored at allocation; the block is still
      // freed, but false is returned.
      if (static_cast<u8*>(block)[size] != kTrackedTrailer) reportEnd = FirstErrorOfSite(a, blockSite);
      a.live.erase(it);
      const u64 blockBytes = size + kTrackedOverheadBytes;
      // The total is never allowed to wrap: a block larger than it is logged as a size mismatch
      // and the total is left unchanged.
      if (blockBytes > a.totalBytes) {
        reportSize = true;
        totalBefore = a.totalBytes;
      } else {
        a.totalBytes -= blockBytes;
      }
    }
  }
  if (reportBegin) ReportMemError(MemError::kBegin, site);
  if (raw == nullptr) return false;
  std::free(raw);
  if (reportEnd) ReportMemError(MemError::kEnd, blockSite);
  if (reportSize) {
    const std::string line =
        "Mem size: " + std::to_string(totalBefore) + "    free size: " + std::to_string(size + kTrackedOverheadBytes);
    LogLine(line);
    QueueDiagEvent(kEventMemSize, line);
  }
  return !reportEnd;
}

std::size_t TrackedCopyAt(void* block, std::size_t offset, const void* source, std::size_t length, u16 site) {
  Allocator& a = TheAllocator();
  std::size_t size = 0;
  bool known = false;
  bool firstError = false;
  {
    std::lock_guard lock(a.mutex);
    const auto it = block != nullptr ? a.live.find(block) : a.live.end();
    if (it != a.live.end()) {
      known = true;
      size = it->second;
    }
    // Example: with size 10, offset 8 and length 5 the copy is cut to 2 bytes, and an oper error
    // is reported once for the site.
    const bool cut = known && (offset > size || length > size - offset);
    if (!known || cut) firstError = FirstErrorOfSite(a, site);
  }
  if (!known) {
    if (firstError) ReportMemError(MemError::kBegin, site);
    return 0;
  }
  std::size_t copied = length;
  if (offset > size || length > size - offset) {
    copied = offset >= size ? 0 : size - offset;
    if (firstError) ReportMemError(MemError::kOper, site);
  }
  if (copied > 0 && source != nullptr) std::memmove(static_cast<u8*>(block) + offset, source, copied);
  // With a null source nothing is copied and 0 is returned, although range errors were still
  // reported.
  return source != nullptr ? copied : 0;
}

std::size_t TrackedCopy(void* block, const void* source, std::size_t length, u16 site) {
  return TrackedCopyAt(block, 0, source, length, site);
}

std::size_t TrackedSize(const void* block) {
  Allocator& a = TheAllocator();
  std::lock_guard lock(a.mutex);
  const auto it = a.live.find(block);
  // Unknown pointers, null included, give 0.
  return it == a.live.end() ? 0 : it->second;
}

u64 TrackedTotalBytes() {
  Allocator& a = TheAllocator();
  std::lock_guard lock(a.mutex);
  return a.totalBytes;
}

}  // namespace solvane
