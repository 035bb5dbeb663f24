// The diagnostics that need the configuration: event reports (sent to a
// loopback server of the test's own), the run-state marker and the
// out-of-memory messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diagevents.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trackedalloc.h"
#include "config/config_fixture.h"
#include "config/diag_memory.h"
#include "config/diag_report.h"
#include "config/diag_runstate.h"
#include "config/registry.h"

namespace solvane {
namespace {

using ::testing::HasSubstr;

// A TCP server on 127.0.0.1 that takes whole 1104-byte records, one per
// connection, and answers each with a fixed reply.
class LoopbackServer {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back; the
  // serving thread starts last, once listenFd_ and port_ are set.
  explicit LoopbackServer(std::string reply = {}) : reply_(std::move(reply)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ only ends the Serve loop at its next poll timeout, so joining can take up to 20 ms; the
  // socket is closed after the join so Serve never polls a closed descriptor.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  std::string Port() const { return std::to_string(port_); }

  // Waits up to timeoutMs for count records.
  std::vector<EventRecord> Records(std::size_t count, int timeoutMs) {
    // Polls every 10 ms; on timeout it answers with whatever arrived, so callers compare the size
    // rather than trusting that count was reached.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      {
        std::lock_guard lock(mutex_);
        if (records_.size() >= count) return records_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 20 ms poll timeout is what lets the loop notice stop_ while no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      EventRecord record{};
      std::size_t got = 0;
      // recv may return a record in pieces; an early close or error ends the loop with got short
      // of the record size.
      while (got < record.size()) {
        const ssize_t n = ::recv(fd, record.data() + got, record.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Only whole records are kept and answered, so a short send leaves records_ unchanged.
      if (got == record.size()) {
        if (!reply_.empty()) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mutex_);
        records_.push_back(record);
      }
      ::close(fd);
    }
  }

  std::string reply_;
  int listenFd_ = -1;
  u16 port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<EventRecord> records_;
};

// The event code sits at byte 0x0A (10), just after the "DST " tag, the u32 size and the u16 at
// offset 8.
u32 CodeOf(const EventRecord& r) { return ByteView(r.data(), r.size()).U32(0x0A); }
// The text starts at 0x4F = 79: the machine id takes 64 bytes from offset 14 and a zero at 78; the
// record's zero bytes end the string.
std::string TextOf(const EventRecord& r) { return reinterpret_cast<const char*>(r.data() + 0x4F); }

// Tests set this global, and the installed source returns it, so a test changes where reports go
// without touching the configuration.
EventReportTarget target;
EventReportTarget TestTarget() { return target; }

class EventReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = {};
    SetEventReportTargetSourceForTesting(TestTarget);
  }
  // Stopping the sender first means no queued report outlives the test and reaches the next test's
  // server.
  void TearDown() override {
    StopEventReportSender();
    SetEventReportTargetSourceForTesting(nullptr);
  }
};

TEST(EventRecordLayout, FieldsAtTheirOffsets) {
  const std::string machine(80, 'M');
  const EventRecord r = BuildEventRecord(0x12345678, machine, "Mem oper: 44  \xE4\xB8\xAD");
  const ByteView v(r.data(), r.size());
  EXPECT_EQ(std::memcmp(r.data(), "DST ", 4), 0);
  EXPECT_EQ(v.U32(4), 1104u);
  EXPECT_EQ(v.U16(8), 0x0101u);
  EXPECT_EQ(v.U32(10), 0x12345678u);
  // An 80-character machine id is cut to 64 bytes and followed by a zero at 14 + 64.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 14)), std::string(64, 'M'));  // cut to 64
  EXPECT_EQ(r[14 + 64], 0);
  // Each of the three bytes of the multi-byte UTF-8 sequence comes out as '?', while the ASCII
  // text, including its two trailing spaces, is kept as is.
  EXPECT_EQ(TextOf(r), "Mem oper: 44  ???");
  EXPECT_EQ(r[1103], 0);
  const EventRecord longText = BuildEventRecord(1, "m", std::string(2000, 'x'));
  // 2000 characters are cut to 1024, which with the zero at 1103 fills the text field from 79.
  EXPECT_EQ(TextOf(longText).size(), 1024u);
}

TEST(EventRecordLayout, PathsNeverLeave) {
  // Both slash-separated and backslash-separated paths become "<path>"; text around them,
  // including double spaces, is kept.
  EXPECT_EQ(ScrubEventText("Read err /home/ann/Photos/IMG_1.JPG at 12"), "Read err <path> at 12");
  EXPECT_EQ(ScrubEventText("copy C:\\Users\\x\\a.doc  done"), "copy <path>  done");
  EXPECT_EQ(ScrubEventText("Mem oper: 18  "), "Mem oper: 18  ");
  target = {};
}

TEST_F(EventReportTest, SentAtOnceWhenJoined) {
  LoopbackServer server;
  target = {"127.0.0.1", server.Port(), true};
  EXPECT_TRUE(ReportEvent(false, 5, "disk /dev/sdb1 lost"));
  const std::vector<EventRecord> got = server.Records(1, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(CodeOf(got[0]), 5u);
  EXPECT_EQ(TextOf(got[0]), "disk <path> lost");
  // The record carries this machine's id from EventMachineId, not a value given by the caller.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data() + 14)), EventMachineId());
}

TEST_F(EventReportTest, NothingLeavesWithoutConsentOrServer) {
  LoopbackServer server;
  // Codes that were once sent without consent are no exception.
  target = {"127.0.0.1", server.Port(), false};
  // With joined false, each of these codes is refused and nothing reaches the server.
  for (u32 code : {0u, 1u, 3u, 12u, 18u, 19u, 27u, 5u}) EXPECT_FALSE(ReportEvent(false, code, "x")) << code;
  StartEventReportSender();
  // The queued report is accepted, yet after the queue drains the server still holds no record, as
  // the last check shows.
  EXPECT_TRUE(ReportEvent(true, 18, "queued"));
  EXPECT_TRUE(WaitEventQueueEmpty(5000));
  target = {"", "", true};  // joined, but no server configured
  EXPECT_FALSE(ReportEvent(false, 1, "x"));
  // Only 200 ms: nothing is expected, so waiting longer would just slow the test.
  EXPECT_TRUE(server.Records(1, 200).empty());
}

TEST_F(EventReportTest, QueuedReportsAndAllocatorEventsGoOutInOrder) {
  LoopbackServer server;
  target = {"127.0.0.1", server.Port(), true};
  // A queued report before StartEventReportSender is refused, as is one after
  // StopEventReportSender below.
  EXPECT_FALSE(ReportEvent(true, 2, "no sender yet"));
  StartEventReportSender();
  EXPECT_TRUE(ReportEvent(true, 2, "first"));
  EXPECT_TRUE(ReportEvent(true, 3, "second"));
  // A cut copy in the tracked allocator raises event 18 through base.
  void* block = TrackedAlloc(4, 60001);
  EXPECT_EQ(TrackedCopy(block, "123456", 6, 60001), 4u);
  TrackedFree(block, 60001);
  const std::vector<EventRecord> got = server.Records(3, 10000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(TextOf(got[0]), "first");
  EXPECT_EQ(TextOf(got[1]), "second");
  EXPECT_EQ(CodeOf(got[2]), kEventMemOper);
  EXPECT_EQ(TextOf(got[2]), "Mem oper: 60001  ");
  StopEventReportSender();
  EXPECT_FALSE(ReportEvent(true, 2, "after stop"));
}

TEST_F(EventReportTest, ReplyIsCutAndFailuresAreLogged) {
  LoopbackServer server(std::string(150, 'r'));
  std::string reply;
  const EventReportTarget here{"127.0.0.1", server.Port(), true};
  ASSERT_TRUE(SendEventRecord(here, BuildEventRecord(7, "m", "t"), &reply));
  // The server answers 150 bytes, but only the first 100 come back in reply.
  EXPECT_EQ(reply, std::string(100, 'r'));

  // A port where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 then closing the socket yields a port where nothing listens, so the connect
  // is refused and the last log line carries the ECONNREFUSED number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closedPort = std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  EXPECT_FALSE(SendEventRecord({"127.0.0.1", closedPort, true}, BuildEventRecord(7, "m", "t"), nullptr, 2000));
  const std::vector<std::string> lines = RecentLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(std::to_string(ECONNREFUSED)));
  // "0" and "65536" fall outside the port range, "80x" is not all digits and "" names no port;
  // each send fails.
  for (const char* port : {"0", "65536", "80x", ""}) {
    EXPECT_FALSE(SendEventRecord({"127.0.0.1", port, true}, BuildEventRecord(7, "m", "t"), nullptr)) << port;
  }
}

// A loaded variant with its settings under a private XDG_CONFIG_HOME.
class ConfiguredTest : public testing::ConfigFolderTest {
 protected:
  // XDG_CONFIG_HOME is pointed into the test folder so the settings written here never touch the
  // user's own, and TearDown puts back the old value or removes it; both brands get the same
  // VerCfg text, and the language file holds the texts the memory messages are built from.
  void Load(const std::string& brand) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    hadXdg_ = old != nullptr;
    if (hadXdg_) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", (folder_ / "xdg").c_str(), 1);
    const std::string cfg = "Default-Company: SolvaneTest\nDefault-LocalName: Diag\nDefault-Key: 101\n";
    WriteConfig(testing::BaseDat(brand, "Standard", "EN"),
                {testing::TextFile("Pavrel/VerCfg.txt", cfg), testing::TextFile("Ombrel/VerCfg.txt", cfg),
                 testing::TextFile("Lang/EN.txt",
                                   "AllocMemFailed: Not enough memory\n"
                                   "CloseOtherProgram: Close other programs, then press Retry.\n"
                                   "NeedUseOs64: Please use a 64-bit system.\n"
                                   "ConectFailedCode: Cannot connect to the server, error code %d.\n")});
    std::string error;
    // InitSoftCfg must succeed before CreateAppRegKey, and the registry values the tests read and
    // write live under that key.
    ASSERT_TRUE(InitSoftCfg(error)) << error;
    ASSERT_TRUE(CreateAppRegKey());
  }
  void TearDown() override {
    SetEventReportTargetSourceForTesting(nullptr);
    if (hadXdg_) {
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    ConfigFolderTest::TearDown();
  }
  std::string oldXdg_;
  bool hadXdg_ = false;
};

// A fresh install holds no server; server and port alone stay unusable until kRegJoinImproveSoft
// is "1", and the port " 9 " comes back trimmed to "9".
TEST_F(ConfiguredTest, FreshInstallHasNoReportTarget) {
  Load("Pavrel");
  EXPECT_FALSE(ReadEventReportTarget().Usable());
  ASSERT_TRUE(WriteAppRegValue(kRegReportServer, u"127.0.0.1"));
  ASSERT_TRUE(WriteAppRegValue(kRegReportPort, u" 9 "));
  EXPECT_FALSE(ReadEventReportTarget().Usable());  // not joined
  ASSERT_TRUE(WriteAppRegValue(kRegJoinImproveSoft, u"1"));
  const EventReportTarget t = ReadEventReportTarget();
  EXPECT_TRUE(t.Usable());
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, "9");
}

// The table fixes how MarkRun rewrites the marker: a zero mark writes "0" over any value, a
// nonzero mark starts a missing value at "1", counts a single digit up and stops at "9", while
// "12" becomes "1" and "x" stays as it was.
TEST_F(ConfiguredTest, RunMarkerSteps) {
  Load("Pavrel");
  struct Step {
    const char16_t* before;  // null: no value
    u32 mark;
    const char16_t* after;
  } steps[] = {
      {nullptr, 1, u"1"}, {u"1", 1, u"2"},  {u"2", 0, u"0"},  {u"8", 5, u"9"},
      {u"9", 1, u"9"},    {u"12", 1, u"1"}, {u"ab", 0, u"0"}, {u"x", 1, u"x"},
  };
  for (const Step& s : steps) {
    if (s.before != nullptr) {
      ASSERT_TRUE(WriteAppRegValue(kRegRunInfo, s.before));
    } else {
      ASSERT_TRUE(WriteAppRegValue(kRegRunInfo, u""));  // reads as missing
    }
    MarkRun(s.mark);
    EXPECT_EQ(ReadAppRegValue(kRegRunInfo), std::u16string(s.after)) << ToUtf8(s.before ? s.before : u"-");
  }
}

// Under Ombrel, MarkRun writes no value at all.
TEST_F(ConfiguredTest, OtherBrandsKeepNoMarker) {
  Load("Ombrel");
  MarkRun(1);
  EXPECT_FALSE(ReadAppRegValue(kRegRunInfo).has_value());
}

// A marker of "3" makes CheckLastRun true: it logs exactly one "Last run failed 3" line ending
// with the current run status text and sends kEventLastRunFailed to the test's server.
TEST_F(ConfiguredTest, LastRunFailedIsLoggedOnceAndSent) {
  Load("Pavrel");
  LoopbackServer server;
  target = {"127.0.0.1", server.Port(), true};
  SetEventReportTargetSourceForTesting(TestTarget);
  SetRunStatusText("scan running");
  ASSERT_TRUE(WriteAppRegValue(kRegRunInfo, u"3"));
  const std::size_t before = RecentLogLines().size();
  EXPECT_TRUE(CheckLastRun());
  const std::vector<std::string> lines = RecentLogLines();
  int failed = 0;
  // rfind with position 0 is a prefix test: it only matches lines that begin with the text.
  for (std::size_t i = before; i < lines.size(); ++i) failed += lines[i].rfind("Last run failed 3   ", 0) == 0;
  EXPECT_EQ(failed, 1);
  EXPECT_THAT(lines.back(), HasSubstr("   scan running"));
  const std::vector<EventRecord> got = server.Records(1, 5000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(CodeOf(got[0]), kEventLastRunFailed);
  EXPECT_THAT(TextOf(got[0]), HasSubstr("Last run failed 3"));
  SetRunStatusText("");

  // Markers "2", "0" and "33" are each not taken for a failed last run.
  for (const char16_t* marker : {u"2", u"0", u"33"}) {
    ASSERT_TRUE(WriteAppRegValue(kRegRunInfo, marker));
    EXPECT_FALSE(CheckLastRun()) << ToUtf8(marker);
  }
}

TEST_F(ConfiguredTest, MemoryMessagesFromTheLanguageTexts) {
  Load("Pavrel");
  // The message is the AllocMemFailed text, ": " and the request in bytes; the retry message adds
  // the CloseOtherProgram line, and the final one adds the NeedUseOs64 line only when needs64BitOs
  // is set.
  AllocFailure f = DescribeAllocFailure(64, 0, true, 16384, 100, false);
  EXPECT_EQ(AllocRetryMessage(f), u"Not enough memory: 64\nClose other programs, then press Retry.");
  EXPECT_EQ(AllocFinalMessage(f), u"Not enough memory: 64");
  f.needs64BitOs = true;
  EXPECT_EQ(AllocFinalMessage(f), u"Not enough memory: 64\nPlease use a 64-bit system.");
}

void* NoMemory(std::size_t) { return nullptr; }

// The threadsafe style runs the death test in a freshly started process, which runs the test again
// from its start, so Load runs there too; with no prompt installed and a heap that always refuses,
// the process exits with EXIT_FAILURE, and stderr holds the message with 1 << 30 = 1073741824
// bytes.
TEST_F(ConfiguredTest, CommandLineEndsWithTheMessageWhenMemoryRunsOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Load("Pavrel");
  EXPECT_EXIT(
      {
        InstallAllocFailurePrompt(nullptr);
        SetTrackedHeapForTesting(NoMemory);
        TrackedAlloc(1 << 30, 9);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "solvane: Not enough memory: 1073741824");
}

}  // namespace
}  // namespace solvane
