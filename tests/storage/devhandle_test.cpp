/*
 * Tests sector reads through a DevHandle opened on an in-memory disk registered under a path.
 * Every LBA holds a known nonzero byte, so the tests can tell copied data from zero fill. The read
 * counters, timeouts and sectors per read live in one shared ReadState that each test resets in
 * SetUp. FaultySource wrappers add delays, bad byte ranges or device loss, which drives the
 * timeout, counting, retry-prompt and abandon paths.
 */
#include "storage/devhandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/source.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

class ReadTest : public ::testing::Test {
 protected:
  // ReadState is shared by all reads, so counters and timeouts left over from an earlier test
  // would change these results.
  void SetUp() override {
    ReadState& st = GetReadState();
    st.SectorsPerRead = 256;
    st.LastReadError = 0;
    st.ScanBlockReads = st.ScanBlockFails = st.OtherReads = st.OtherFails = 0;
    st.SmallTimeoutMs = 4000;
    st.LargeTimeoutMs = 8000;
    disk = std::make_shared<testing::SparseDisk>();
    disk->sectorCount = 1000;
    // Each byte of sector lba is lba % 251 + 1, which ranges from 1 to 251 and is never zero. For
    // example, lba 266 holds 16 and lba 999 holds 247.
    for (u64 lba = 0; lba < disk->sectorCount; ++lba) disk->At(lba).fill(static_cast<u8>(lba % 251 + 1));
    testing::Register(path, disk);
  }
  void TearDown() override {
    // Unregisters the source and the prompt so that no later test reaches this disk or this
    // callback.
    platform::RegisterTestSource(path, nullptr);
    SetReconnectPrompt(nullptr);
  }

  // Opening through OpenDevFile sets lastLba and sizeBytes from the registered disk.
  DevHandle Open() {
    DevHandle dev;
    EXPECT_TRUE(OpenDevFile(path, dev));
    return dev;
  }

  const std::string path = "mem:read-test";
  std::shared_ptr<testing::SparseDisk> disk;
};

