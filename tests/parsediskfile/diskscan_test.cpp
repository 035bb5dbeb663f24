/*
 * Tests DiskScan by running it over an in-memory sparse disk that is registered under a test path,
 * often wrapped in a fault-injecting source that adds delays, bad bytes, slow bytes or a vanishing
 * device. RecordingClassifier records the start LBA of each block in the order it is classified,
 * and TestFrontEnd counts the window callbacks and can act inside them, for example by answering a
 * device-lost prompt. Time comes only from the fixture's atomic millisecond counter, so tests move
 * the clock by hand. Most tests go through Run (set device, construct, Start, Join); others drive
 * Start, Pause, Continue and Stop themselves, or call BeginScan alone to inspect the queue.
 */
#include "parsediskfile/diskscan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "platform/readqueue.h"
#include "platform/source.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

using namespace std::chrono_literals;
// Chunk size in sectors; every expected LBA below is a multiple of it. The first test expects a
// one-sector read at byte offset C * 512 on a 16385-sector device, so it relies on C being 16384.
constexpr u64 C = kChunkSectors;

// Keeps the block LBAs behind a mutex because blocks are classified off the test thread while the
// test may read the list.
class RecordingClassifier : public BlockClassifier {
 public:
  u32 HandNewReadData(DiskScan& scan, const ScanBlock& block) override {
    std::lock_guard lock(mutex);
    lbas.push_back(block.Lba());
    // Bumps the scan's file counter once per block, so the scan sees one found file per classified
    // block.
    ++scan.Counters().files;
    return 0;
  }
  // Returns a copy taken under the lock, so it can be called while the scan is still running.
  std::vector<u64> Lbas() {
    std::lock_guard lock(mutex);
    return lbas;
  }
  std::mutex mutex;
  std::vector<u64> lbas;
};

// Plain counters are atomics because the scan calls in from its own threads. The messages and the
// last prompt are guarded by the mutex.
class TestFrontEnd : public ScanFrontEnd {
 public:
  void ResultsPending() override {
    ++pending;
    if (onPending) onPending();
  }
  void ResultsReady() override { ++ready; }
  // Stores the prompt before calling the hook, so a test whose hook never answers can still check
  // later whether the scan withdrew it.
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override {
    ++lost;
    {
      std::lock_guard lock(mutex);
      lastPrompt = prompt;
    }
    if (onLost) onLost(prompt);
  }
  void ShowMessage(const std::u16string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back(text);
  }
  // Gives the same answer to every question, set by answerYes before the scan starts, and counts
  // how often it was asked.
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override {
    ++questions;
    return answerYes;
  }
  std::size_t MessageCount() {
    std::lock_guard lock(mutex);
    return messages.size();
  }

  std::atomic<int> pending{0};
  std::atomic<int> ready{0};
  std::atomic<int> lost{0};
  std::atomic<int> questions{0};
  bool answerYes = false;
  std::function<void(std::shared_ptr<DeviceLostPrompt>)> onLost;
  std::function<void()> onPending;
  std::mutex mutex;
  std::vector<std::u16string> messages;
  std::shared_ptr<DeviceLostPrompt> lastPrompt;
};

