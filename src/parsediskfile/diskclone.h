// Imaging: copies the scanned range of the current device into an image file
// on the scan's reader and ring (the worker that replaces the file scan in
// the imaging mode). Sector n of the device lands at byte n * 512 of the
// file, whatever the range, so the image can be scanned like the device.
// Sectors that cannot be read stay zero: a block whose read failed is read
// again in smaller pieces, down to single sectors, so one bad sector costs
// one sector of the copy, not its 8 MiB block. A rescue map (rescuemap.h)
// records which areas were copied and which could not be read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/scaninfo.h"
#include "storage/rescuemap.h"

namespace solvane {

class DiskScan;
class ScanBlock;
struct DevHandle;

// Phase 14 of the status mailbox: the progress of an imaging job.
inline constexpr u32 kPhaseImaging = 14;
namespace phase14 {
inline constexpr std::size_t kBlocksOk = 0x08;      // u32 blocks read whole at the first try
inline constexpr std::size_t kBlocksFailed = 0x0C;  // u32 blocks with a failed read
inline constexpr std::size_t kBlocksTotal = 0x10;   // u32 blocks of the range
inline constexpr std::size_t kBadSectors = 0x18;    // u64 sectors that could not be read
inline constexpr std::size_t kSectorsDone = 0x20;   // u64 sectors of the range handled
inline constexpr std::size_t kSectorsTotal = 0x28;  // u64 sectors of the range
}  // namespace phase14

struct CloneProgress {
  u32 blocksOk = 0;
  u32 blocksFailed = 0;
  u32 blocksTotal = 0;
  u64 badSectors = 0;
  u64 sectorsDone = 0;
  u64 sectorsTotal = 0;
};
ScanInfo MakeCloneSnapshot(const CloneProgress& progress);
CloneProgress ReadCloneSnapshot(const ScanInfo& info);

// "Total %s  copied %s  unreadable %s  success %u%%": the counts as sizes of
// sectors, the rate of readable sectors among those handled (100 when none).
std::u16string FormatCloneProgress(const CloneProgress& progress);

struct CloneOutcome {
  CloneProgress progress;
  bool finished = false;  // every block of the range was handled
  bool writeFailed = false;
  int writeError = 0;  // errno of the failed write
  // Runs of sectors that could not be read: (first LBA, count), in order.
  std::vector<std::pair<u64, u64>> badRuns;
};

class DiskCloneJob {
 public:
  // imagePath: the image file; mapPath: the rescue map ("" for none).
  DiskCloneJob(std::string imagePath, std::string mapPath);
  ~DiskCloneJob();
  DiskCloneJob(const DiskCloneJob&) = delete;
  DiskCloneJob& operator=(const DiskCloneJob&) = delete;

  // Creates (or empties) the image file before the scan starts. False with
  // errno in error when it cannot be made.
  bool Create(int& error);

  // The worker (the scan's imaging plug-in): takes the blocks from the ring,
  // re-reads failed ones piecewise, writes the image, posts phase 14
  // snapshots, ends the scan and writes the map. A failed write stops the
  // scan.
  void DiskCloneHandThread(DiskScan& scan);

  // The rescue-map areas of a job over [firstLba, endLba) of which the
  // sectors in handled (sorted (lba, count) runs) were tried and the bad
  // runs among them failed.
  static std::vector<RescueArea> MapAreas(u64 firstLba, u64 endLba, const std::vector<std::pair<u64, u64>>& handled,
                                          const std::vector<std::pair<u64, u64>>& badRuns);

  // After the worker ended.
  CloneOutcome Outcome() const;
  const std::string& ImagePath() const { return imagePath_; }
  const std::string& MapPath() const { return mapPath_; }
  // Comment lines written at the head of the map (e.g. the command line).
  void SetMapHeader(std::vector<std::string> lines) { mapHeader_ = std::move(lines); }

 private:
  // Reads [lba, lba + count) again into data in pieces, recording the
  // sectors that still fail; false when the device went away.
  void SalvageBlock(DevHandle& dev, std::span<u8> data, u64 lba, u64 count);
  bool WriteRange(std::span<const u8> data, u64 lba);
  bool WriteMap(u64 firstLba, u64 endLba);
  void Post(DiskScan& scan);

  std::string imagePath_;
  std::string mapPath_;
  std::vector<std::string> mapHeader_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  CloneOutcome outcome_;
  std::vector<std::pair<u64, u64>> handled_;
};

}  // namespace solvane