// Zero fill is the only way a byte can become zero, because every disk byte is at least 1.
bool AllZero(std::span<const u8> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

TEST_F(ReadTest, OpenSetsLastLbaFromSize) {
  DevHandle dev = Open();
  EXPECT_EQ(dev.lastLba, 999u);
  EXPECT_EQ(dev.sizeBytes, 1000u * 512);
}

TEST_F(ReadTest, MemoryOnlyLbasReadAsZerosWithoutTouchingTheDevice) {
  DevHandle dev = Open();
  std::vector<u8> buffer(4 * 512, 0xCC);
  // A read at kUnknownSize returns zeros and never reaches the disk.
  EXPECT_TRUE(ReadDevSector(dev, buffer, kUnknownSize, 4));
  EXPECT_TRUE(AllZero(buffer));
  EXPECT_TRUE(disk->requests.empty());
}

TEST_F(ReadTest, ReadRunningPastTheEndIsShortenedAndZeroFilled) {
  DevHandle dev = Open();
  std::vector<u8> buffer(static_cast<std::size_t>(kScanBlockSectors) * 512, 0xCC);
  // Starting at lastLba - 100 = 899 leaves 101 real sectors (899 to 999). The rest of the block is
  // zero-filled rather than read.
  EXPECT_TRUE(ReadDevSector(dev, buffer, dev.lastLba - 100, kScanBlockSectors));
  EXPECT_EQ(buffer[0], static_cast<u8>((dev.lastLba - 100) % 251 + 1));
  EXPECT_EQ(buffer[101 * 512 - 1], static_cast<u8>(dev.lastLba % 251 + 1));
  EXPECT_TRUE(AllZero(std::span(buffer).subspan(101 * 512)));
  // A shortened read is no scan block.
  EXPECT_EQ(GetReadState().OtherReads, 1u);
  EXPECT_EQ(GetReadState().ScanBlockReads, 0u);
}

TEST_F(ReadTest, ReadAtLastLbaGivesOneSectorAndPastItFailsUncounted) {
  DevHandle dev = Open();
  std::vector<u8> buffer(8 * 512, 0xCC);
  EXPECT_TRUE(ReadDevSector(dev, buffer, dev.lastLba, 8));
  // Only the first 512 bytes come from the disk; the other seven sectors lie past the end and are
  // zeroed.
  EXPECT_FALSE(AllZero(std::span(buffer).first(512)));
  EXPECT_TRUE(AllZero(std::span(buffer).subspan(512)));
  const u32 before = GetReadState().OtherReads;
  std::fill(buffer.begin(), buffer.end(), 0xCC);
  // A read that starts past lastLba fails and zeroes the buffer, but adds to neither OtherReads
  // nor OtherFails.
  EXPECT_FALSE(ReadDevSector(dev, buffer, dev.lastLba + 1, 8));
  EXPECT_TRUE(AllZero(buffer));
  EXPECT_EQ(GetReadState().OtherReads, before);
  EXPECT_EQ(GetReadState().OtherFails, 0u);
}

TEST_F(ReadTest, RequestsAreSplitBySectorsPerRead) {
  DevHandle dev = Open();
  std::vector<u8> buffer(300 * 512);
  // With SectorsPerRead 256, reading 300 sectors from LBA 10 becomes a 256-sector request at byte
  // 5120 and a 44-sector request at byte 266 * 512 = 136192.
  ASSERT_TRUE(ReadDevSector(dev, buffer, 10, 300));
  ASSERT_EQ(disk->requests.size(), 2u);
  EXPECT_EQ(disk->requests[0], std::make_pair(u64{10 * 512}, std::size_t{256 * 512}));
  EXPECT_EQ(disk->requests[1], std::make_pair(u64{266 * 512}, std::size_t{44 * 512}));
  EXPECT_EQ(buffer[256 * 512], static_cast<u8>(266 % 251 + 1));  // second request landed at offset 131072
}

TEST_F(ReadTest, BufferTooSmallForTheCountIsRefused) {
  DevHandle dev = Open();
  std::vector<u8> buffer(512);
  // The size check comes before any request, so a 512-byte buffer for two sectors sends nothing to
  // the disk.
  EXPECT_FALSE(ReadDevSector(dev, buffer, 0, 2));
  EXPECT_TRUE(disk->requests.empty());
}

TEST_F(ReadTest, TimedOutRequestNeverWritesIntoTheReturnedBuffer) {
  platform::FaultPlan plan;
  plan.delay = std::chrono::milliseconds(400);
  const std::string slowPath = "mem:slow";
  // The registered factory wraps the same disk in a 400 ms delay and a timed source, so reads from
  // it run late.
  platform::RegisterTestSource(slowPath, [this, plan] {
    auto faulty = std::make_unique<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk), plan);
    return platform::OpenResult{platform::MakeTimedSource(std::move(faulty)), 0};
  });
  GetReadState().SmallTimeoutMs = 50;
  DevHandle dev;
  ASSERT_TRUE(OpenDevFile(slowPath, dev));
  // The buffer is heap-held and kept alive until after the late completion, so any stray write
  // into it would show up as nonzero bytes.
  auto buffer = std::make_unique<std::vector<u8>>(8 * 512, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadDevSector(dev, *buffer, 0, 8));
  // The 50 ms timeout has to end the call well before the 400 ms delay does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(GetReadState().LastReadError, ETIMEDOUT);
  EXPECT_EQ(GetReadState().ReadErrorSeen, 1u);
  // Let the late completion arrive; the caller's buffer must stay zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(AllZero(*buffer));
  // The source is usable again once the late request is over.
  GetReadState().SmallTimeoutMs = 4000;
  // With the normal timeout restored, LBA 0 reads back its byte value 1.
  EXPECT_TRUE(ReadDevSector(dev, *buffer, 0, 8));
  EXPECT_EQ((*buffer)[0], 1);
  platform::RegisterTestSource(slowPath, nullptr);
}

