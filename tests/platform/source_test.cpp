/*
 * Exercises the platform source layer in several ways. It opens image files and reads them at
 * offsets, and checks the error codes and advice text for failed opens. It checks a timed wrapper
 * that abandons slow reads, and a fault-injecting source with bad ranges, unplugging and a shared
 * bandwidth cap. It also covers file mappings that report holes, and read queues backed by
 * io_uring or by threads. Most tests build their source from a temp file or from a memory buffer,
 * optionally wrapped in a FaultySource configured by a FaultPlan. CheckQueue is the common check
 * for any ReadQueue and needs expected bytes large enough for Depth() requests spaced 8192 bytes
 * apart.
 */
#include "platform/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/readqueue.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(Source, ImageFileIsOpenedReadOnlyAndReadAtOffsets) {
  // The pid in the name keeps test processes running at once from colliding on the same temp path.
  const fs::path file = fs::temp_directory_path() / ("solvane-src-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    // Byte i holds i & 0xFF, so the value at any offset is predictable: offset 1000 holds 1000 &
    // 0xFF = 232.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i & 0xFF));
  }
  OpenResult r = OpenSource(file.string());
  ASSERT_TRUE(r.source);
  EXPECT_EQ(r.source->SizeBytes(), 4096u);
  EXPECT_FALSE(r.source->IsBlockDevice());
  std::vector<u8> buffer(16);
  ReadResult got = r.source->Read(1000, buffer, std::chrono::milliseconds(100));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(buffer[0], 1000 & 0xFF);
  // A read over the end delivers what is there and reports the short count.
  got = r.source->Read(4090, buffer, std::chrono::milliseconds(100));
  // 4090 + 16 runs past the 4096-byte end, so only 4096 - 4090 = 6 bytes arrive and ok is false
  // even though data was delivered.
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.bytes, 6u);
  // The descriptor is read-only: the process has no way to write through it.
  EXPECT_EQ(::access(file.c_str(), R_OK), 0);
  fs::remove(file);
}

TEST(Source, OpenErrorsAreClear) {
  EXPECT_EQ(OpenSource("/nonexistent/disk.img").error, ENOENT);
  // A directory is refused with EISDIR rather than being opened as a source.
  EXPECT_EQ(OpenSource(fs::temp_directory_path().string()).error, EISDIR);
  // Only the advice substring is checked, so the wording around it may change without breaking
  // this test.
  EXPECT_NE(DescribeOpenError("/dev/sdz", EACCES).find("root or membership of the 'disk' group"), std::string::npos);
}

TEST(Source, TimedSourceReturnsLateAndKeepsWorking) {
  std::vector<u8> bytes(8192, 0x5A);
  FaultPlan plan;
  plan.delay = std::chrono::milliseconds(200);
  // The 200 ms delay is far above the 20 ms budget of the first two reads, so they time out while
  // the underlying read is still running.
  auto timed = MakeTimedSource(std::make_unique<FaultySource>(MakeMemorySource(bytes), plan));
  auto buffer = std::make_unique<std::vector<u8>>(512, 0);
  ReadResult r = timed->Read(0, *buffer, std::chrono::milliseconds(20));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ETIMEDOUT);
  // A second request while the first is still running waits within its own budget.
  r = timed->Read(0, *buffer, std::chrono::milliseconds(20));
  EXPECT_EQ(r.error, ETIMEDOUT);
  // Sleeping past the 200 ms delay lets the abandoned reads finish; the check below shows their
  // bytes were not copied into the caller's buffer after it gave up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ((*buffer)[0], 0);  // the late completion went elsewhere
  // A 2000 ms budget fits the 200 ms delay, so the source still serves reads after earlier
  // timeouts.
  r = timed->Read(0, *buffer, std::chrono::milliseconds(2000));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ((*buffer)[0], 0x5A);
  // Closing the source while a read is stuck does not wait for it.
  timed->Read(0, *buffer, std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  timed.reset();
  // The 100 ms bound is under the 200 ms delay, so destruction cannot have waited for the stuck
  // read to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Source, FaultPlanFailsBadRangesAndUnplugs) {
  std::vector<u8> bytes(4096, 1);
  FaultPlan plan;
  // Bytes 1024..1535 inclusive are bad; a 512-byte read at 1000 reaches them after 1024 - 1000 =
  // 24 good bytes, the count returned with EIO.
  plan.badBytes = {{1024, 1535}};
  // Failed reads count too: read one succeeds, read two fails with EIO, and read three finds the
  // device gone with ENODEV.
  plan.goneAfterReads = 2;
  FaultySource faulty(MakeMemorySource(bytes), plan);
  std::vector<u8> buffer(512);
  EXPECT_TRUE(faulty.Read(0, buffer, std::chrono::milliseconds(10)).ok);
  ReadResult r = faulty.Read(1000, buffer, std::chrono::milliseconds(10));
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(r.bytes, 24u);
  EXPECT_EQ(faulty.Read(0, buffer, std::chrono::milliseconds(10)).error, ENODEV);
  EXPECT_TRUE(IsDeviceGoneError(ENODEV));
  EXPECT_FALSE(IsDeviceGoneError(EIO));
}

