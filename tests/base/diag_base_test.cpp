// The tracked allocator, the log sink, the thread count and the reading of
// physical memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/diagevents.h"
#include "base/log.h"
#include "base/physmem.h"
#include "base/threads.h"
#include "base/trackedalloc.h"

namespace solvane {
namespace {

using ::testing::HasSubstr;

// How often lines holding text were logged since the test began.
class LogWatch {
 public:
  LogWatch() : start_(RecentLogLines().size()) {}
  int Count(std::string_view text) const {
    const std::vector<std::string> lines = RecentLogLines();
    int n = 0;
    for (std::size_t i = std::min(start_, lines.size()); i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::size_t start_;  // lines are kept up to a cap; tests stay far below it
};

std::vector<std::pair<u32, std::string>>& RaisedEvents() {
  static std::vector<std::pair<u32, std::string>> events;
  return events;
}
void RecordEvent(u32 code, std::string_view text) { RaisedEvents().emplace_back(code, std::string(text)); }

class TrackedAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaisedEvents().clear();
    SetDiagEventSink(RecordEvent);
  }
  void TearDown() override {
    SetDiagEventSink(nullptr);
    SetTrackedHeapForTesting(nullptr);
    SetAllocFailureHandler(nullptr);
  }
};

// Each test uses call-site numbers of its own: errors are logged once per
// site for the life of the process.

TEST_F(TrackedAllocTest, BlockIsZeroedAndCountedWithItsOverhead) {
  const u64 before = TrackedTotalBytes();
  auto* block = static_cast<u8*>(TrackedAlloc(100, 1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
  EXPECT_TRUE(std::all_of(block, block + 100, [](u8 b) { return b == 0; }));
  EXPECT_EQ(TrackedSize(block), 100u);
  EXPECT_EQ(TrackedTotalBytes(), before + 109);
  // The header and the trailer of the layout.
  u16 guard = 0;
  std::memcpy(&guard, block - 8, 2);
  EXPECT_EQ(guard, kTrackedGuard);
  EXPECT_EQ(block[100], 'K');
  EXPECT_TRUE(TrackedFree(block, 1));
  EXPECT_EQ(TrackedTotalBytes(), before);
  EXPECT_EQ(TrackedAlloc(0, 1), nullptr);
  EXPECT_TRUE(TrackedFree(nullptr, 1));
}

TEST_F(TrackedAllocTest, CutCopyIsLoggedOncePerSite) {
  LogWatch log;
  void* block = TrackedAlloc(8, 2);
  const char source[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(TrackedCopy(block, source, 10, 300), 8u);
  EXPECT_EQ(std::memcmp(block, source, 8), 0);
  EXPECT_EQ(log.Count("Mem oper: 300"), 1);
  EXPECT_EQ(TrackedCopy(block, source, 10, 300), 8u);
  EXPECT_EQ(log.Count("Mem oper: 300"), 1);
  // Another site logs its own first error.
  EXPECT_EQ(TrackedCopyAt(block, 6, source, 4, 301), 2u);
  EXPECT_EQ(log.Count("Mem oper: 301"), 1);
  ASSERT_EQ(RaisedEvents().size(), 2u);
  EXPECT_EQ(RaisedEvents()[0].first, kEventMemOper);
  EXPECT_EQ(RaisedEvents()[0].second, "Mem oper: 300  ");
  // Copies that fit log nothing; an offset at or past the end copies nothing.
  EXPECT_EQ(TrackedCopyAt(block, 4, source, 4, 302), 4u);
  EXPECT_EQ(TrackedCopyAt(block, 8, source, 0, 302), 0u);
  EXPECT_EQ(log.Count("Mem oper: 302"), 0);
  EXPECT_EQ(TrackedCopyAt(block, SIZE_MAX, source, 2, 303), 0u);
  EXPECT_EQ(log.Count("Mem oper: 303"), 1);
  // The trailer survived every cut copy.
  EXPECT_TRUE(TrackedFree(block, 2));
}

TEST_F(TrackedAllocTest, ForeignPointerIsLeftAlone) {
  LogWatch log;
  const u64 before = TrackedTotalBytes();
  // Memory that is not a tracked block, with a fake header in front: the
  // pointer is still not taken for a block.
  auto* foreign = static_cast<u8*>(std::malloc(64));
  std::memset(foreign, 0xAB, 64);
  const u16 guard = kTrackedGuard;
  std::memcpy(foreign + 8, &guard, 2);
  EXPECT_FALSE(TrackedFree(foreign + 16, 400));
  EXPECT_EQ(log.Count("Mem begin err: 400"), 1);
  EXPECT_EQ(foreign[0], 0xAB);  // still ours, untouched
  EXPECT_FALSE(TrackedFree(foreign, 400));
  EXPECT_EQ(log.Count("Mem begin err: 400"), 1);
  EXPECT_EQ(TrackedCopy(foreign, "x", 1, 401), 0u);
  EXPECT_EQ(log.Count("Mem begin err: 401"), 1);
  std::free(foreign);
  // A block freed twice: the second free is a foreign pointer too.
  void* block = TrackedAlloc(16, 3);
  EXPECT_TRUE(TrackedFree(block, 402));
  EXPECT_FALSE(TrackedFree(block, 402));
  EXPECT_EQ(log.Count("Mem begin err: 402"), 1);
  EXPECT_EQ(TrackedTotalBytes(), before);
  ASSERT_FALSE(RaisedEvents().empty());
  EXPECT_EQ(RaisedEvents()[0].first, kEventMemBeginErr);
}

TEST_F(TrackedAllocTest, OverrunsShowWhenFreed) {
  LogWatch log;
  const u64 before = TrackedTotalBytes();
  auto* tail = static_cast<u8*>(TrackedAlloc(32, 500));
  tail[32] = 0;  // one byte past the end: the trailer
  EXPECT_FALSE(TrackedFree(tail, 9));
  EXPECT_EQ(log.Count("Mem end err: 500"), 1);  // the block's own site
  EXPECT_EQ(TrackedTotalBytes(), before);       // freed all the same

  auto* head = static_cast<u8*>(TrackedAlloc(32, 501));
  head[-8] = 0;  // the guard word
  EXPECT_FALSE(TrackedFree(head, 502));
  EXPECT_EQ(log.Count("Mem begin err: 502"), 1);
  // A damaged header frees nothing: the block stays counted.
  EXPECT_EQ(TrackedTotalBytes(), before + 41);
}

int heapCalls = 0;
void* FailOnce(std::size_t bytes) { return heapCalls++ == 0 ? nullptr : std::malloc(bytes); }
AllocFailure seenFailure;
bool RetryHandler(const AllocFailure& failure) {
  seenFailure = failure;
  return true;
}

TEST_F(TrackedAllocTest, RefusedRequestGoesToTheHandler) {
  heapCalls = 0;
  SetTrackedHeapForTesting(FailOnce);
  SetAllocFailureHandler(RetryHandler);
  void* block = TrackedAlloc(4096, 7);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(heapCalls, 2);
  EXPECT_EQ(seenFailure.requestBytes, 4096u);
  EXPECT_TRUE(TrackedFree(block, 7));
}

void* NeverMemory(std::size_t) { return nullptr; }

TEST(TrackedAllocDeathTest, RefusedRequestWithoutRetryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetTrackedHeapForTesting(NeverMemory);
        TrackedAlloc(64, 8);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "");
}

TEST(AllocFailureRules, RetryOnlyWhereItCanHelp) {
  constexpr u64 MiB = 1024 * 1024;
  struct Case {
    u64 request, accounted;
    bool known;
    u64 total, available;
    bool os32, retry, needs64;
  } cases[] = {
      {16 * MiB, 100 * MiB, true, 16384, 2000, false, true, false},   // big busy machine, small process
      {16 * MiB, 100 * MiB, false, 0, 0, false, false, false},        // memory unknown
      {16 * MiB, 100 * MiB, true, 7168, 100, false, false, false},    // machine too small
      {16 * MiB, 100 * MiB, true, 7169, 100, false, true, false},     // just big enough
      {16 * MiB, 100 * MiB, true, 16384, 8192, false, false, false},  // half free: not busy
      {16 * MiB, 2048 * MiB, true, 16384, 100, false, false, false},  // process already large
      {100 * MiB, 1023 * MiB, true, 16384, 100, false, true, false},  // second rule
      {128 * MiB, 1023 * MiB, true, 16384, 100, false, false, false},
      {32 * MiB, 1500 * MiB, true, 16384, 100, false, false, false},
      {1 * MiB, 1001 * MiB, true, 4096, 100, true, false, true},  // 32-bit and holding much
      {1 * MiB, 1000 * MiB, true, 4096, 100, true, false, false},
  };
  for (const Case& c : cases) {
    const AllocFailure f = DescribeAllocFailure(c.request, c.accounted, c.known, c.total, c.available, c.os32);
    EXPECT_EQ(f.retryMayHelp, c.retry) << c.request << " " << c.accounted << " " << c.total << " " << c.available;
    EXPECT_EQ(f.needs64BitOs, c.needs64) << c.accounted;
  }
}

TEST(LogSink, DoublesPercentAndAppendsToTheFile) {
  char pattern[] = "/tmp/solvane-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/test.log";
  ASSERT_TRUE(OpenLogFile(path));
  LogF("progress %d%% of %s", 50, "scan");
  LogTextNum("Read err", "sector", 1234);
  CloseLogFile();
  LogLine("after close");
  const std::vector<std::string> lines = RecentLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "progress 50%% of scan");
  EXPECT_EQ(lines[lines.size() - 2], "Read err   sector   1234");
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("progress 50%% of scan\n"));
  EXPECT_THAT(text.str(), HasSubstr("Read err   sector   1234\n"));
  EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("after close")));
  std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
  EXPECT_EQ(EscapePercent("%s%%"), "%%s%%%%");
}