// Searches the recent log buffer for a substring anywhere in a line.
bool LogHas(const std::string& text) {
  for (const std::string& line : RecentLogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class DiskScanTest : public ::testing::Test {
 protected:
  // Resets process-wide state (the closing flag and the last read error) so a previous test's
  // values cannot leak into this one.
  void SetUp() override {
    disk = std::make_shared<testing::SparseDisk>();
    SetProgramClosing(false);
    GetReadState().LastReadError = 0;
  }
  void TearDown() override {
    // Unregisters the factory, so a later test that forgets to register one opens nothing rather
    // than this test's disk.
    platform::RegisterTestSource(path, nullptr);
    SetProgramClosing(false);
  }

  // A device of sectorCount sectors: the sparse disk behind the plan's faults.
  PartInfo MakeDevice(u64 sectorCount, platform::FaultPlan plan = {}) {
    // The size is set on the shared disk, and the factory captures the disk pointer and the plan
    // by value. Each open the scan makes therefore builds a new fault wrapper with the same plan
    // over the same disk contents.
    disk->sectorCount = sectorCount;
    auto d = disk;
    platform::RegisterTestSource(path, [d, plan] {
      return platform::OpenResult{
          std::make_unique<platform::FaultySource>(std::make_unique<testing::SparseSource>(d), plan), 0};
    });
    PartInfo part;
    part.DevicePath = path;
    part.DisplayName = u"Test disk";
    part.StartLba = 0;
    part.SectorCount = sectorCount;
    part.DevSectors = sectorCount;
    part.DevKind = DeviceKind::kDisk;
    return part;
  }

  // An assembly delay of zero lets assembly begin as soon as reading ends. The clock reads
  // clockMs, so elapsed time changes only when a test adds to it.
  ScanSetup Setup(ScanMode mode = ScanMode::kDeepScan) {
    ScanSetup s;
    s.mode = mode;
    s.param.Options = DefaultScanOptions(mode);
    s.plugins.classifier = classifier;
    s.assemblyDelay = 0ms;
    s.clock = [this] { return clockMs.load(); };
    return s;
  }

  // Runs a scan of part to its end.
  void Run(const PartInfo& part, ScanSetup setup) {
    SetCurrDevice(part);
    scan = std::make_unique<DiskScan>(state, std::move(setup), &frontEnd, mailbox);
    scan->Start();
    scan->Join();
  }

  const std::string path = "mem:scan-test";
  std::shared_ptr<testing::SparseDisk> disk;
  std::shared_ptr<RecordingClassifier> classifier = std::make_shared<RecordingClassifier>();
  TestFrontEnd frontEnd;
  ScanStateCell state{kScanRunning};
  ScanInfoMailbox mailbox;
  // Starts well above zero, so a time stamp of zero is never a real clock reading.
  std::atomic<u64> clockMs{1'000'000};
  std::unique_ptr<DiskScan> scan;
};

// Sector 16384 is filled, so the second chunk holds data on the device's one extra sector.
TEST_F(DiskScanTest, A16385SectorDeviceIsReadAsTwoChunks) {
  disk->At(16384).fill(0xAB);
  Run(MakeDevice(16385), Setup());
  EXPECT_EQ(state.load(), kScanFinished);
  EXPECT_EQ(classifier->Lbas(), (std::vector<u64>{0, C}));
  // The second read is cut to its one sector.
  bool oneSector = false;
  // The requests are pairs of byte offset and length; only the read at sector C must be cut to 512
  // bytes.
  for (const auto& [offset, length] : disk->requests) oneSector |= offset == C * 512 && length == 512;
  EXPECT_TRUE(oneSector);
  // Processed sectors count whole chunks (2 * C), while TotalSectors keeps the device's true size.
  EXPECT_EQ(scan->ProcessedSectors(), 2 * C);
  EXPECT_EQ(scan->TotalSectors(), 16385u);
  // The value 2 marks a processed chunk in the map.
  EXPECT_EQ(scan->Map().Copy(), (std::vector<u8>{2, 2}));
  EXPECT_EQ(frontEnd.pending, 1);
  EXPECT_EQ(frontEnd.ready, 1);
  EXPECT_TRUE(scan->Done());
}

TEST_F(DiskScanTest, PriorityChunksComeBeforeTheSweepWhichSkipsThem) {
  PartInfo part = MakeDevice(40 * C);
  ScanSetup setup = Setup();
  // The range runs from 20C + 100 up to 24C + 100. Flooring both ends gives chunks 20 to 24, five
  // chunks.
  setup.param.PrioStartLba = 20 * C + 100;
  setup.param.PrioSectors = 4 * C;  // chunks 20 .. 24
  Run(part, setup);
  std::vector<u64> expected;
  for (u64 i = 20; i <= 24; ++i) expected.push_back(i * C);
  for (u64 i = 0; i < 40; ++i) {
    if (i < 20 || i > 24) expected.push_back(i * C);
  }
  EXPECT_EQ(classifier->Lbas(), expected);
  EXPECT_EQ(scan->PrioTotal(), 5u);
}

TEST_F(DiskScanTest, APartitionRangeIsSweptFromItsChunkToTheChunkAfterItsEnd) {
  PartInfo part = MakeDevice(64 * C);
  // The start floors to chunk 10. The end is 10C + 63 + 5C - 63 = 15C, which is the start of chunk
  // 15.
  part.StartLba = 10 * C + 63;
  part.SectorCount = 5 * C - 63;  // ends exactly on the boundary of chunk 15
  part.DevKind = DeviceKind::kPartition;
  Run(part, Setup());
  // The inclusive last chunk: the chunk that starts at the range end is read too.
  EXPECT_EQ(classifier->Lbas(), (std::vector<u64>{10 * C, 11 * C, 12 * C, 13 * C, 14 * C, 15 * C}));
  EXPECT_EQ(scan->RangeFirstChunk(), 10 * C);
  EXPECT_EQ(scan->RangeLastChunk(), 15 * C);
}

// A device of zero sectors must end in kScanStopped with one message and a logged exception, with
// no blocks read and no results pending.
TEST_F(DiskScanTest, AZeroSizedDeviceFailsTheScanInsteadOfEndingTheProgram) {
  PartInfo part = MakeDevice(0);
  part.DevSectors = 0;
  Run(part, Setup());
  EXPECT_EQ(state.load(), kScanStopped);
  EXPECT_TRUE(LogHas("Exception: Dev size failed!"));
  EXPECT_EQ(frontEnd.MessageCount(), 1u);
  EXPECT_EQ(frontEnd.pending, 0);
  EXPECT_TRUE(classifier->Lbas().empty());
  EXPECT_TRUE(scan->Done());
}

TEST_F(DiskScanTest, UnreadableBlocksStayUnprocessedAndAreReportedFromFivePercent) {
  // One bad sector in chunk 3 of 20: 1 of 20 blocks failed, 5 %.
  platform::FaultPlan plan;
  // The range's first and last byte are both the first byte of sector 3C + 7, so only chunk 3 has
  // a failing read.
  plan.badBytes = {{(3 * C + 7) * 512, (3 * C + 7) * 512}};
  Run(MakeDevice(20 * C, plan), Setup());
  EXPECT_EQ(state.load(), kScanFinished);
  const std::vector<u64> seen = classifier->Lbas();
  EXPECT_EQ(seen.size(), 19u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 3 * C), 0);
  EXPECT_EQ(scan->ProcessedSectors(), 19 * C);
  // A failed chunk is not left marked as in progress; the scan puts it back to kChunkNotRead when
  // it ends.
  EXPECT_EQ(scan->Map().Get(3), kChunkNotRead);  // back to 0 when the scan ended
  // Both counters are global read statistics: every block attempt is counted once, and failures
  // are counted separately.
  EXPECT_EQ(GetReadState().ScanBlockReads, 20u);
  EXPECT_EQ(GetReadState().ScanBlockFails, 1u);
  EXPECT_TRUE(LogHas("Disk scan error: 1 / 20"));
  EXPECT_EQ(frontEnd.MessageCount(), 1u);
}

// A source that answers through one fault-injecting device the test keeps,
// whatever the scan opens and closes.
class SharedFaultySource final : public platform::Source {
 public:
  // Every Source this factory hands out forwards to the same FaultySource, so the test can read
  // that device's in-flight statistics after the scan has closed its handles.
  explicit SharedFaultySource(std::shared_ptr<platform::FaultySource> device) : device_(std::move(device)) {}
  u64 SizeBytes() const override { return device_->SizeBytes(); }
  platform::ReadResult Read(u64 offset, std::span<u8> out, std::chrono::milliseconds timeout) override {
    return device_->Read(offset, out, timeout);
  }
  // The shared device is passed in place of the caller's source pointer, so queued reads are
  // served and counted by the one device the test inspects.
  std::unique_ptr<platform::ReadQueue> OpenReadQueue(const std::shared_ptr<platform::Source>&, u32 depth) override {
    return device_->OpenReadQueue(device_, depth);
  }

 private:
  std::shared_ptr<platform::FaultySource> device_;
};

class QueuedReadTest : public DiskScanTest {
 protected:
  // Restores the global large time-out, which one test lowers to 100 ms.
  void TearDown() override {
    GetReadState().LargeTimeoutMs = 8000;
    DiskScanTest::TearDown();
  }
  // A device of sectorCount sectors that takes several requests at once.
  PartInfo MakeQueuedDevice(u64 sectorCount, platform::FaultPlan plan) {
    disk->sectorCount = sectorCount;
    // Lets the fault source accept several outstanding requests through a read queue.
    plan.queuedReads = true;
    device = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk), plan);
    auto d = device;
    platform::RegisterTestSource(path, [d] {
      return platform::OpenResult{std::make_unique<SharedFaultySource>(d), 0};
    });
    PartInfo part = MakeDevice(sectorCount);
    // MakeDevice registered its own per-open factory on the same path, so the shared-device
    // factory is registered again after it.
    platform::RegisterTestSource(path, [d] {
      return platform::OpenResult{std::make_unique<SharedFaultySource>(d), 0};
    });
    return part;
  }
  ScanSetup QueuedSetup() {
    ScanSetup s = Setup();
    // Allows two requests in flight. MostInFlight is expected to reach exactly this depth.
    s.readQueueDepth = 2;
    return s;
  }
  // Lists the chunk starts 0 to count - 1, leaving out index except. The all-ones default matches
  // no index.
  std::vector<u64> AllChunks(u64 count, u64 except = ~u64{0}) {
    std::vector<u64> v;
    for (u64 k = 0; k < count; ++k) {
      if (k != except) v.push_back(k * C);
    }
    return v;
  }
  std::shared_ptr<platform::FaultySource> device;
};

