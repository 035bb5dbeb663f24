// What a scan tells the front end: the phase 2 (scanning) and phase 11
// (message) snapshots of the status mailbox, the scan's clock with its
// pauses, and the progress line with elapsed time, remaining time, speed and
// read-success rate.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/scaninfo.h"

namespace solvane {

inline constexpr u32 kPhaseScanning = 2;
inline constexpr u32 kPhaseStatusText = 11;

// The per-type counters of the classifier.
struct ScanCounters {
  u32 files = 0;  // files recognised by signature (types below 177)
  u32 ebrs = 0;
  u32 ntfsBoots = 0;
  u32 fatBoots = 0;  // FAT12, FAT16 and FAT32
  u32 exfatBoots = 0;
  u32 fileRecords = 0;  // NTFS FILE records
  u32 fatDirSectors = 0;
  u32 indexRecords = 0;  // NTFS INDX records
  u32 exfatDirSectors = 0;
  bool operator==(const ScanCounters&) const = default;
};

// Phase 2 fields (offsets from the start of the record).
namespace phase2 {
inline constexpr std::size_t kTotal = 0x08;      // u64 sectors to process
inline constexpr std::size_t kProcessed = 0x10;  // u64 sectors processed
inline constexpr std::size_t kFiles = 0x18;      // then eight more u32 counters
inline constexpr std::size_t kEbrs = 0x1C;
inline constexpr std::size_t kNtfsBoots = 0x20;
inline constexpr std::size_t kFatBoots = 0x24;
inline constexpr std::size_t kExfatBoots = 0x28;
inline constexpr std::size_t kFileRecords = 0x2C;
inline constexpr std::size_t kFatDirSectors = 0x30;
inline constexpr std::size_t kIndexRecords = 0x34;
inline constexpr std::size_t kExfatDirSectors = 0x38;
}  // namespace phase2

// Phase 11 fields: three zero-terminated UTF-16 texts.
namespace phase11 {
inline constexpr std::size_t kCaption = 0x08;  // 64 units
inline constexpr std::size_t kCaptionUnits = 64;
inline constexpr std::size_t kText = 0x88;  // 128 units
inline constexpr std::size_t kTextUnits = 128;
inline constexpr std::size_t kDetail = 0x188;  // 128 units
inline constexpr std::size_t kDetailUnits = 128;
}  // namespace phase11

struct ScanProgress {
  u64 total = 0;
  u64 processed = 0;
  ScanCounters counters;
};

ScanInfo MakeScanningSnapshot(const ScanProgress& progress);
ScanProgress ReadScanningSnapshot(const ScanInfo& info);

struct StatusText {
  std::u16string caption;
  std::u16string text;
  std::u16string detail;
};
ScanInfo MakeStatusSnapshot(const StatusText& status);
StatusText ReadStatusSnapshot(const ScanInfo& info);

// Posts a phase 11 snapshot (dropped when the mailbox is not empty).
bool PostStatusText(ScanInfoMailbox& mailbox, std::u16string_view caption, std::u16string_view text,
                    std::u16string_view detail);
bool PostStatusText(std::u16string_view caption, std::u16string_view text, std::u16string_view detail);

// "59", "01:01", "1:01:01".
std::u16string FormatDuration(u32 seconds);

// Milliseconds of a monotonic clock.
using ScanClock = std::function<u64()>;
u64 SteadyNowMs();

// The scan's clock: its start, the seconds spent paused, the sectors already
// processed when this run began, and the remaining-time figure shown last.
// Shared by the scan threads and the front end's render timer.
class ScanTiming {
 public:
  explicit ScanTiming(ScanClock clock = SteadyNowMs);

  // ScanStartTime = now, PausedSeconds = 0, not paused; the shown remaining
  // time starts again at 0.
  void Start();
  void Pause();   // PauseStartTime = now, the paused flag set (once)
  void Resume();  // PausedSeconds += now - PauseStartTime, the flag cleared
  bool Paused() const;

  // now - ScanStartTime - PausedSeconds; a pause still running counts as paused.
  u64 ElapsedSeconds() const;

  void SetProcessedAtStart(u64 sectors);
  u64 ProcessedAtStart() const;

  // The progress line for processed of total sectors. Empty while less than
  // a second has passed. readBlocks / failedBlocks are the scan-block read
  // counters (the success rate is shown once a block was read).
  std::u16string FormatScanProgress(u64 processed, u64 total, u32 readBlocks, u32 failedBlocks);
  // The same with the counters of the process's read state.
  std::u16string FormatScanProgress(u64 processed, u64 total);

  // The remaining-time smoothing alone: feeds a new estimate, answers the
  // seconds to show.
  u32 SmoothRemaining(u32 estimateSeconds);

 private:
  u64 NowMs() const { return clock_(); }
  u64 ElapsedSecondsLocked() const;

  ScanClock clock_;
  mutable std::mutex mutex_;
  u64 startMs_ = 0;
  u64 pausedMs_ = 0;
  u64 pauseStartMs_ = 0;
  bool paused_ = false;
  u64 processedAtStart_ = 0;
  u32 shownRemaining_ = 0;
  u64 shownChangedMs_ = 0;
};

}  // namespace solvane