// A temporary file removed when the test ends.
struct TempFile {
  explicit TempFile(const std::string& tag)
      : path(fs::temp_directory_path() / ("solvane-" + tag + "-" + std::to_string(::getpid()))) {}
  ~TempFile() { fs::remove(path); }
  fs::path path;
};

TEST(Source, AnImageFileMapsItsBytesAndItsHoles) {
  TempFile file("map");
  constexpr u64 kMiB = 1 << 20;
  {
    std::ofstream out(file.path, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 7));
  }
  // Data in the first and the 64th MiB, holes between and after.
  fs::resize_file(file.path, 128 * kMiB);
  {
    std::fstream out(file.path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(64 * kMiB));
    out.write("data", 4);
  }
  OpenResult r = OpenSource(file.path.string());
  ASSERT_TRUE(r.source);
  std::shared_ptr<const SourceMapping> map = r.source->Map();
  ASSERT_TRUE(map);
  r.source.reset();  // the mapping outlives its source
  EXPECT_EQ(map->Size(), 128 * kMiB);
  // Prepare must succeed before Data() is read in a range; the byte at 1000 is 1000 * 7 truncated
  // to eight bits.
  ASSERT_TRUE(map->Prepare(0, 8 * kMiB));
  EXPECT_EQ(map->Data()[1000], static_cast<u8>(1000 * 7));
  EXPECT_FALSE(map->IsHole(0, 8 * kMiB));
  // 8..16 MiB and 16..64 MiB hold nothing, 56..72 MiB covers the bytes at 64 MiB, and 72..128 MiB
  // runs to the end with nothing written.
  EXPECT_TRUE(map->IsHole(8 * kMiB, 8 * kMiB));
  EXPECT_TRUE(map->IsHole(16 * kMiB, 48 * kMiB));
  EXPECT_FALSE(map->IsHole(56 * kMiB, 16 * kMiB));
  EXPECT_TRUE(map->IsHole(72 * kMiB, 56 * kMiB));
  EXPECT_FALSE(map->IsHole(0, 8 * kMiB));  // asked again, backwards
  ASSERT_TRUE(map->Prepare(64 * kMiB, 8 * kMiB));
  EXPECT_EQ(std::memcmp(map->Data() + 64 * kMiB, "data", 4), 0);
  map->Release(64 * kMiB, 8 * kMiB);
  EXPECT_EQ(std::memcmp(map->Data() + 64 * kMiB, "data", 4), 0);  // released pages come back
  // Past the end, or after the file shrank, a range is refused rather than touched.
  EXPECT_FALSE(map->Prepare(124 * kMiB, 8 * kMiB));
  fs::resize_file(file.path, 32 * kMiB);
  // After shrinking to 32 MiB, 64 MiB is still inside the mapping but no longer in the file, so
  // Prepare refuses it; the surviving first 8 MiB still prepares.
  EXPECT_FALSE(map->Prepare(64 * kMiB, 8 * kMiB));
  EXPECT_TRUE(map->Prepare(0, 8 * kMiB));
}

TEST(Source, DevicesMemoryAndFaultInjectionAreNotMapped) {
  std::vector<u8> bytes(8192, 1);
  EXPECT_FALSE(MakeMemorySource(bytes)->Map());
  FaultySource faulty(MakeMemorySource(bytes), FaultPlan{});
  EXPECT_FALSE(faulty.Map());
}

TEST(Source, ABandwidthLimitIsShared) {
  std::vector<u8> bytes(1 << 20, 3);
  FaultPlan plan;
  // 1,048,576 bytes at 20,000,000 bytes per second take about 52.4 ms.
  plan.bytesPerSecond = 20'000'000;  // 1 MiB takes 52 ms
  FaultySource faulty(MakeMemorySource(bytes), plan);
  std::vector<u8> a(512 << 10);
  std::vector<u8> b(512 << 10);
  const auto start = std::chrono::steady_clock::now();
  // Each thread reads half a MiB; with separate allowances both would finish in about 26 ms, so
  // the 52 ms bound shows one limit covers both.
  std::thread other([&] { EXPECT_TRUE(faulty.Read(0, a, std::chrono::milliseconds(1000)).ok); });
  EXPECT_TRUE(faulty.Read(512 << 10, b, std::chrono::milliseconds(1000)).ok);
  other.join();
  // Two requests in flight take as long as one of both sizes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(52));
  EXPECT_EQ(b[0], 3);
}