TEST_F(QueuedReadTest, TwoRequestsInFlightUntilOneFailsThenOneAtATime) {
  platform::FaultPlan plan;
  plan.delay = 20ms;  // requests overlap, even on a busy machine
  // Puts the bad sector in chunk 6, so blocks 0 to 5 are read through the queue before the
  // failure.
  plan.badBytes = {{(6 * C + 7) * 512, (6 * C + 7) * 512}};
  Run(MakeQueuedDevice(20 * C, plan), QueuedSetup());
  EXPECT_EQ(state.load(), kScanFinished);
  // The same as reading one request at a time: every block but the bad one,
  // in order, and the bad one counted once.
  EXPECT_EQ(classifier->Lbas(), AllChunks(20, 6));
  EXPECT_EQ(GetReadState().ScanBlockReads, 20u);
  EXPECT_EQ(GetReadState().ScanBlockFails, 1u);
  const ReaderStats& r = scan->Reader();
  EXPECT_TRUE(r.fellBack);
  // Blocks 0 to 5 went together; the one in flight beside the bad one may
  // still have come back whole.
  EXPECT_GE(r.queued, 6u);
  EXPECT_GE(r.single, 13u);
  // Each of the 20 blocks is counted once, either as queued or as single, so the reader's counts
  // must add up to the block count.
  EXPECT_EQ(r.queued + r.single, 20u);
  EXPECT_EQ(device->MostInFlight(), 2);
  // After the failure, the device must never see two requests at once again.
  EXPECT_FALSE(device->OverlapAfterFailure());
  EXPECT_TRUE(LogHas("Scan reads one request at a time from now on"));
}

