#include "platform/readqueue.h"

#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace solvane::platform {

namespace {

// ---------------------------------------------------------------------------
// io_uring

// The user-data word of the cancel request sent when a queue with requests
// still in flight is closed.
constexpr u64 kCancelUserData = ~u64{0};

struct UringRequest {
  u64 tag = 0;
  std::size_t length = 0;
  std::shared_ptr<void> keep;
};

// Everything the kernel may still write to, and the ring itself: moved to a
// thread of its own when the queue is closed with requests in flight.
struct UringState {
  io_uring ring{};
  bool ringOpen = false;
  int fd = -1;
  u32 depth = 0;
  u64 nextId = 1;
  std::map<u64, UringRequest> live;

  ~UringState() {
    if (ringOpen) io_uring_queue_exit(&ring);
    if (fd >= 0) ::close(fd);
  }
};

class UringReadQueue final : public ReadQueue {
 public:
  explicit UringReadQueue(std::unique_ptr<UringState> state) : st_(std::move(state)) {}

  ~UringReadQueue() override {
    if (st_->live.empty()) return;
    // Requests are still in flight: ask the kernel to cancel them and wait
    // for every completion on a thread of our own, holding their buffers.
    if (io_uring_sqe* sqe = io_uring_get_sqe(&st_->ring)) {
      io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
      io_uring_sqe_set_data64(sqe, kCancelUserData);
      io_uring_submit(&st_->ring);
    }
    std::thread([st = std::shared_ptr<UringState>(std::move(st_))] {
      while (!st->live.empty()) {
        io_uring_cqe* cqe = nullptr;
        const int rc = io_uring_wait_cqe(&st->ring, &cqe);
        if (rc == -EINTR) continue;
        if (rc < 0) return;  // the ring is broken: keep the buffers for good
        st->live.erase(io_uring_cqe_get_data64(cqe));
        io_uring_cqe_seen(&st->ring, cqe);
      }
    }).detach();
  }

  u32 Depth() const override { return st_->depth; }
  u32 InFlight() const override { return static_cast<u32>(st_->live.size()); }

  bool Submit(u64 tag, u64 byteOffset, std::span<u8> into, std::shared_ptr<void> keep) override {
    if (st_->live.size() >= st_->depth || into.size() > 0xFFFFFFFFu) return false;
    io_uring_sqe* sqe = io_uring_get_sqe(&st_->ring);
    if (sqe == nullptr) return false;
    const u64 id = st_->nextId++;
    io_uring_prep_read(sqe, st_->fd, into.data(), static_cast<unsigned>(into.size()), byteOffset);
    io_uring_sqe_set_data64(sqe, id);
    st_->live[id] = UringRequest{tag, into.size(), std::move(keep)};
    if (io_uring_submit(&st_->ring) < 1) {
      // Not handed to the kernel: nothing will write into the buffer.
      st_->live.erase(id);
      return false;
    }
    return true;
  }

  std::optional<QueuedRead> Wait(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_peek_cqe(&st_->ring, &cqe);
      if (rc != 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        __kernel_timespec ts{};
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        rc = io_uring_wait_cqe_timeout(&st_->ring, &cqe, &ts);
        if (rc == -ETIME || rc == -EINTR || rc == -EAGAIN) continue;
        if (rc < 0) return std::nullopt;
      }
      const u64 id = io_uring_cqe_get_data64(cqe);
      const int res = cqe->res;
      io_uring_cqe_seen(&st_->ring, cqe);
      const auto it = st_->live.find(id);
      if (it == st_->live.end()) continue;
      QueuedRead done;
      done.tag = it->second.tag;
      if (res < 0) {
        done.result = {false, 0, -res};
      } else {
        const auto got = static_cast<std::size_t>(res);
        done.result = {got == it->second.length, got, 0};
      }
      st_->live.erase(it);
      return done;
    }
  }

 private:
  std::unique_ptr<UringState> st_;
};

// ---------------------------------------------------------------------------
// Threads

struct ThreadRequest {
  u64 tag = 0;
  u64 offset = 0;
  std::span<u8> into;
  std::shared_ptr<void> keep;
};

// Shared with the threads, which keep it (and the source) alive while a read
// of theirs still runs.
struct ThreadState {
  std::shared_ptr<Source> source;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<ThreadRequest> todo;
  std::deque<QueuedRead> finished;
  u32 inFlight = 0;  // submitted and not yet taken by Wait
  bool quit = false;
};

class ThreadReadQueue final : public ReadQueue {
 public:
  ThreadReadQueue(std::shared_ptr<Source> source, u32 depth) : st_(std::make_shared<ThreadState>()), depth_(depth) {
    st_->source = std::move(source);
    for (u32 i = 0; i < depth; ++i) std::thread([st = st_] { Work(*st); }).detach();
  }
  ~ThreadReadQueue() override {
    {
      std::lock_guard lock(st_->mutex);
      st_->quit = true;
      st_->todo.clear();  // never started: nothing writes into those buffers
    }
    st_->work.notify_all();
  }

  u32 Depth() const override { return depth_; }
  u32 InFlight() const override {
    std::lock_guard lock(st_->mutex);
    return st_->inFlight;
  }

  bool Submit(u64 tag, u64 byteOffset, std::span<u8> into, std::shared_ptr<void> keep) override {
    {
      std::lock_guard lock(st_->mutex);
      if (st_->inFlight >= depth_) return false;
      ++st_->inFlight;
      st_->todo.push_back(ThreadRequest{tag, byteOffset, into, std::move(keep)});
    }
    st_->work.notify_one();
    return true;
  }

  std::optional<QueuedRead> Wait(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(st_->mutex);
    if (!st_->done.wait_until(lock, deadline, [&] { return !st_->finished.empty(); })) return std::nullopt;
    QueuedRead r = st_->finished.front();
    st_->finished.pop_front();
    --st_->inFlight;
    return r;
  }

 private:
  static void Work(ThreadState& st) {
    std::unique_lock lock(st.mutex);
    for (;;) {
      st.work.wait(lock, [&] { return st.quit || !st.todo.empty(); });
      if (st.quit) return;
      ThreadRequest req = std::move(st.todo.front());
      st.todo.pop_front();
      lock.unlock();
      const ReadResult r = st.source->Read(req.offset, req.into, std::chrono::milliseconds::max());
      lock.lock();
      st.finished.push_back(QueuedRead{req.tag, r});
      req.keep.reset();
      st.done.notify_all();
    }
  }

  std::shared_ptr<ThreadState> st_;
  u32 depth_;
};

}  // namespace

std::unique_ptr<ReadQueue> MakeUringReadQueue(int fd, u32 depth) {
  if (depth == 0) return nullptr;
  auto st = std::make_unique<UringState>();
  st->depth = depth;
  // Room for every request and the cancel sent when the queue is closed.
  if (io_uring_queue_init(std::max<u32>(4, depth * 2), &st->ring, 0) < 0) return nullptr;
  st->ringOpen = true;
  st->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (st->fd < 0) return nullptr;
  return std::make_unique<UringReadQueue>(std::move(st));
}

std::unique_ptr<ReadQueue> MakeThreadReadQueue(std::shared_ptr<Source> source, u32 depth) {
  if (!source || depth == 0) return nullptr;
  return std::make_unique<ThreadReadQueue>(std::move(source), depth);
}

unsigned UsableCores() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&set));
    if (allowed > 0 && (cores == 0 || allowed < cores)) cores = allowed;
  }
  return std::max(1u, cores);
}

}  // namespace solvane::platform