TEST(Threads, CountAndLogLines) {
  LogWatch log;
  const int before = BusyThreadCount();
  std::thread worker([&] {
    ThreadScope scope("DiagTestThread");
    EXPECT_EQ(BusyThreadCount(), before + 1);
  });
  worker.join();
  EXPECT_EQ(BusyThreadCount(), before);
  EXPECT_EQ(log.Count("DiagTestThread     Thread "), 2);
  const std::vector<std::string> lines = RecentLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(" begin! Thread num=" + std::to_string(before + 1) + "  ") != std::string::npos;
  }));
}

TEST(PhysicalMemory, MeminfoText) {
  u64 total = 0;
  u64 available = 0;
  EXPECT_TRUE(
      ParseMeminfo("MemTotal:       16318412 kB\nMemFree:  1 kB\nMemAvailable:   8123456 kB\n", total, available));
  EXPECT_EQ(total, 16318412u);
  EXPECT_EQ(available, 8123456u);
  EXPECT_FALSE(ParseMeminfo("MemTotal: 100 kB\n", total, available));
  EXPECT_FALSE(ParseMeminfo("MemTotal: kB\nMemAvailable: 5 kB", total, available));
  EXPECT_FALSE(ParseMeminfo("MemTotal: 99999999999999999999999 kB\nMemAvailable: 5 kB", total, available));
  u64 totalMiB = 0;
  u64 availableMiB = 0;
  ASSERT_TRUE(ReadPhysicalMemory(totalMiB, availableMiB));
  EXPECT_GT(totalMiB, 0u);
  EXPECT_LE(availableMiB, totalMiB);
}

}  // namespace
}  // namespace solvane