TEST_F(QueuedReadTest, ATimedOutRequestIsLeftBehindAndTheRestIsReadAlone) {
  // A 100 ms time-out against a 400 ms slow range makes the queued read of chunk 3 time out.
  GetReadState().LargeTimeoutMs = 100;
  platform::FaultPlan plan;
  plan.slowBytes = {{(3 * C) * 512, (3 * C) * 512}};
  plan.slowDelay = 400ms;
  // Puts known data in the slow chunk; the classifier list still expects chunk 3, so it must come
  // back whole on the single read.
  disk->At(3 * C + 1).fill(0x3C);
  Run(MakeQueuedDevice(12 * C, plan), QueuedSetup());
  EXPECT_EQ(state.load(), kScanFinished);
  // The slow block is read again on its own (slowly, but within no time-out
  // of this device), and nothing is lost or out of order.
  EXPECT_EQ(classifier->Lbas(), AllChunks(12));
  EXPECT_EQ(GetReadState().ScanBlockFails, 0u);
  EXPECT_TRUE(scan->Reader().fellBack);
  EXPECT_GE(scan->Reader().queued, 3u);
  EXPECT_TRUE(LogHas("timed out"));
}

TEST_F(QueuedReadTest, ADeviceWithoutQueuesIsReadOneRequestAtATime) {
  // MakeDevice leaves queuedReads off, so the source offers no queue. Every block is read singly,
  // and there is no fallback because no queued read ever failed.
  Run(MakeDevice(5 * C), QueuedSetup());
  EXPECT_EQ(classifier->Lbas(), AllChunks(5));
  EXPECT_EQ(scan->Reader().single, 5u);
  EXPECT_EQ(scan->Reader().queued, 0u);
  EXPECT_FALSE(scan->Reader().fellBack);
}