TEST_F(ReadTest, ReadsAfterDeviceLossAreNotCountedUntilAnotherError) {
  platform::FaultPlan plan;
  // goneAfterReads 0 makes the device gone from the first read. The bad range covers byte 512 *
  // 500, which is the start of LBA 500.
  plan.goneAfterReads = 0;
  plan.badBytes = {{512 * 500, 512 * 500}};
  auto faulty = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk), plan);
  DevHandle dev;
  dev.handle = faulty;
  dev.lastLba = 999;
  std::vector<u8> buffer(512);
  EXPECT_FALSE(ReadDevSector(dev, buffer, 1, 1));
  EXPECT_EQ(GetReadState().LastReadError, ENODEV);
  // Neither the failed read nor its fault is counted once the device is gone.
  EXPECT_EQ(GetReadState().OtherReads + GetReadState().OtherFails, 0u);

  // The device answers again; its reads stay uncounted while the last error says "gone".
  dev.handle = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk),
                                                        platform::FaultPlan{{{512 * 500, 512 * 500}}, {}, -1});
  // The new plan keeps the bad range but lets the device answer. While LastReadError is still
  // ENODEV, a successful read is not counted.
  EXPECT_TRUE(ReadDevSector(dev, buffer, 1, 1));
  EXPECT_EQ(GetReadState().OtherReads, 0u);
  EXPECT_FALSE(ReadDevSector(dev, buffer, 500, 1));  // a bad sector: EIO replaces the code
  EXPECT_EQ(GetReadState().LastReadError, EIO);
  EXPECT_EQ(GetReadState().OtherReads, 1u);
  EXPECT_EQ(GetReadState().OtherFails, 1u);
  // Once EIO has replaced ENODEV, successful reads are counted again.
  EXPECT_TRUE(ReadDevSector(dev, buffer, 1, 1));
  EXPECT_EQ(GetReadState().OtherReads, 2u);
}

TEST_F(ReadTest, ShortTransferKeepsWhatArrivedAndZerosTheRest) {
  platform::FaultPlan plan;
  // The bad byte is 100 bytes into LBA 20. Reading from LBA 10 puts it at buffer offset 10 * 512 +
  // 100.
  plan.badBytes = {{512 * 20 + 100, 512 * 20 + 100}};
  DevHandle dev;
  dev.handle = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk), plan);
  dev.lastLba = 999;
  std::vector<u8> buffer(16 * 512, 0xCC);
  EXPECT_FALSE(ReadDevSector(dev, buffer, 10, 16));
  EXPECT_EQ(buffer[0], static_cast<u8>(10 % 251 + 1));
  // Byte 99 of the LBA 20 slot arrived intact and holds 20 % 251 + 1 = 21; everything from the bad
  // byte onward is zero.
  EXPECT_EQ(buffer[10 * 512 + 99], static_cast<u8>(20 % 251 + 1));
  EXPECT_TRUE(AllZero(std::span(buffer).subspan(10 * 512 + 100)));
}

TEST_F(ReadTest, RetryAsksToReconnectAndCancelAbandonsTheHandle) {
  // A plan that is gone after 0 reads fails every read with device loss.
  auto gone = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk),
                                                       platform::FaultPlan{{}, {}, 0});
  PartInfo part;
  part.DevicePath = path;
  part.DisplayName = u"USB stick";
  part.SectorCount = 1000;
  part.DevSectors = 1000;
  part.IsUsb = 1;
  // Sets the current device, which gives the retry path a device to reopen (the registered mem
  // path) and a name to show in the prompt.
  SetCurrDevice(part);

  int prompts = 0;
  std::u16string shown;
  SetReconnectPrompt([&](const std::u16string& text) {
    ++prompts;
    shown = text;
    // Returns true on the first call to choose Retry and false on the second to choose Cancel.
    return prompts < 2;  // Retry once, then Cancel
  });
  DevHandle dev;
  dev.handle = gone;
  dev.lastLba = 999;
  std::vector<u8> buffer(512);
  // Retry re-opens the current device, which reads again.
  EXPECT_TRUE(ReadDevSectorRetry(dev, buffer, 3, 1));
  EXPECT_EQ(prompts, 1);
  EXPECT_NE(shown.find(u"USB stick"), std::u16string::npos);
  // The reopened device read LBA 3, whose bytes are 3 % 251 + 1 = 4.
  EXPECT_EQ(buffer[0], 4);

  dev.handle = gone;
  EXPECT_FALSE(ReadDevSectorRetry(dev, buffer, 3, 1));
  EXPECT_EQ(prompts, 2);
  // Cancel marks the handle abandoned.
  EXPECT_EQ(dev.abandoned, 1u);
  dev.handle = std::make_shared<testing::SparseSource>(disk);
  // Even with a working source, an abandoned handle refuses to read and does not prompt again.
  EXPECT_FALSE(ReadDevSectorRetry(dev, buffer, 3, 1));  // abandoned: no read at all
  EXPECT_EQ(prompts, 2);
}

