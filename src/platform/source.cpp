#include "platform/source.h"

#include "platform/readqueue.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace solvane::platform {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread until done, an error, or the end of the file.
ReadResult PreadAll(int fd, u64 byteOffset, std::span<u8> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(byteOffset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {false, done, errno};
    }
    if (n == 0) return {false, done, 0};
    done += static_cast<std::size_t>(n);
  }
  return {true, done, 0};
}

// A whole image file mapped read-only and shared with the page cache.
class FileMapping final : public SourceMapping {
 public:
  static std::shared_ptr<const SourceMapping> Create(int fd, u64 size) {
    if (size == 0 || size > std::numeric_limits<std::size_t>::max()) return nullptr;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, own, 0);
    if (base == MAP_FAILED) {
      ::close(own);
      return nullptr;
    }
    ::madvise(base, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    return std::shared_ptr<const SourceMapping>(new FileMapping(own, static_cast<const u8*>(base), size));
  }
  ~FileMapping() override {
    ::munmap(const_cast<u8*>(Data()), static_cast<std::size_t>(Size()));
    ::close(fd_);
  }

  bool Prepare(u64 byteOffset, u64 length) const override {
    if (!Within(byteOffset, length)) return false;
    // The file may have shrunk since it was mapped; a touch past its end
    // would fault.
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && static_cast<u64>(st.st_size) >= byteOffset + length;
  }
  void Populate(u64 byteOffset, u64 length) const override {
    if (!Within(byteOffset, length) || !populate_.load(std::memory_order_relaxed)) return;
    auto [at, bytes] = Pages(byteOffset, length);
    // An older kernel refuses it: the pages then fault in as they are touched.
    if (::madvise(at, bytes, MADV_POPULATE_READ) != 0 && errno == EINVAL) {
      populate_.store(false, std::memory_order_relaxed);
    }
  }
  void ReadAhead(u64 byteOffset, u64 length) const override {
    if (!Within(byteOffset, length)) return;
    auto [at, bytes] = Pages(byteOffset, length);
    ::madvise(at, bytes, MADV_WILLNEED);
  }
  void Release(u64 byteOffset, u64 length) const override {
    if (!Within(byteOffset, length)) return;
    auto [at, bytes] = Pages(byteOffset, length);
    ::madvise(at, bytes, MADV_DONTNEED);
  }
  bool IsHole(u64 byteOffset, u64 length) const override {
    if (length == 0) return false;
    std::lock_guard lock(holeMutex_);
    // One look-up answers every later range up to the next data.
    if (byteOffset < askedFrom_ || byteOffset > nextData_) {
      askedFrom_ = byteOffset;
      const off_t data = ::lseek(fd_, static_cast<off_t>(byteOffset), SEEK_DATA);
      if (data >= 0) {
        nextData_ = static_cast<u64>(data);
      } else {
        // ENXIO: no data from here to the end of the file. Anything else:
        // the file system cannot tell, so everything counts as data.
        nextData_ = errno == ENXIO ? std::numeric_limits<u64>::max() : byteOffset;
      }
    }
    return byteOffset + length <= nextData_;
  }
  bool Read(u64 byteOffset, std::span<u8> into) const override {
    return Within(byteOffset, into.size()) && PreadAll(fd_, byteOffset, into).ok;
  }

 private:
  FileMapping(int fd, const u8* base, u64 size) : SourceMapping(base, size), fd_(fd) {}
  bool Within(u64 byteOffset, u64 length) const { return byteOffset <= Size() && length <= Size() - byteOffset; }
  std::pair<void*, std::size_t> Pages(u64 byteOffset, u64 length) const {
    static const u64 page = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    const u64 first = byteOffset / page * page;
    return {const_cast<u8*>(Data()) + first, static_cast<std::size_t>(byteOffset + length - first)};
  }

  int fd_;
  mutable std::atomic<bool> populate_{true};
  mutable std::mutex holeMutex_;
  mutable u64 askedFrom_ = std::numeric_limits<u64>::max();
  mutable u64 nextData_ = 0;
};