TEST(ScanErrorsTest, FivePercentIsTheThreshold) {
  struct Case {
    u32 failed;
    u32 read;
    bool shown;
  } cases[] = {{0, 0, false}, {0, 100, false}, {4, 100, false}, {5, 100, true},
               {1, 20, true}, {1, 21, false},  {3, 3, true}};
  for (const Case& c : cases)
    EXPECT_EQ(ScanErrorsWorthReporting(c.failed, c.read), c.shown) << c.failed << "/" << c.read;
}

TEST_F(DiskScanTest, ALostDeviceIsAskedForAndTheBlockReadAgainAfterRetry) {
  // The first handle goes away after 20 requests of 1 MiB (inside block 3);
  // the device opens again healthy.
  auto opens = std::make_shared<std::atomic<int>>(0);
  disk->sectorCount = 8 * C;
  auto d = disk;
  platform::RegisterTestSource(path, [d, opens] {
    platform::FaultPlan plan;
    // Only the first open gets goneAfterReads, so the handle reopened after the prompt reads
    // normally.
    if ((*opens)++ == 0) plan.goneAfterReads = 20;
    return platform::OpenResult{
        std::make_unique<platform::FaultySource>(std::make_unique<testing::SparseSource>(d), plan), 0};
  });
  PartInfo part;
  part.DevicePath = path;
  part.DisplayName = u"Card reader";
  part.SectorCount = part.DevSectors = 8 * C;
  std::vector<u32> statesWhileAsking;
  // Runs on the scan's thread while it waits for an answer. It records the state, checks that the
  // prompt names the device, and answers retry.
  frontEnd.onLost = [&](std::shared_ptr<DeviceLostPrompt> prompt) {
    statesWhileAsking.push_back(state.load());
    EXPECT_NE(prompt->Text().find(u"Card reader"), std::u16string::npos);
    prompt->Answer(true);
  };
  Run(part, Setup());
  EXPECT_EQ(frontEnd.lost, 1);
  EXPECT_EQ(statesWhileAsking, (std::vector<u32>{kScanPaused}));  // paused while asking
  EXPECT_EQ(state.load(), kScanFinished);
  std::vector<u64> expected;
  for (u64 i = 0; i < 8; ++i) expected.push_back(i * C);
  EXPECT_EQ(classifier->Lbas(), expected);
  // Two opens: the first handle and the reopen after retry. All eight blocks are still classified
  // in order, so the block that was cut off is read again.
  EXPECT_EQ(*opens, 2);
}

TEST_F(DiskScanTest, CancelOnALostDeviceStopsTheScanWithoutAssembly) {
  platform::FaultPlan plan;
  // After 10 requests, at most block 0 can have finished, which is why at most one LBA may be
  // recorded.
  plan.goneAfterReads = 10;
  PartInfo part = MakeDevice(8 * C, plan);
  frontEnd.onLost = [](std::shared_ptr<DeviceLostPrompt> prompt) { prompt->Answer(false); };
  Run(part, Setup());
  EXPECT_EQ(state.load(), kScanStopped);
  EXPECT_EQ(frontEnd.lost, 1);
  EXPECT_LE(classifier->Lbas().size(), 1u);  // at most block 0, read before the loss
  EXPECT_EQ(frontEnd.pending, 0);
  EXPECT_EQ(frontEnd.ready, 0);
}

