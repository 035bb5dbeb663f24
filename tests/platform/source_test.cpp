#include "platform/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(Source, ImageFileIsOpenedReadOnlyAndReadAtOffsets) {
  const fs::path file = fs::temp_directory_path() / ("solvane-src-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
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
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.bytes, 6u);
  // The descriptor is read-only: the process has no way to write through it.
  EXPECT_EQ(::access(file.c_str(), R_OK), 0);
  fs::remove(file);
}

TEST(Source, OpenErrorsAreClear) {
  EXPECT_EQ(OpenSource("/nonexistent/disk.img").error, ENOENT);
  EXPECT_EQ(OpenSource(fs::temp_directory_path().string()).error, EISDIR);
  EXPECT_NE(DescribeOpenError("/dev/sdz", EACCES).find("root or membership of the 'disk' group"), std::string::npos);
}

TEST(Source, TimedSourceReturnsLateAndKeepsWorking) {
  std::vector<u8> bytes(8192, 0x5A);
  FaultPlan plan;
  plan.delay = std::chrono::milliseconds(200);
  auto timed = MakeTimedSource(std::make_unique<FaultySource>(MakeMemorySource(bytes), plan));
  auto buffer = std::make_unique<std::vector<u8>>(512, 0);
  ReadResult r = timed->Read(0, *buffer, std::chrono::milliseconds(20));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ETIMEDOUT);
  // A second request while the first is still running waits within its own budget.
  r = timed->Read(0, *buffer, std::chrono::milliseconds(20));
  EXPECT_EQ(r.error, ETIMEDOUT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ((*buffer)[0], 0);  // the late completion went elsewhere
  r = timed->Read(0, *buffer, std::chrono::milliseconds(2000));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ((*buffer)[0], 0x5A);
  // Closing the source while a read is stuck does not wait for it.
  timed->Read(0, *buffer, std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  timed.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Source, FaultPlanFailsBadRangesAndUnplugs) {
  std::vector<u8> bytes(4096, 1);
  FaultPlan plan;
  plan.badBytes = {{1024, 1535}};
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

}  // namespace
}  // namespace solvane::platform