// An image file read through the page cache. Measured: direct I/O on a
// cached image is several times slower than a buffered pread. The scan maps
// it instead of reading it.
class ImageFileSource final : public Source {
 public:
  ImageFileSource(int fd, u64 size) : fd_(fd), size_(size) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }
  u64 SizeBytes() const override { return size_; }
  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds) override {
    // A plain file read completes before pread returns, so there is no late
    // completion to guard against and no copy to make.
    return PreadAll(fd_.get(), byteOffset, out);
  }
  std::shared_ptr<const SourceMapping> Map() override { return FileMapping::Create(fd_.get(), size_); }
  // io_uring through the page cache.
  std::unique_ptr<ReadQueue> OpenReadQueue(const std::shared_ptr<Source>&, u32 depth) override {
    return MakeUringReadQueue(fd_.get(), depth);
  }

 private:
  FileDescriptor fd_;
  u64 size_;
};

struct AlignedDeleter {
  void operator()(u8* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<u8, AlignedDeleter>;

AlignedBuffer AllocateAligned(std::size_t bytes, std::size_t alignment) {
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, bytes) != 0) return nullptr;
  return AlignedBuffer(static_cast<u8*>(p));
}

// A block device read with O_DIRECT where the device allows it. Reads are
// widened to the logical sector size (4096 on 4Kn disks) into an aligned
// buffer of our own and the wanted slice is copied out.
class RawBlockDevice final : public Source {
 public:
  RawBlockDevice(std::string path, int fd, u64 size, u32 logicalSector)
      : path_(std::move(path)), fd_(fd), size_(size), logicalSector_(logicalSector < 512 ? 512 : logicalSector) {}
  u64 SizeBytes() const override { return size_; }
  bool IsBlockDevice() const override { return true; }
  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds) override {
    const u64 first = byteOffset / logicalSector_ * logicalSector_;
    const u64 end = (byteOffset + out.size() + logicalSector_ - 1) / logicalSector_ * logicalSector_;
    const std::size_t span = static_cast<std::size_t>(end - first);
    if (!scratch_ || scratchBytes_ < span) {
      scratch_ = AllocateAligned(span, 4096);
      scratchBytes_ = scratch_ ? span : 0;
      if (!scratch_) return {false, 0, ENOMEM};
    }
    ReadResult r = PreadAll(fd_.get(), first, {scratch_.get(), span});
    const std::size_t lead = static_cast<std::size_t>(byteOffset - first);
    const std::size_t usable = r.bytes > lead ? std::min(r.bytes - lead, out.size()) : 0;
    std::memcpy(out.data(), scratch_.get() + lead, usable);
    int error = r.error;
    // An unplugged USB disk answers EIO until its node disappears.
    if (error == EIO && ::access(path_.c_str(), F_OK) != 0) error = ENODEV;
    return {usable == out.size(), usable, error};
  }
  // io_uring on the direct-I/O descriptor: buffers, offsets and lengths must
  // be multiples of the logical sector size, as scan blocks are.
  std::unique_ptr<ReadQueue> OpenReadQueue(const std::shared_ptr<Source>&, u32 depth) override {
    return MakeUringReadQueue(fd_.get(), depth);
  }

 private:
  std::string path_;
  FileDescriptor fd_;
  u64 size_;
  u32 logicalSector_;
  AlignedBuffer scratch_;
  std::size_t scratchBytes_ = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const u8> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  u64 SizeBytes() const override { return bytes_.size(); }
  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds) override {
    if (byteOffset >= bytes_.size()) return {false, 0, 0};
    const std::size_t n = std::min<u64>(out.size(), bytes_.size() - byteOffset);
    std::memcpy(out.data(), bytes_.data() + byteOffset, n);
    return {n == out.size(), n, 0};
  }

 private:
  std::vector<u8> bytes_;
};