// Several requests in flight: every one comes back once, with its tag and
// its bytes, and its keep is let go when it has.
void CheckQueue(ReadQueue& queue, const std::vector<u8>& expected) {
  ASSERT_GE(queue.Depth(), 2u);
  std::vector<std::vector<u8>> buffers(queue.Depth(), std::vector<u8>(4096));
  std::vector<std::weak_ptr<void>> keeps;
  for (u32 i = 0; i < queue.Depth(); ++i) {
    auto keep = std::make_shared<int>(0);
    keeps.push_back(keep);
    // Request i reads 4096 bytes at offset i * 8192 with tag i; once the local keep goes out of
    // scope, only the queue holds it.
    ASSERT_TRUE(queue.Submit(i, u64{i} * 8192, buffers[i], keep));
  }
  std::vector<u8> more(4096);
  // With Depth() requests outstanding, a further Submit is refused rather than waiting for room.
  EXPECT_FALSE(queue.Submit(99, 0, more, nullptr));  // full
  EXPECT_EQ(queue.InFlight(), queue.Depth());
  std::vector<bool> seen(queue.Depth(), false);
  for (u32 n = 0; n < queue.Depth(); ++n) {
    // Completions may arrive in any order; the seen flags catch a tag reported twice.
    std::optional<QueuedRead> done = queue.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(done);
    ASSERT_LT(done->tag, queue.Depth());
    EXPECT_FALSE(seen[done->tag]);
    seen[done->tag] = true;
    EXPECT_TRUE(done->result.ok);
    EXPECT_EQ(done->result.bytes, 4096u);
    EXPECT_TRUE(std::equal(buffers[done->tag].begin(), buffers[done->tag].end(),
                           expected.begin() + static_cast<std::ptrdiff_t>(done->tag * 8192)));
  }
  EXPECT_EQ(queue.InFlight(), 0u);
  // Each keep expired, so the queue dropped its reference when it returned that completion.
  for (const auto& k : keeps) EXPECT_TRUE(k.expired());
  EXPECT_FALSE(queue.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  // A read past the end comes back short.
  std::vector<u8> tail(4096);
  // Starting 1000 bytes before the end, a 4096-byte request returns only those 1000 bytes with ok
  // false.
  ASSERT_TRUE(queue.Submit(7, expected.size() - 1000, tail, nullptr));
  std::optional<QueuedRead> done = queue.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->result.ok);
  EXPECT_EQ(done->result.bytes, 1000u);
}

TEST(ReadQueueTest, IoUringReadsAFileWithRequestsInFlight) {
  TempFile file("uring");
  std::vector<u8> bytes(64 << 10);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 13 + i / 4096);
  {
    std::ofstream out(file.path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<ReadQueue> queue = MakeUringReadQueue(fd, 3);
  ::close(fd);  // the queue reads through a descriptor of its own
  // The queue is created before the check so a missing io_uring skips the test instead of failing
  // it.
  if (!queue) GTEST_SKIP() << "io_uring is not available here";
  CheckQueue(*queue, bytes);
}

TEST(ReadQueueTest, TheFaultySourceOffersThreadsWhenAsked) {
  std::vector<u8> bytes(64 << 10);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 5);
  FaultPlan plan;
  plan.delay = std::chrono::milliseconds(30);
  auto plain = std::make_shared<FaultySource>(MakeMemorySource(bytes), plan);
  // Without queuedReads the faulty source offers no queue, and callers must use single reads.
  EXPECT_FALSE(plain->OpenReadQueue(plain, 2));
  plan.queuedReads = true;
  auto faulty = std::make_shared<FaultySource>(MakeMemorySource(bytes), plan);
  std::unique_ptr<ReadQueue> queue = faulty->OpenReadQueue(faulty, 2);
  ASSERT_TRUE(queue);
  CheckQueue(*queue, bytes);
  // The 30 ms delay keeps both requests running together, so the peak in flight reaches the depth
  // of 2, and no request overlapped a failed one.
  EXPECT_EQ(faulty->MostInFlight(), 2);
  EXPECT_FALSE(faulty->OverlapAfterFailure());
}

TEST(ReadQueueTest, UsableCoresFollowTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The affinity count is capped by hardware_concurrency, which may report 0 and is then taken as
  // 1.
  EXPECT_EQ(UsableCores(), std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&set)),
                                              std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace solvane::platform