TEST_F(DiskScanTest, AnUnansweredDeviceLostPromptDoesNotHoldAStoppingScan) {
  platform::FaultPlan plan;
  // The first request already fails, so the prompt comes before any block is read.
  plan.goneAfterReads = 0;
  SetCurrDevice(MakeDevice(4 * C, plan));
  scan = std::make_unique<DiskScan>(state, Setup(), &frontEnd, mailbox);
  scan->Start();
  // The window never answers: it is closing and waits for the workers.
  for (int i = 0; i < 1000 && frontEnd.lost == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(frontEnd.lost, 1);
  // With the program closing, Stop must withdraw the unanswered prompt, or Join would wait
  // forever.
  SetProgramClosing(true);
  scan->Stop();
  scan->Join();
  EXPECT_TRUE(scan->Done());
  EXPECT_TRUE(frontEnd.lastPrompt->Withdrawn());
  EXPECT_EQ(frontEnd.pending, 0);
}

TEST_F(DiskScanTest, PauseHoldsTheReaderAndTheClock) {
  platform::FaultPlan plan;
  plan.delay = 5ms;  // 8 requests a block: about 40 ms a block
  disk->sectorCount = 64 * C;
  auto d = disk;
  std::atomic<long> reads{0};
  platform::RegisterTestSource(path, [d, plan, &reads] {
    // Counts every Read on each opened handle into the test's counter, which outlives the scan.
    class Counting : public platform::Source {
     public:
      Counting(std::unique_ptr<platform::Source> inner, std::atomic<long>& n) : inner_(std::move(inner)), n_(n) {}
      u64 SizeBytes() const override { return inner_->SizeBytes(); }
      platform::ReadResult Read(u64 at, std::span<u8> out, std::chrono::milliseconds t) override {
        ++n_;
        return inner_->Read(at, out, t);
      }

     private:
      std::unique_ptr<platform::Source> inner_;
      std::atomic<long>& n_;
    };
    return platform::OpenResult{
        std::make_unique<Counting>(
            std::make_unique<platform::FaultySource>(std::make_unique<testing::SparseSource>(d), plan), reads),
        0};
  });
  PartInfo part;
  part.DevicePath = path;
  part.SectorCount = part.DevSectors = 64 * C;
  SetCurrDevice(part);
  scan = std::make_unique<DiskScan>(state, Setup(), &frontEnd, mailbox);
  scan->Start();
  // Waits for about two blocks' worth of requests before pausing.
  for (int i = 0; i < 1000 && reads < 16; ++i) std::this_thread::sleep_for(5ms);
  // Thirty seconds pass before the pause, so the elapsed time must then read exactly 30.
  clockMs += 30'000;
  scan->Pause();
  EXPECT_EQ(state.load(), kScanPaused);
  const u64 elapsed = scan->Timing().ElapsedSeconds();
  EXPECT_EQ(elapsed, 30u);
  // The block being read when the pause came may finish; then nothing moves.
  std::this_thread::sleep_for(400ms);
  const long readsPaused = reads.load();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(reads.load(), readsPaused);
  // Clock time that passes while paused must not be added to the elapsed time.
  clockMs += 600'000;  // ten minutes paused
  EXPECT_EQ(scan->Timing().ElapsedSeconds(), 30u);

  scan->Continue();
  for (int i = 0; i < 2000 && reads == readsPaused; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(reads.load(), readsPaused);
  // Still 30 after Continue, because the injected clock has not moved since then.
  EXPECT_EQ(scan->Timing().ElapsedSeconds(), 30u);
  scan->Join();
  EXPECT_EQ(state.load(), kScanFinished);
  EXPECT_EQ(classifier->Lbas().size(), 64u);
}

TEST_F(DiskScanTest, StopEndsBothThreadsAndAssemblesNothing) {
  platform::FaultPlan plan;
  plan.delay = 5ms;
  SetCurrDevice(MakeDevice(200 * C, plan));
  std::atomic<int> assembled{0};
  ScanSetup setup = Setup();
  // The comma expression counts the call and returns true.
  setup.plugins.assemble = [&](DiskScan&) { return ++assembled, true; };
  scan = std::make_unique<DiskScan>(state, setup, &frontEnd, mailbox);
  scan->Start();
  // Waits until at least two blocks are classified, so Stop lands in the middle of a 200-chunk
  // sweep.
  for (int i = 0; i < 1000 && classifier->Lbas().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  scan->Stop();
  scan->Join();
  EXPECT_EQ(state.load(), kScanStopped);
  EXPECT_LT(classifier->Lbas().size(), 200u);
  EXPECT_EQ(assembled, 0);
  EXPECT_EQ(frontEnd.pending, 0);
}

TEST_F(DiskScanTest, FinishedScanAssemblesAndPublishes) {
  std::vector<std::string> steps;
  ScanSetup setup = Setup();
  setup.plugins.assemble = [&](DiskScan& s) {
    steps.push_back("assemble");
    // Assembly must see the scan still in kScanRunning; kScanFinished is set only afterwards.
    EXPECT_EQ(s.State().load(), kScanRunning);  // 0 while results are assembled
    return true;
  };
  setup.plugins.publish = [&](DiskScan&) { steps.push_back("publish"); };
  setup.plugins.videoCollector = [&](DiskScan&, const ScanBlock&) { steps.push_back("video"); };
  // The window takes the scanning snapshots as it polls.
  frontEnd.onPending = [this] {
    ScanInfo drained;
    mailbox.Take(drained);
  };
  Run(MakeDevice(2 * C), setup);
  // One video call per block of the two-chunk device, then assembly, then publishing.
  EXPECT_EQ(steps, (std::vector<std::string>{"video", "video", "assemble", "publish"}));
  EXPECT_EQ(state.load(), kScanFinished);
  EXPECT_TRUE(LogHas("DiskFileScanHandEnd end"));
  // The last snapshot in the mailbox is the assembly's message.
  ScanInfo info;
  ASSERT_TRUE(mailbox.Take(info));
  EXPECT_EQ(info.Phase(), kPhaseStatusText);
}

TEST_F(DiskScanTest, TheSaveQuestionNeedsAMinuteAndHundredMiB) {
  struct Case {
    u64 chunks;
    u64 seconds;
    int asked;
  } cases[] = {{13, 120, 1}, {12, 120, 0}, {13, 59, 0}, {13, 60, 1}};
  for (const Case& c : cases) {
    frontEnd.questions = 0;
    state = kScanRunning;
    int saved = 0;
    ScanSetup setup = Setup();
    // The save reports failure, so each question that is asked adds exactly one message.
    setup.plugins.saveScan = [&](DiskScan&) { return ++saved, false; };
    frontEnd.answerYes = true;
    // The clock jumps while the first block is classified.
    auto jump = std::make_shared<std::atomic<bool>>(false);
    setup.plugins.videoCollector = [this, jump, c](DiskScan&, const ScanBlock&) {
      // The exchange makes the clock jump only once, during the first block.
      if (!jump->exchange(true)) clockMs += c.seconds * 1000;
    };
    const std::size_t messagesBefore = frontEnd.MessageCount();
    Run(MakeDevice(c.chunks * C), setup);
    EXPECT_EQ(frontEnd.questions, c.asked)
        << c.chunks << " chunks, " << c.seconds << " s, elapsed " << scan->Timing().ElapsedSeconds() << " processed "
        << scan->Map().CountProcessed() << " state " << state.load();
    EXPECT_EQ(saved, c.asked);
    // A save that failed says so.
    EXPECT_EQ(frontEnd.MessageCount() - messagesBefore, static_cast<std::size_t>(c.asked));
  }
}

TEST_F(DiskScanTest, FreeSpaceModesReadOnlyTheQueuedChunks) {
  PartInfo part = MakeDevice(64 * C);
  part.StartLba = 4 * C;
  part.SectorCount = 32 * C;
  part.FsKind = FileSystemKind::kNtfs;
  part.DevKind = DeviceKind::kVolume;
  ScanSetup setup = Setup(ScanMode::kDeletedFiles);
  setup.plugins.loadAllocationMap = [](const PartInfo& v, AllocationMap& m) {
    m.kind = AllocationMap::Kind::kClusterBitmap;
    m.clusterSectors = 8;
    m.dataStartLba = v.StartLba;
    // The volume's 32C sectors give 4C clusters of 8 sectors, and each bitmap byte covers 8
    // clusters, or 64 sectors.
    m.clusterCount = v.SectorCount / 8;
    m.bytes.assign(m.clusterCount / 8, 0xFF);
    // 0xFE frees only bit 0: the cluster at volume sector 5C, which is absolute 9C, in chunk 9.
    m.bytes[(5 * C / 8) / 8] = 0xFE;   // a free cluster in chunk 4 + 5
    // All eight clusters from volume sector 20C are free; that is absolute 24C, in chunk 24.
    m.bytes[(20 * C / 8) / 8] = 0x00;  // and in chunk 4 + 20
    return true;
  };
  Run(part, setup);
  EXPECT_TRUE(scan->FreeSpaceScan());
  EXPECT_EQ(classifier->Lbas(), (std::vector<u64>{9 * C, 24 * C}));
  // In free-space mode, the total counts only the queued chunks, not the whole volume.
  EXPECT_EQ(scan->TotalSectors(), 2 * C);
  EXPECT_EQ(scan->ProcessedSectors(), 2 * C);
  // Hits: only in the range, files only on cluster boundaries of the data area.
  EXPECT_TRUE(scan->HitInScope(4 * C + 16, true));
  EXPECT_FALSE(scan->HitInScope(4 * C + 17, true));
  EXPECT_TRUE(scan->HitInScope(4 * C + 17, false));
  EXPECT_FALSE(scan->HitInScope(3 * C, false));
  EXPECT_FALSE(scan->HitInScope(36 * C, false));
}

TEST_F(DiskScanTest, AFreeSpaceModeWithoutAnAllocationMapSweepsTheVolume) {
  PartInfo part = MakeDevice(16 * C);
  part.StartLba = 2 * C;
  part.SectorCount = 4 * C;
  part.FsKind = FileSystemKind::kFat32;
  ScanSetup setup = Setup(ScanMode::kRecycleBin);
  setup.plugins.loadAllocationMap = [](const PartInfo&, AllocationMap&) { return false; };
  Run(part, setup);
  EXPECT_FALSE(scan->FreeSpaceScan());
  // Without a map, the whole range 2C to 6C is swept, and the chunk that starts at the end is read
  // too, as with partitions.
  EXPECT_EQ(classifier->Lbas(), (std::vector<u64>{2 * C, 3 * C, 4 * C, 5 * C, 6 * C}));
}

TEST_F(DiskScanTest, LargeWholeDisksGetASurveyPassAndTakePriorityRequests) {
  // 1572864001 sectors of 512 bytes is 750 GiB plus one sector, so this disk is just over the
  // limit for a survey pass.
  const u64 sectors = 1572864001ull + 1000;  // just over 750 GiB
  PartInfo part = MakeDevice(sectors);
  SetCurrDevice(part);
  ScanSetup setup = Setup();
  setup.param.PrioStartLba = 5 * C;
  setup.param.PrioSectors = C;
  scan = std::make_unique<DiskScan>(state, setup, &frontEnd, mailbox);
  // Only builds the queue; no threads are started.
  ASSERT_TRUE(scan->BeginScan());
  const std::vector<u64> q = scan->Queue().Entries();
  ASSERT_GE(q.size(), 2u + 750);
  // The priority range 5C to 6C yields two chunks and comes first. Survey points follow every
  // 0x200000 sectors (1 GiB), starting at 0.
  EXPECT_EQ(q[0], 5 * C);
  EXPECT_EQ(q[1], 6 * C);
  EXPECT_EQ(q[2], 0u);
  EXPECT_EQ(q[3], 0x200000u);
  EXPECT_EQ(q.back() % 0x200000, 0u);
  EXPECT_LE(q.back(), scan->RangeLastChunk());
  // Survey entries count as priority too, so the priority total equals the whole queue.
  EXPECT_EQ(scan->PrioTotal(), q.size());

  EXPECT_TRUE(scan->QueuePriorityChunk(12345678));
  // A request is floored to its chunk and appended at the end of the queue.
  EXPECT_EQ(scan->Queue().Entries().back(), ChunkFloor(12345678));
  EXPECT_FALSE(scan->QueuePriorityChunk(sectors + C));  // outside the range
  // The free function has no running scan to pass the request to.
  EXPECT_FALSE(QueuePriorityChunk(0));                  // no scan runs

  // A smaller disk takes no requests.
  PartInfo small = MakeDevice(100 * C);
  SetCurrDevice(small);
  DiskScan other(state, Setup(), &frontEnd, mailbox);
  ASSERT_TRUE(other.BeginScan());
  // Without a survey, and with no priority range set, the small disk's queue stays empty and
  // requests are refused.
  EXPECT_FALSE(other.QueuePriorityChunk(5 * C));
  EXPECT_TRUE(other.Queue().Entries().empty());
}

}  // namespace
}  // namespace solvane