// Runs the inner source's reads on a thread of its own (see MakeTimedSource).
// Everything the worker touches lives in State, shared with the worker, so a
// worker still stuck in a dead device when the source is closed keeps its
// buffer alive and lets go of it when the read finally returns.
class TimedSource final : public Source {
 public:
  explicit TimedSource(std::unique_ptr<Source> inner) : state_(std::make_shared<State>()) {
    state_->inner = std::move(inner);
    size_ = state_->inner->SizeBytes();
    blockDevice_ = state_->inner->IsBlockDevice();
    std::thread([state = state_] { Work(*state); }).detach();
  }
  ~TimedSource() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->quit = true;
    }
    state_->wake.notify_all();
  }
  u64 SizeBytes() const override { return size_; }
  bool IsBlockDevice() const override { return blockDevice_; }
  // Queued reads bypass the worker thread: they carry their own time-outs.
  std::unique_ptr<ReadQueue> OpenReadQueue(const std::shared_ptr<Source>&, u32 depth) override {
    return state_->inner->OpenReadQueue(nullptr, depth);
  }

  ReadResult Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds timeout) override {
    State& st = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(st.mutex);
    // A request that timed out earlier may still be running: wait for it
    // within this request's own time budget.
    if (!st.done.wait_until(lock, deadline, [&] { return !st.busy; })) return {false, 0, ETIMEDOUT};
    if (st.buffer.size() < out.size()) st.buffer.resize(out.size());
    st.offset = byteOffset;
    st.length = out.size();
    st.busy = true;
    const u64 ticket = ++st.ticket;
    st.wake.notify_one();
    if (!st.done.wait_until(lock, deadline, [&] { return st.finishedTicket == ticket; })) {
      return {false, 0, ETIMEDOUT};
    }
    std::memcpy(out.data(), st.buffer.data(), std::min(st.result.bytes, out.size()));
    return st.result;
  }

 private:
  struct State {
    std::unique_ptr<Source> inner;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<u8> buffer;
    u64 offset = 0;
    std::size_t length = 0;
    ReadResult result;
    u64 ticket = 0;
    u64 finishedTicket = 0;
    bool busy = false;
    bool quit = false;
  };

  static void Work(State& st) {
    std::unique_lock lock(st.mutex);
    for (;;) {
      st.wake.wait(lock, [&] { return st.quit || st.busy; });
      if (!st.busy) return;  // quit with nothing to do
      const u64 ticket = st.ticket;
      std::span<u8> into(st.buffer.data(), st.length);
      const u64 offset = st.offset;
      lock.unlock();
      // No time-out here: this thread waits as long as the device needs.
      ReadResult r = st.inner->Read(offset, into, std::chrono::milliseconds::max());
      lock.lock();
      st.result = r;
      st.finishedTicket = ticket;
      st.busy = false;
      st.done.notify_all();
      if (st.quit) return;
    }
  }

  std::shared_ptr<State> state_;
  u64 size_ = 0;
  bool blockDevice_ = false;
};

std::mutex& TestSourcesMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, SourceFactory>& TestSources() {
  static std::map<std::string, SourceFactory> sources;
  return sources;
}

}  // namespace

std::unique_ptr<ReadQueue> Source::OpenReadQueue(const std::shared_ptr<Source>&, u32) { return nullptr; }

FaultySource::FaultySource(std::unique_ptr<Source> inner, FaultPlan plan)
    : inner_(std::move(inner)), plan_(std::move(plan)) {}

u64 FaultySource::SizeBytes() const { return inner_->SizeBytes(); }

void FaultySource::Transfer(std::size_t bytes) {
  if (plan_.bytesPerSecond == 0 || bytes == 0) return;
  const auto duration = std::chrono::nanoseconds(
      static_cast<long long>(static_cast<double>(bytes) * 1e9 / static_cast<double>(plan_.bytesPerSecond)));
  std::chrono::steady_clock::time_point done;
  {
    // One device: a transfer starts when the one before it has ended.
    std::lock_guard lock(bandwidthMutex_);
    deviceFreeAt_ = std::max(deviceFreeAt_, std::chrono::steady_clock::now()) + duration;
    done = deviceFreeAt_;
  }
  std::this_thread::sleep_until(done);
}

ReadResult FaultySource::Read(u64 byteOffset, std::span<u8> out, std::chrono::milliseconds timeout) {
  const long n = reads_++;
  const long inFlight = ++inFlight_;
  for (long most = mostInFlight_.load(); inFlight > most && !mostInFlight_.compare_exchange_weak(most, inFlight);) {}
  if (inFlight > 1 && failed_.load()) overlapAfterFailure_ = true;
  struct Leave {
    FaultySource& source;
    ReadResult result;
    ~Leave() {
      if (!result.ok) source.failed_ = true;
      --source.inFlight_;
    }
  } leave{*this, {}};

  if (plan_.delay.count() > 0) std::this_thread::sleep_for(plan_.delay);
  if (plan_.goneAfterReads >= 0 && n >= plan_.goneAfterReads) return leave.result = {false, 0, ENODEV};
  if (out.empty()) return leave.result = inner_->Read(byteOffset, out, timeout);
  const u64 last = byteOffset + out.size() - 1;
  for (const auto& [first, end] : plan_.slowBytes) {
    if (first <= last && end >= byteOffset) {
      std::this_thread::sleep_for(plan_.slowDelay);
      break;
    }
  }
  for (const auto& [first, end] : plan_.badBytes) {
    if (first <= last && end >= byteOffset) {
      // Deliver the good bytes in front of the bad range, as a device would.
      const std::size_t good = first > byteOffset ? static_cast<std::size_t>(first - byteOffset) : 0;
      ReadResult r = inner_->Read(byteOffset, out.first(good), timeout);
      Transfer(r.bytes);
      return leave.result = {false, r.bytes, EIO};
    }
  }
  leave.result = inner_->Read(byteOffset, out, timeout);
  Transfer(leave.result.bytes);
  return leave.result;
}

