// Read-only access to what the user points the program at: an image file, a
// block device, or (in tests and fuzzing) bytes in memory. Nothing here can
// write to a source: every source is opened O_RDONLY and offers only reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace solvane::platform {

// Outcome of one read request. error is an errno value (ETIMEDOUT when the
// request did not complete in time); bytes is what arrived.
struct ReadResult {
  bool ok = false;
  std::size_t bytes = 0;
  int error = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Total size in bytes (0 when unknown).
  virtual u64 SizeBytes() const = 0;
  // Reads out.size() bytes at byteOffset into out. Must not touch out after it
  // returns, whatever happens to the request underneath.
  virtual ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds timeout) = 0;
  // True for a block device (as opposed to a file or memory).
  virtual bool IsBlockDevice() const { return false; }
};

struct OpenResult {
  std::unique_ptr<Source> source;
  int error = 0;  // errno when source is null
};

// Opens a path read-only: a regular file through the page cache, a block
// device with direct I/O and timed reads.
OpenResult OpenSource(const std::string& path);

// One clear line for a failed open, e.g. for EACCES on a disk.
std::string DescribeOpenError(const std::string& path, int error);

// True for error codes that mean the device went away (unplugged, loose
// contact) rather than a bad sector.
bool IsDeviceGoneError(int error);

// Bytes in memory, for tests and fuzz targets.
std::unique_ptr<Source> MakeMemorySource(std::span<const u8> bytes);

// A source that runs another source's reads on a worker thread into a buffer
// of its own and copies the result out only when the read finished in time.
// A read that times out leaves the caller's buffer untouched; the late
// completion lands in the worker's buffer and is discarded.
std::unique_ptr<Source> MakeTimedSource(std::unique_ptr<Source> inner);

// Test double: wraps a source and injects faults.
struct FaultPlan {
  // Byte ranges [first, last] whose reads fail with EIO.
  std::vector<std::pair<u64, u64>> badBytes;
  // Every read sleeps this long first (to exercise time-outs).
  std::chrono::milliseconds delay{0};
  // After this many reads the device is "unplugged": every read fails ENODEV
  // until Reattach(). Negative: never.
  long goneAfterReads = -1;
};
class FaultySource : public Source {
 public:
  FaultySource(std::unique_ptr<Source> inner, FaultPlan plan);
  u64 SizeBytes() const override;
  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds timeout) override;
  bool IsBlockDevice() const override { return inner_->IsBlockDevice(); }
  long ReadCount() const { return reads_.load(); }

 private:
  std::unique_ptr<Source> inner_;
  FaultPlan plan_;
  std::atomic<long> reads_{0};
};

// Areas of a source known to be unreadable (from a rescue map): OpenSource of
// exactly this path then fails every read that touches one of the inclusive
// byte ranges, as a bad sector would. Empty ranges remove the entry.
void SetSourceBadAreas(const std::string& path, std::vector<std::pair<u64, u64>> badBytes);

// Tests can make OpenSource answer a made-up path (a faulty or slow device,
// an in-memory disk) with a source of their own. An empty factory removes it.
using SourceFactory = std::function<OpenResult()>;
void RegisterTestSource(const std::string& path, SourceFactory factory);

}  // namespace solvane::platform
