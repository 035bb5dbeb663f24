/*
 * Packs scan progress and status messages into fixed-offset ScanInfo records for the front end and
 * reads them back, formats durations, and keeps a pausable scan clock. ScanTiming guards all its
 * state with one mutex shared by the scan threads and the render timer. Start resets that state,
 * and Pause and Resume accumulate paused time. FormatScanProgress derives elapsed time, a smoothed
 * remaining time, throughput and read success rate from it.
 */
#include "parsediskfile/scanprogress.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "config/langtext.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

constexpr std::u16string_view kGap = u"     ";  // five spaces after the time parts
constexpr u64 kSectorsPerMiB = 2048;
constexpr u64 kSmoothStepMs = 2000;

std::u16string Num(u64 value) { return ToUtf16(std::to_string(value)); }

// The 24-byte buffer fits any u64; values of 100 or more print in full.
std::u16string TwoDigits(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "%02llu", static_cast<unsigned long long>(value));
  return ToUtf16(text);
}

}  // namespace

// Writes the same offsets ReadScanningSnapshot reads, so the two must change together.
ScanInfo MakeScanningSnapshot(const ScanProgress& progress) {
  ScanInfo info;
  info.SetPhase(kPhaseScanning);
  std::span<u8> b(info.bytes);
  PutU64(b, phase2::kTotal, progress.total);
  PutU64(b, phase2::kProcessed, progress.processed);
  const ScanCounters& c = progress.counters;
  PutU32(b, phase2::kFiles, c.files);
  PutU32(b, phase2::kEbrs, c.ebrs);
  PutU32(b, phase2::kNtfsBoots, c.ntfsBoots);
  PutU32(b, phase2::kFatBoots, c.fatBoots);
  PutU32(b, phase2::kExfatBoots, c.exfatBoots);
  PutU32(b, phase2::kFileRecords, c.fileRecords);
  PutU32(b, phase2::kFatDirSectors, c.fatDirSectors);
  PutU32(b, phase2::kIndexRecords, c.indexRecords);
  PutU32(b, phase2::kExfatDirSectors, c.exfatDirSectors);
  return info;
}

ScanProgress ReadScanningSnapshot(const ScanInfo& info) {
  const ByteView b(info.bytes.data(), info.bytes.size());
  ScanProgress p;
  p.total = b.U64(phase2::kTotal);
  p.processed = b.U64(phase2::kProcessed);
  p.counters.files = b.U32(phase2::kFiles);
  p.counters.ebrs = b.U32(phase2::kEbrs);
  p.counters.ntfsBoots = b.U32(phase2::kNtfsBoots);
  p.counters.fatBoots = b.U32(phase2::kFatBoots);
  p.counters.exfatBoots = b.U32(phase2::kExfatBoots);
  p.counters.fileRecords = b.U32(phase2::kFileRecords);
  p.counters.fatDirSectors = b.U32(phase2::kFatDirSectors);
  p.counters.indexRecords = b.U32(phase2::kIndexRecords);
  p.counters.exfatDirSectors = b.U32(phase2::kExfatDirSectors);
  return p;
}

ScanInfo MakeStatusSnapshot(const StatusText& status) {
  ScanInfo info;
  info.SetPhase(kPhaseStatusText);
  PutUtf16(info.bytes, phase11::kCaption, status.caption, phase11::kCaptionUnits);
  PutUtf16(info.bytes, phase11::kText, status.text, phase11::kTextUnits);
  PutUtf16(info.bytes, phase11::kDetail, status.detail, phase11::kDetailUnits);
  return info;
}

// Each region spans its unit count times two bytes, matching what MakeStatusSnapshot wrote.
StatusText ReadStatusSnapshot(const ScanInfo& info) {
  const ByteView b(info.bytes.data(), info.bytes.size());
  StatusText s;
  s.caption = Utf16FromLe(b.Sub(phase11::kCaption, phase11::kCaptionUnits * 2), phase11::kCaptionUnits);
  s.text = Utf16FromLe(b.Sub(phase11::kText, phase11::kTextUnits * 2), phase11::kTextUnits);
  s.detail = Utf16FromLe(b.Sub(phase11::kDetail, phase11::kDetailUnits * 2), phase11::kDetailUnits);
  return s;
}

bool PostStatusText(ScanInfoMailbox& mailbox, std::u16string_view caption, std::u16string_view text,
                    std::u16string_view detail) {
  return mailbox.Post(MakeStatusSnapshot({std::u16string(caption), std::u16string(text), std::u16string(detail)}));
}

bool PostStatusText(std::u16string_view caption, std::u16string_view text, std::u16string_view detail) {
  return PostStatusText(GlobalScanInfo(), caption, text, detail);
}

// Example: 7325 gives h = 2, (7325 - 7200) / 60 = 2 and 5 seconds, so "2:02:05". m counts all
// minutes but is used only when h is 0, so it is below 60 there.
std::u16string FormatDuration(u32 seconds) {
  const u32 h = seconds / 3600;
  const u32 m = seconds / 60;
  if (h != 0) return Num(h) + u":" + TwoDigits((seconds - 3600 * h) / 60) + u":" + TwoDigits(seconds % 60);
  if (m != 0) return TwoDigits(m) + u":" + TwoDigits(seconds % 60);
  return TwoDigits(seconds);
}

