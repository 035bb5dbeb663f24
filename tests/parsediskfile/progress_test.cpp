#include "parsediskfile/scanprogress.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"

namespace solvane {
namespace {

TEST(FormatDurationTest, HoursMinutesSeconds) {
  struct Case {
    u32 seconds;
    const char* text;
  } cases[] = {{0, "00"},       {59, "59"},        {60, "01:00"},     {61, "01:01"},
               {3599, "59:59"}, {3600, "1:00:00"}, {3661, "1:01:01"}, {90061, "25:01:01"}};
  for (const Case& c : cases) EXPECT_EQ(ToUtf8(FormatDuration(c.seconds)), c.text) << c.seconds;
}

struct FakeClock {
  std::atomic<u64> ms{5'000'000};
  ScanClock Fn() {
    return [this] { return ms.load(); };
  }
  void Advance(u64 seconds) { ms += seconds * 1000; }
};

TEST(ScanTimingTest, APauseDoesNotCountAsElapsed) {
  FakeClock clock;
  ScanTiming timing(clock.Fn());
  timing.Start();
  clock.Advance(90);
  EXPECT_EQ(timing.ElapsedSeconds(), 90u);
  timing.Pause();
  clock.Advance(600);  // ten minutes paused
  EXPECT_EQ(timing.ElapsedSeconds(), 90u);
  timing.Pause();  // a second press changes nothing
  timing.Resume();
  EXPECT_EQ(timing.ElapsedSeconds(), 90u);
  clock.Advance(10);
  EXPECT_EQ(timing.ElapsedSeconds(), 100u);
  timing.Resume();  // not paused: nothing to add
  EXPECT_EQ(timing.ElapsedSeconds(), 100u);
}

TEST(ScanTimingTest, RemainingTimeCountsDownThroughSmallRises) {
  FakeClock clock;
  ScanTiming timing(clock.Fn());
  timing.Start();
  EXPECT_EQ(timing.SmoothRemaining(100), 100u);
  // Rising to 105 (under 110 %): the shown value keeps counting down, one
  // second every two seconds.
  clock.ms += 1000;
  EXPECT_EQ(timing.SmoothRemaining(105), 100u);
  clock.ms += 1500;  // 2.5 s since the last change
  EXPECT_EQ(timing.SmoothRemaining(105), 99u);
  clock.ms += 1000;
  EXPECT_EQ(timing.SmoothRemaining(105), 99u);
  clock.ms += 1100;
  EXPECT_EQ(timing.SmoothRemaining(105), 98u);
  // 111 is at least 110 % of 98: shown at once.
  EXPECT_EQ(timing.SmoothRemaining(111), 111u);
  // A falling estimate is taken at once.
  EXPECT_EQ(timing.SmoothRemaining(40), 40u);
}

TEST(ScanTimingTest, ProgressLine) {
  FakeClock clock;
  ScanTiming timing(clock.Fn());
  timing.Start();
  EXPECT_EQ(timing.FormatScanProgress(0, 1000, 0, 0), u"");  // nothing in the first second

  clock.Advance(30);
  // Within the first minute: elapsed time and the read-success rate only.
  std::string line = ToUtf8(timing.FormatScanProgress(16384, 2048 * 1024, 10, 1));
  EXPECT_NE(line.find(": 30     "), std::string::npos) << line;
  EXPECT_EQ(line.find("(MB)"), std::string::npos) << line;
  EXPECT_NE(line.find(": 90%"), std::string::npos) << line;

  // After 100 s with 200 MiB/s: remaining time, speed and GB per minute.
  timing.SetProcessedAtStart(0);
  clock.Advance(70);
  const u64 processed = 200ull * 2048 * 100;  // 200 MiB/s for 100 s
  const u64 total = processed * 2;
  line = ToUtf8(timing.FormatScanProgress(processed, total, 0, 0));
  EXPECT_NE(line.find(": 01:40     "), std::string::npos) << line;
  // r = 100 s, f = 0.5: estimate 100 * 0.7 + 100 * 0.3 * 0.5 = 85.
  EXPECT_NE(line.find(": 01:25     "), std::string::npos) << line;
  EXPECT_NE(line.find(": 200(MB)/"), std::string::npos) << line;
  EXPECT_NE(line.find("  11(GB)/"), std::string::npos) << line;
  EXPECT_EQ(line.find('%'), std::string::npos) << line;  // no block read: no rate

  // Nothing processed in this run beyond what a resumed scan brought.
  timing.SetProcessedAtStart(processed);
  line = ToUtf8(timing.FormatScanProgress(processed, total, 0, 0));
  EXPECT_EQ(line.find("(MB)"), std::string::npos) << line;
}

TEST(ScanSnapshotTest, ScanningFieldsSitAtTheirOffsets) {
  ScanProgress p;
  p.total = 0x1122334455667788ull;
  p.processed = 16384;
  p.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const ScanInfo info = MakeScanningSnapshot(p);
  const ByteView b(info.bytes.data(), info.bytes.size());
  EXPECT_EQ(b.U32(0), 2u);
  EXPECT_EQ(b.U32(4), 0u);
  EXPECT_EQ(b.U64(8), p.total);
  EXPECT_EQ(b.U64(16), 16384u);
  for (u32 i = 0; i < 9; ++i) EXPECT_EQ(b.U32(24 + 4 * i), i + 1);
  const ScanProgress back = ReadScanningSnapshot(info);
  EXPECT_EQ(back.total, p.total);
  EXPECT_EQ(back.counters, p.counters);
}

TEST(ScanSnapshotTest, StatusTextsAreCutToTheirFields) {
  const std::u16string longText(300, u'x');
  ScanInfoMailbox mailbox;
  ASSERT_TRUE(PostStatusText(mailbox, u"Caption", longText, u"detail"));
  EXPECT_FALSE(PostStatusText(mailbox, u"second", u"", u""));  // unread: dropped
  ScanInfo info;
  ASSERT_TRUE(mailbox.Take(info));
  EXPECT_EQ(info.Phase(), 11u);
  const StatusText s = ReadStatusSnapshot(info);
  EXPECT_EQ(s.caption, u"Caption");
  EXPECT_EQ(s.text, std::u16string(127, u'x'));
  EXPECT_EQ(s.detail, u"detail");
  EXPECT_EQ(ByteView(info.bytes.data(), info.bytes.size()).U16(0x188 - 2), 0u);  // text terminated in its field
}

}  // namespace
}  // namespace solvane