std::unique_ptr<ReadQueue> FaultySource::OpenReadQueue(const std::shared_ptr<Source>& self, u32 depth) {
  if (!plan_.queuedReads || self.get() != this) return nullptr;
  return MakeThreadReadQueue(self, depth);
}

void RegisterTestSource(const std::string& path, SourceFactory factory) {
  std::lock_guard lock(TestSourcesMutex());
  if (factory) {
    TestSources()[path] = std::move(factory);
  } else {
    TestSources().erase(path);
  }
}

namespace {

std::mutex& BadAreasMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<std::pair<u64, u64>>>& BadAreas() {
  static std::map<std::string, std::vector<std::pair<u64, u64>>> areas;
  return areas;
}

OpenResult OpenSourceDirect(const std::string& path);

}  // namespace

void SetSourceBadAreas(const std::string& path, std::vector<std::pair<u64, u64>> badBytes) {
  std::lock_guard lock(BadAreasMutex());
  if (badBytes.empty()) {
    BadAreas().erase(path);
  } else {
    BadAreas()[path] = std::move(badBytes);
  }
}

OpenResult OpenSource(const std::string& path) {
  OpenResult opened;
  SourceFactory factory;
  {
    std::lock_guard lock(TestSourcesMutex());
    auto it = TestSources().find(path);
    if (it != TestSources().end()) factory = it->second;
  }
  // Called without the lock: a factory may open another source.
  if (factory) opened = factory();
  if (!opened.source && opened.error == 0) opened = OpenSourceDirect(path);
  if (!opened.source) return opened;
  std::lock_guard lock(BadAreasMutex());
  auto bad = BadAreas().find(path);
  if (bad == BadAreas().end()) return opened;
  FaultPlan plan;
  plan.badBytes = bad->second;
  opened.source = std::make_unique<FaultySource>(std::move(opened.source), std::move(plan));
  return opened;
}

namespace {

OpenResult OpenSourceDirect(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {nullptr, error};
  }
  if (S_ISREG(st.st_mode)) return {std::make_unique<ImageFileSource>(fd, static_cast<u64>(st.st_size)), 0};
  if (!S_ISBLK(st.st_mode)) {
    ::close(fd);
    return {nullptr, S_ISDIR(st.st_mode) ? EISDIR : ENODEV};
  }
  u64 size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  int logical = 512;
  if (::ioctl(fd, BLKSSZGET, &logical) != 0 || logical < 512) logical = 512;
  // Reopen with direct I/O so a scan does not push the user's working set out
  // of the page cache and a failing sector is not retried by read-ahead.
  const int directFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  int useFd = fd;
  if (directFd >= 0) {
    ::close(fd);
    useFd = directFd;
  }
  auto raw = std::make_unique<RawBlockDevice>(path, useFd, size, static_cast<u32>(logical));
  return {MakeTimedSource(std::move(raw)), 0};
}

}  // namespace

std::unique_ptr<Source> MakeMemorySource(std::span<const u8> bytes) { return std::make_unique<MemorySource>(bytes); }

std::unique_ptr<Source> MakeTimedSource(std::unique_ptr<Source> inner) {
  return std::make_unique<TimedSource>(std::move(inner));
}

bool IsDeviceGoneError(int error) { return error == ENODEV || error == ENXIO || error == ENOENT || error == ENOMEDIUM; }

std::string DescribeOpenError(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "cannot read " + path +
             ": permission denied (reading a disk needs root or membership of the 'disk' group)";
    case ENOENT: return "cannot open " + path + ": no such file or device";
    case EISDIR: return "cannot open " + path + ": it is a folder, not a disk or an image file";
    case ENOMEDIUM: return "cannot open " + path + ": no medium in the drive";
    default: return "cannot open " + path + ": " + std::strerror(error);
  }
}

}  // namespace solvane::platform
