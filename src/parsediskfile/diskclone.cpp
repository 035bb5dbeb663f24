/*
 * Copies a device range into an image file. DiskCloneHandThread takes blocks from the scan's ring,
 * re-reads failed ones through SalvageBlock, and writes each with WriteRange at byte offset lba
 * times the sector size. Progress, bad runs and handled runs live in outcome_ and handled_ under
 * mutex_, and Post sends them as phase 14 snapshots. At the end the runs are merged, and MapAreas
 * and WriteMap turn them into a rescue map. Create must run before the worker: without an open
 * file, the worker records EBADF and stops the scan.
 */
#include "parsediskfile/diskclone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "parsediskfile/diskscan.h"
#include "platform/source.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// Wait slice for each ring Take, so the reading-over check is repeated while the ring is empty.
constexpr auto kTakePoll = std::chrono::milliseconds(100);
// A failed block is read again in pieces of 2048 sectors, a failed piece in
// pieces of 256, then 32, 4 and single sectors.
constexpr u64 kFirstSalvagePiece = 2048;
// Piece sizes shrink by this factor: 2048, 256, 32, 4, then 4/8 = 0, which max<u64>(1, ...) raises
// to single sectors.
constexpr u64 kSalvageSplit = 8;
// Runs of zeros this long are left as holes of the (freshly emptied) file.
constexpr std::size_t kHoleBytes = 64 * 1024;

bool AllZero(std::span<const u8> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

// Sorts runs and joins those that touch or overlap.
std::vector<std::pair<u64, u64>> MergeRuns(std::vector<std::pair<u64, u64>> runs) {
  // Sorting by LBA lets one pass join neighbours: (10,5),(15,3),(20,2) becomes (10,8),(20,2),
  // because 15 touches 10+5 but 20 lies past 18.
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<u64, u64>> merged;
  for (const auto& [lba, count] : runs) {
    // Zero-length runs are dropped so they cannot start or stretch a merged run.
    if (count == 0) continue;
    if (!merged.empty() && merged.back().first + merged.back().second >= lba) {
      merged.back().second = std::max(merged.back().first + merged.back().second, lba + count) - merged.back().first;
    } else {
      merged.emplace_back(lba, count);
    }
  }
  return merged;
}

}  // namespace

// Packs each counter at its fixed phase 14 offset; ReadCloneSnapshot reads the same offsets back.
ScanInfo MakeCloneSnapshot(const CloneProgress& p) {
  ScanInfo info;
  info.SetPhase(kPhaseImaging);
  PutU32(info.bytes, phase14::kBlocksOk, p.blocksOk);
  PutU32(info.bytes, phase14::kBlocksFailed, p.blocksFailed);
  PutU32(info.bytes, phase14::kBlocksTotal, p.blocksTotal);
  PutU64(info.bytes, phase14::kBadSectors, p.badSectors);
  PutU64(info.bytes, phase14::kSectorsDone, p.sectorsDone);
  PutU64(info.bytes, phase14::kSectorsTotal, p.sectorsTotal);
  return info;
}

CloneProgress ReadCloneSnapshot(const ScanInfo& info) {
  const ByteView v(info.bytes.data(), info.bytes.size());
  CloneProgress p;
  p.blocksOk = v.U32(phase14::kBlocksOk);
  p.blocksFailed = v.U32(phase14::kBlocksFailed);
  p.blocksTotal = v.U32(phase14::kBlocksTotal);
  p.badSectors = v.U64(phase14::kBadSectors);
  p.sectorsDone = v.U64(phase14::kSectorsDone);
  p.sectorsTotal = v.U64(phase14::kSectorsTotal);
  return p;
}

