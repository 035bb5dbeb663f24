// Read-only access to what the user points the program at: an image file, a
// block device, or (in tests and fuzzing) bytes in memory. Nothing here can
// write to a source: every source is opened O_RDONLY and offers only reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// A read-only mapping of a whole image file: the scan hands out views of the
// page cache instead of copying 8 MiB per block. The mapping stays valid for
// as long as a shared pointer to it is held, after the source is closed too.
// A byte of the mapping may be touched only after Prepare answered true for
// a range holding it: a file that shrank since it was opened would otherwise
// fault.
class SourceMapping {
 public:
  virtual ~SourceMapping() = default;
  const u8* Data() const { return data_; }
  u64 Size() const { return size_; }
  // Whether [byteOffset, byteOffset + length) may be touched: false when the
  // range is no longer in the file (it shrank since it was mapped).
  virtual bool Prepare(u64 byteOffset, u64 length) const = 0;
  // Starts reading the range in the background.
  virtual void ReadAhead(u64 byteOffset, u64 length) const = 0;
  // Maps the pages of a range that Prepare accepted now, in one go, rather
  // than one fault at a time as they are touched.
  virtual void Populate(u64 byteOffset, u64 length) const = 0;
  // Lets the pages of the range leave the process's resident set; the data
  // stays in the page cache and a later touch maps it again.
  virtual void Release(u64 byteOffset, u64 length) const = 0;
  // True when the whole range lies in a hole of a sparse file: it reads as
  // zeros without being read.
  virtual bool IsHole(u64 byteOffset, u64 length) const = 0;
  // Copies the range out of the file into into (a plain read of the page
  // cache, which maps nothing): false when it could not all be read.
  virtual bool Read(u64 byteOffset, std::span<u8> into) const = 0;

 protected:
  SourceMapping(const u8* data, u64 size) : data_(data), size_(size) {}

 private:
  const u8* data_;
  u64 size_;
};

class ReadQueue;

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
  // A mapping of the whole source, or null where the source cannot be
  // mapped (devices, memory, fault injection).
  virtual std::shared_ptr<const SourceMapping> Map() { return nullptr; }
  // Reads with up to depth requests in flight (see ReadQueue), or null where
  // the source only reads one request at a time. self is the shared owner of
  // this source: the queue may keep it alive while its requests run.
  virtual std::unique_ptr<ReadQueue> OpenReadQueue(const std::shared_ptr<Source>& self, u32 depth);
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
  // Byte ranges [first, last] whose reads take slowDelay longer (a sector the
  // drive struggles with: exercises time-outs of single requests).
  std::vector<std::pair<u64, u64>> slowBytes{};
  std::chrono::milliseconds slowDelay{0};
  // The device's bandwidth in bytes per second; 0: as fast as the source
  // underneath. Transfers are serialised as on one device: two requests in
  // flight share the bandwidth.
  u64 bytesPerSecond = 0;
  // Offer several requests in flight (OpenReadQueue), as a block device
  // does through io_uring.
  bool queuedReads = false;
};
class FaultySource : public Source {
 public:
  FaultySource(std::unique_ptr<Source> inner, FaultPlan plan);
  u64 SizeBytes() const override;
  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds timeout) override;
  bool IsBlockDevice() const override { return inner_->IsBlockDevice(); }
  std::unique_ptr<ReadQueue> OpenReadQueue(const std::shared_ptr<Source>& self, u32 depth) override;
  long ReadCount() const { return reads_.load(); }
  // The most requests that were ever in flight at once.
  long MostInFlight() const { return mostInFlight_.load(); }
  // Whether two requests were ever in flight at once after a request had
  // failed.
  bool OverlapAfterFailure() const { return overlapAfterFailure_.load(); }

 private:
  void Transfer(std::size_t bytes);
  std::unique_ptr<Source> inner_;
  FaultPlan plan_;
  std::atomic<long> reads_{0};
  std::atomic<long> inFlight_{0};
  std::atomic<long> mostInFlight_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> overlapAfterFailure_{false};
  std::mutex bandwidthMutex_;
  std::chrono::steady_clock::time_point deviceFreeAt_{};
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
