// Reads with several requests in flight, for the scan reader: a fast device
// stays busy while the previous block is being handed on. Block devices use
// io_uring on their O_DIRECT descriptor; the fault-injecting test source uses
// a few threads of its own.
//
// A request's buffer belongs to the queue until its completion has been
// taken, and a request that never comes back (a dead device) must not write
// into memory that was handed on: each request carries a keep-alive that
// the queue holds until the request has completed, even after the queue
// itself is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "platform/source.h"

namespace solvane::platform {

struct QueuedRead {
  u64 tag = 0;
  ReadResult result;
};

class ReadQueue {
 public:
  virtual ~ReadQueue() = default;
  // Requests the queue takes at once.
  virtual u32 Depth() const = 0;
  virtual u32 InFlight() const = 0;
  // Starts reading into.size() bytes at byteOffset into into; tag comes back
  // with the completion. keep is held until the request has completed. False
  // when the queue is full or the request could not be started.
  virtual bool Submit(u64 tag, u64 byteOffset, std::span<u8> into, std::shared_ptr<void> keep) = 0;
  // The next completed request; nothing when none completed before deadline.
  virtual std::optional<QueuedRead> Wait(std::chrono::steady_clock::time_point deadline) = 0;
};

// io_uring reads on a descriptor of the caller's (duplicated here). Null when
// the system refuses io_uring.
std::unique_ptr<ReadQueue> MakeUringReadQueue(int fd, u32 depth);

// Reads of source on depth threads of their own.
std::unique_ptr<ReadQueue> MakeThreadReadQueue(std::shared_ptr<Source> source, u32 depth);

// Processors this process may run on: the CPU affinity mask, bounded by
// std::thread::hardware_concurrency(); at least 1.
unsigned UsableCores();

}  // namespace solvane::platform