std::u16string FormatCloneProgress(const CloneProgress& p) {
  // The min keeps good at 0 rather than wrapping when badSectors exceeds sectorsDone; with 1000
  // done and 10 bad, rate is 990*100/1000 = 99.
  const u64 good = p.sectorsDone - std::min(p.sectorsDone, p.badSectors);
  const u32 rate = p.sectorsDone == 0 ? 100 : static_cast<u32>(good * 100 / p.sectorsDone);
  char line[256];
  std::snprintf(line, sizeof line, "%s / %s  %s: %s  %u%%", FormatSize(p.sectorsDone * kSectorBytes).c_str(),
                FormatSize(p.sectorsTotal * kSectorBytes).c_str(), "unreadable",
                FormatSize(p.badSectors * kSectorBytes).c_str(), rate);
  return ToUtf16(line);
}

DiskCloneJob::DiskCloneJob(std::string imagePath, std::string mapPath)
    : imagePath_(std::move(imagePath)), mapPath_(std::move(mapPath)) {}

DiskCloneJob::~DiskCloneJob() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiskCloneJob::Create(int& error) {
  // A second Create closes the earlier descriptor, and O_TRUNC empties the file again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(imagePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  error = fd_ < 0 ? errno : 0;
  return fd_ >= 0;
}