TEST_F(ReadTest, RetryDoesNotPromptForABadSector) {
  int prompts = 0;
  SetReconnectPrompt([&](const std::u16string&) { return ++prompts, true; });
  DevHandle dev;
  dev.handle = std::make_shared<platform::FaultySource>(std::make_unique<testing::SparseSource>(disk),
                                                        platform::FaultPlan{{{0, 512 * 1000}}, {}, -1});
  dev.lastLba = 999;
  std::vector<u8> buffer(512);
  EXPECT_FALSE(ReadDevSectorRetry(dev, buffer, 3, 1));
  EXPECT_EQ(prompts, 0);
}

TEST_F(ReadTest, UsbCommandWrapperIsSkippedByOneSector) {
  // Writes the four ASCII bytes "USBC" at the start of LBA 40.
  std::copy_n("USBC", 4, disk->At(40).begin());
  DevHandle dev = Open();
  std::vector<u8> buffer(2 * 512);
  // The read asked for LBA 40 but received LBAs 41 and 42, so the marked sector is skipped and the
  // next ones fill its place.
  EXPECT_TRUE(ReadDevSectorSkipUsbc(dev, buffer, 40, 2));
  EXPECT_EQ(buffer[0], static_cast<u8>(41 % 251 + 1));
  EXPECT_EQ(buffer[512], static_cast<u8>(42 % 251 + 1));
  EXPECT_TRUE(IsUsbcSector(dev, 40));
  EXPECT_FALSE(IsUsbcSector(dev, 41));
}

TEST(PartLastLba, FollowsTheRecordAndTheReportedSize) {
  PartInfo p;
  p.StartLba = 2048;
  p.SectorCount = 1000;
  p.DevSectors = 0;
  // With no device size, the last LBA comes from the record: 2048 + 1000 - 1 = 3047.
  EXPECT_EQ(PartLastLba(p, 0), 3047u);
  p.DevSectors = 100000;  // a partition handle may read to the end of its device
  // A device sector count takes over from the record, giving 100000 - 1.
  EXPECT_EQ(PartLastLba(p, 0), 99999u);
  // A nonzero byte size wins over both: 50000 sectors give 49999.
  EXPECT_EQ(PartLastLba(p, 50000 * 512), 49999u);
  p.SectorCount = kUnknownSize;
  EXPECT_EQ(PartLastLba(p, 0), 0xFFFF'FFFF'FFFFull);
  // An unknown sector count still gives way to the byte size: 4096 sectors give 4095.
  EXPECT_EQ(PartLastLba(p, 4096 * 512), 4095u);
}

TEST(CurrDevice, SectorsPerReadFollowsTheDevice) {
  PartInfo usbSmall;
  usbSmall.IsUsb = 1;
  usbSmall.DevSectors = 0x117FFFFF;
  SetCurrDevice(usbSmall);
  // One sector below 0x11800000 keeps 256 sectors per read for USB; 0x11800000 itself raises it to
  // 2048.
  EXPECT_EQ(GetReadState().SectorsPerRead, 256u);
  PartInfo usbLarge = usbSmall;
  usbLarge.DevSectors = 0x11800000;
  SetCurrDevice(usbLarge);
  EXPECT_EQ(GetReadState().SectorsPerRead, 2048u);
  // The same small USB device with the second argument true drops to 64 sectors per read.
  SetCurrDevice(usbSmall, true);
  EXPECT_EQ(GetReadState().SectorsPerRead, 64u);
}

}  // namespace
}  // namespace solvane