u64 SteadyNowMs() {
  return static_cast<u64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ScanTiming::ScanTiming(ScanClock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to the steady clock; startMs_ is set so elapsed time is defined even
  // before Start.
  if (!clock_) clock_ = SteadyNowMs;
  startMs_ = NowMs();
}

void ScanTiming::Start() {
  std::lock_guard lock(mutex_);
  startMs_ = NowMs();
  pausedMs_ = 0;
  paused_ = false;
  // Zero lets the first SmoothRemaining show its estimate directly, since any estimate is at least
  // 0 * 110 / 100.
  shownRemaining_ = 0;
  shownChangedMs_ = startMs_;
}

void ScanTiming::Pause() {
  std::lock_guard lock(mutex_);
  if (paused_) return;
  pauseStartMs_ = NowMs();
  paused_ = true;
}

void ScanTiming::Resume() {
  std::lock_guard lock(mutex_);
  if (!paused_) return;
  const u64 now = NowMs();
  // The comparison keeps a clock that has not moved forward from wrapping pausedMs_.
  if (now > pauseStartMs_) pausedMs_ += now - pauseStartMs_;
  paused_ = false;
}

bool ScanTiming::Paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

// Caller holds mutex_. Example: start 0 ms, now 10,500 ms and 2,000 ms paused give 8 seconds.
u64 ScanTiming::ElapsedSecondsLocked() const {
  u64 paused = pausedMs_;
  const u64 now = NowMs();
  if (paused_ && now > pauseStartMs_) paused += now - pauseStartMs_;
  const u64 spent = now > startMs_ ? now - startMs_ : 0;
  return spent > paused ? (spent - paused) / 1000 : 0;
}

u64 ScanTiming::ElapsedSeconds() const {
  std::lock_guard lock(mutex_);
  return ElapsedSecondsLocked();
}

void ScanTiming::SetProcessedAtStart(u64 sectors) {
  std::lock_guard lock(mutex_);
  processedAtStart_ = sectors;
}

u64 ScanTiming::ProcessedAtStart() const {
  std::lock_guard lock(mutex_);
  return processedAtStart_;
}

u32 ScanTiming::SmoothRemaining(u32 estimate) {
  std::lock_guard lock(mutex_);
  const u64 now = NowMs();
  const u32 s = shownRemaining_;
  // An estimate at or below the shown value, or at least 10% above it, is shown at once. One less
  // than 10% higher instead lowers the shown value by one second each time more than 2000 ms have
  // passed since it last changed. Example: shown 100 with estimate 105 gives 99 after 2 s;
  // estimate 115 gives 115.
  if (s >= estimate || static_cast<u64>(estimate) >= static_cast<u64>(s) * 110 / 100) {
    if (s != estimate) shownChangedMs_ = now;
    shownRemaining_ = estimate;
  } else if (now > shownChangedMs_ + kSmoothStepMs) {
    shownRemaining_ = s - 1;
    shownChangedMs_ = now;
  }
  return shownRemaining_;
}

std::u16string ScanTiming::FormatScanProgress(u64 processed, u64 total, u32 readBlocks, u32 failedBlocks) {
  u64 e = 0;
  u64 atStart = 0;
  {
    std::lock_guard lock(mutex_);
    e = ElapsedSecondsLocked();
    atStart = processedAtStart_;
  }
  if (e == 0) return {};
  std::u16string out = GetLangText("ElapsedTime") + u": " + FormatDuration(static_cast<u32>(e)) + std::u16string(kGap);
  // Speed counts only sectors done since this run began, and waits for a full minute.
  if (e > 60 && processed > atStart) {
    const u64 done = processed - atStart;
    const u64 rate = done / e;  // sectors per second
    if (rate != 0) {
      const u32 r = processed >= total ? 0 : static_cast<u32>((total - processed) / rate);
      const double f = (total == 0 || processed >= total) ? 1.0 : static_cast<double>(processed) / total;
      // Example: total 1,000,000, processed 600,000 from 0 after 120 s gives rate 5000, r = 80, f
      // = 0.6, and an estimate of 56 + 14.4 truncated to 70. The weight 0.7 + 0.3 f shortens the
      // raw figure most early in the scan.
      const u32 estimate = static_cast<u32>(r * 0.7 + r * 0.3 * f);
      const u32 shown = SmoothRemaining(estimate);
      out += GetLangText("RemainTime") + u": " + FormatDuration(shown) + std::u16string(kGap);
    }
    // 2048 sectors of 512 bytes make one MiB; the example above gives 292 / 120 = 2 after
    // truncation.
    const u64 mbPerSecond = done / kSectorsPerMiB / e;
    out += GetLangText("Rate") + u": " + Num(static_cast<u32>(mbPerSecond)) + u"(MB)/" + GetLangText("Sec");
    const u64 gbPerMinute = mbPerSecond * 60 / 1024;
    // Needs at least 52 MB/s: 52 * 60 / 1024 = 3, while 51 gives 2.
    if (gbPerMinute > 2) out += u"  " + Num(static_cast<u32>(gbPerMinute)) + u"(GB)/" + GetLangText("Min");
  }
  if (readBlocks != 0) {
    const u64 good = readBlocks >= failedBlocks ? readBlocks - failedBlocks : 0;
    // Example: 200 reads with 3 failed give 197 * 100 / 200 = 98, truncated.
    out += u"   " + GetLangText("ReadSuccessRate") + u": " + Num(static_cast<u32>(good * 100 / readBlocks)) + u"%";
  }
  return out;
}

std::u16string ScanTiming::FormatScanProgress(u64 processed, u64 total) {
  const ReadState& st = GetReadState();
  return FormatScanProgress(processed, total, st.ScanBlockReads.load(), st.ScanBlockFails.load());
}

}  // namespace solvane