// Skips all-zero 64 KiB pieces and leaves them to the zero-filled length set by ftruncate; a block
// with one nonzero byte writes just one piece.
bool DiskCloneJob::WriteRange(std::span<const u8> data, u64 lba) {
  for (std::size_t at = 0; at < data.size(); at += kHoleBytes) {
    const std::span<const u8> piece = data.subspan(at, std::min(kHoleBytes, data.size() - at));
    if (AllZero(piece)) continue;
    const u64 offset = lba * kSectorBytes + at;
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::pwrite(fd_, piece.data() + done, piece.size() - done, static_cast<off_t>(offset + done));
      // An interrupted pwrite is retried at the same position.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        outcome_.writeFailed = true;
        // A write of zero bytes has no errno, so it is recorded as ENOSPC.
        outcome_.writeError = n < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Works through a stack of pieces: each failed piece is split, and a failed single sector becomes
// a bad run. Once the device reports it is gone, every remaining piece is recorded bad without
// being read.
void DiskCloneJob::SalvageBlock(DevHandle& dev, std::span<u8> data, u64 lba, u64 count) {
  // (piece LBA, sectors, piece size to try) still to read.
  struct Piece {
    u64 lba;
    u64 count;
    u64 size;
  };
  std::vector<Piece> todo{{lba, count, kFirstSalvagePiece}};
  std::vector<std::pair<u64, u64>> bad;
  bool gone = false;
  while (!todo.empty()) {
    const Piece p = todo.back();
    todo.pop_back();
    // Pieces are taken from the back: push in reverse to read in order.
    std::vector<Piece> split;
    for (u64 off = 0; off < p.count; off += p.size) {
      const u64 n = std::min(p.size, p.count - off);
      // The offset into data is taken from lba, the first sector of the span, not from the piece's
      // own LBA.
      std::span<u8> into = data.subspan((p.lba + off - lba) * kSectorBytes, n * kSectorBytes);
      if (!gone && ReadDevSector(dev, into, p.lba + off, static_cast<u32>(n))) continue;
      if (!gone && platform::IsDeviceGoneError(GetReadState().LastReadError)) gone = true;
      if (n == 1 || gone) {
        bad.emplace_back(p.lba + off, n);
      } else {
        // A failed 2048-sector piece comes back as eight 256-sector pieces, tried next.
        split.push_back({p.lba + off, n, std::max<u64>(1, p.size / kSalvageSplit)});
      }
    }
    // Pushed in reverse so the lowest-LBA piece is popped first, keeping reads in ascending order.
    todo.insert(todo.end(), split.rbegin(), split.rend());
  }
  // Bad runs join outcome_ only after the whole span is tried, under one lock.
  std::lock_guard lock(mutex_);
  for (const auto& run : bad) {
    outcome_.badRuns.push_back(run);
    outcome_.progress.badSectors += run.second;
  }
}

// Copies the progress under the lock and posts outside it, so the mailbox never waits on mutex_.
void DiskCloneJob::Post(DiskScan& scan) {
  CloneProgress p;
  {
    std::lock_guard lock(mutex_);
    p = outcome_.progress;
  }
  scan.Mailbox().Post(MakeCloneSnapshot(p));
}

void DiskCloneJob::DiskCloneHandThread(DiskScan& scan) {
  ThreadScope scope("DiskCloneHandThread");
  const PartInfo& device = scan.Device();
  const u64 firstLba = device.StartLba;
  // Clips the range to the device: start 100, count 1000, DevSectors 600 gives endLba 600; a start
  // past the device gives an empty range.
  const u64 endLba =
      device.StartLba + std::min(device.SectorCount, device.DevSectors - std::min(device.DevSectors, device.StartLba));
  {
    std::lock_guard lock(mutex_);
    outcome_ = CloneOutcome{};
    handled_.clear();
    outcome_.progress.sectorsTotal = endLba - firstLba;
    outcome_.progress.blocksTotal =
        endLba > firstLba ? static_cast<u32>((ChunkFloor(endLba - 1) - ChunkFloor(firstLba)) / kChunkSectors + 1) : 0;
  }
  bool ok = fd_ >= 0;
  // Sizing the file to endLba sectors puts sector n at its own offset and turns skipped zero
  // pieces into holes.
  if (ok && ::ftruncate(fd_, static_cast<off_t>(endLba * kSectorBytes)) != 0) {
    std::lock_guard lock(mutex_);
    outcome_.writeFailed = true;
    outcome_.writeError = errno;
    ok = false;
  }
  if (fd_ < 0) {
    std::lock_guard lock(mutex_);
    outcome_.writeFailed = true;
    outcome_.writeError = EBADF;
  }
  // Stopping the scan ends the reader; the job still posts and runs its closing steps, which skip
  // the loop.
  if (!ok) scan.Stop();
  Post(scan);

  DevHandle dev;
  ScanBlock block;
  while (ok && scan.State().load() != kScanStopped) {
    const auto readingOver = [&scan] {
      const u32 s = scan.State().load();
      return s == kScanStopped || s == kScanFinished || scan.ReaderDone();
    };
    // After reading ends, one TryTake collects a block left in the ring; the loop ends when none
    // remains.
    if (!scan.Ring().Take(block, readingOver, kTakePoll) && !(readingOver() && scan.TakeBlock(block))) break;
    const u64 blockLba = block.Lba();
    // Only the part of a block inside [firstLba, endLba) is copied and counted.
    const u64 from = std::max(blockLba, firstLba);
    const u64 to = std::min(blockLba + kChunkSectors, endLba);
    if (from < to) {
      std::span<u8> data = block.Data().subspan((from - blockLba) * kSectorBytes, (to - from) * kSectorBytes);
      const bool readOk = block.ReadOk();
      if (!readOk) {
        // The device is opened only when the first failed block needs salvaging.
        if (!dev.IsOpen()) OpenPartDev(device, dev);
        SalvageBlock(dev, data, from, to - from);
      }
      // Written after salvage, so recovered sectors reach the image.
      if (!WriteRange(data, from)) {
        LogLine("Image write failed: " + imagePath_);
        scan.Stop();
        break;
      }
      std::lock_guard lock(mutex_);
      if (readOk) {
        ++outcome_.progress.blocksOk;
      } else {
        ++outcome_.progress.blocksFailed;
      }
      outcome_.progress.sectorsDone += to - from;
      handled_.emplace_back(from, to - from);
    }
    // The chunk is marked processed even when it lies wholly outside the range.
    scan.Map().Set(blockLba / kChunkSectors, kChunkProcessed);
    Post(scan);
  }
  // Drops the last block's data before EndScan frees the ring.
  block = ScanBlock();
  CloseDev(dev);
  if (scan.ReaderDone()) {
    u32 paused = kScanPaused;
    // A reader that ended while the scan was paused still means reading is over.
    if (scan.State().compare_exchange_strong(paused, kScanFinished)) scan.Timing().Resume();
  }
  scan.EndScan();
  if (fd_ >= 0) {
    // EINVAL from fdatasync, which files that cannot sync return, is not counted as a write
    // failure.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) {
      std::lock_guard lock(mutex_);
      // An earlier write error is kept rather than overwritten.
      if (!outcome_.writeFailed) {
        outcome_.writeFailed = true;
        outcome_.writeError = errno;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard lock(mutex_);
    outcome_.badRuns = MergeRuns(std::move(outcome_.badRuns));
    // MapAreas needs handled_ and badRuns sorted and disjoint.
    handled_ = MergeRuns(std::move(handled_));
    // A stopped scan or a failed write leaves finished false.
    outcome_.finished = !outcome_.writeFailed && outcome_.progress.sectorsDone == outcome_.progress.sectorsTotal;
  }
  if (!mapPath_.empty() && !WriteMap(firstLba, endLba)) {
    LogLine("Rescue map write failed: " + mapPath_);
  }
  Post(scan);
  const CloneOutcome out = Outcome();
  LogF("Disk clone: %llu of %llu sectors, %llu unreadable%s", static_cast<unsigned long long>(out.progress.sectorsDone),
       static_cast<unsigned long long>(out.progress.sectorsTotal),
       static_cast<unsigned long long>(out.progress.badSectors), out.writeFailed ? ", write failed" : "");
}

// Builds rescue-map areas in bytes, with '?' for untried, '+' for copied and '-' for unreadable.
// For range [0,100) with handled (0,50) and bad (10,5), the sectors map as 0-10 '+', 10-15 '-',
// 15-50 '+' and 50-100 '?'.
std::vector<RescueArea> DiskCloneJob::MapAreas(u64 firstLba, u64 endLba,
                                               const std::vector<std::pair<u64, u64>>& handled,
                                               const std::vector<std::pair<u64, u64>>& badRuns) {
  std::vector<RescueArea> areas;
  u64 at = 0;  // LBA up to which areas were added
  std::size_t bad = 0;
  AppendRescueArea(areas, 0, firstLba * kSectorBytes, '?');
  at = firstLba;
  for (const auto& [lba, count] : handled) {
    // Clipping to at keeps overlapping handled runs from being mapped twice.
    const u64 from = std::max(lba, at);
    const u64 to = std::min(lba + count, endLba);
    if (from >= to) continue;
    AppendRescueArea(areas, at * kSectorBytes, (from - at) * kSectorBytes, '?');
    u64 cursor = from;
    while (bad < badRuns.size() && badRuns[bad].first + badRuns[bad].second <= cursor) ++bad;
    for (std::size_t b = bad; b < badRuns.size() && badRuns[b].first < to; ++b) {
      const u64 badFrom = std::max(badRuns[b].first, cursor);
      const u64 badTo = std::min(badRuns[b].first + badRuns[b].second, to);
      if (badFrom >= badTo) continue;
      AppendRescueArea(areas, cursor * kSectorBytes, (badFrom - cursor) * kSectorBytes, '+');
      AppendRescueArea(areas, badFrom * kSectorBytes, (badTo - badFrom) * kSectorBytes, '-');
      cursor = badTo;
    }
    AppendRescueArea(areas, cursor * kSectorBytes, (to - cursor) * kSectorBytes, '+');
    at = to;
  }
  if (at < endLba) AppendRescueArea(areas, at * kSectorBytes, (endLba - at) * kSectorBytes, '?');
  return areas;
}

// The areas are built under the lock; formatting and file I/O run outside it.
bool DiskCloneJob::WriteMap(u64 firstLba, u64 endLba) {
  std::vector<RescueArea> areas;
  {
    std::lock_guard lock(mutex_);
    areas = MapAreas(firstLba, endLba, handled_, outcome_.badRuns);
  }
  const std::string text = FormatRescueMap(areas, mapHeader_);
  // Written beside and renamed over, so a map never stands half written.
  const std::string temp = mapPath_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before rename, so the renamed map holds its full contents.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), mapPath_.c_str()) == 0;
  // On any failure the temporary file is removed and the old map stays as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Returns a copy taken under the lock.
CloneOutcome DiskCloneJob::Outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

}  // namespace solvane
