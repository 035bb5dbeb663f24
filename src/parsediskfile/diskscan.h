// The scan driver: a reader thread that reads the selected range of the
// current device in 8 MiB chunks (priority queue first, then a sweep) into
// an eight-block ring, and a worker thread that takes the blocks, hands them
// to the sector classifier and, when the whole range is done, assembles what
// was found. Progress goes to the status mailbox; the scan is steered by the
// state cell (0 running, 1 paused, 2 stopped, 3 reading finished) that the
// front end owns.
//
// The classifier, the saved-scan offer and writer, the live listing, the
// end-of-scan assembly and the other workers (imaging, camera video) plug in
// through ScanPlugins; without them the worker processes every block with an
// empty classification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/scaninfo.h"
#include "base/scanstate.h"
#include "parsediskfile/allocmap.h"
#include "parsediskfile/frontend.h"
#include "parsediskfile/scanblock.h"
#include "parsediskfile/scanparam.h"
#include "parsediskfile/scanprogress.h"
#include "parsefilesystem/volumes.h"
#include "storage/devhandle.h"
#include "storage/partinfo.h"

namespace solvane {

class DiskScan;

// What a classifier works out for one block on any worker before the
// block's turn comes (see BlockClassifier::Prescan).
class BlockPrescan {
 public:
  virtual ~BlockPrescan() = default;
};

// The sector classifier as the worker drives it, once per block that read.
// All calls come from the worker thread (BeginScan from the reader thread
// before the worker starts) except Prescan, and none of them overlap except
// Prescan: the other calls for one block come in block order, one block at
// a time, whichever worker makes them.
class BlockClassifier {
 public:
  virtual ~BlockClassifier() = default;
  // After the scan's own allocations: the per-scan tables (hit store,
  // sector-tail map, carving window), cleared for a new scan or rebuilt
  // from a loaded one.
  virtual void BeginScan(DiskScan& /*scan*/) {}
  // Recounts the per-type counters from structures already found (a resumed
  // scan), before the first snapshot is posted.
  virtual void RecountFound(DiskScan& /*scan*/, ScanCounters& /*counters*/) {}
  // Classifies the 16384 sectors of block into the block's hit list (kept by
  // the classifier until FinishBlock), counting into scan.Counters().
  // Answers the number of NTFS file records the block held.
  virtual u32 HandNewReadData(DiskScan& scan, const ScanBlock& block) = 0;
  // Whether the classifier splits its work (Prescan): the scan then runs
  // Prescan on as many workers as the machine has cores.
  virtual bool CanPrescan() const { return false; }
  // The part of a block's classification that depends on the block alone,
  // on any worker, for several blocks at once and while the other calls
  // run. Its answer goes to HandPrescannedData in block order.
  virtual std::unique_ptr<BlockPrescan> Prescan(const DiskScan& /*scan*/, const ScanBlock& /*block*/) {
    return nullptr;
  }
  // HandNewReadData given the block's prescan (null when there is none).
  virtual u32 HandPrescannedData(DiskScan& scan, const ScanBlock& block, const BlockPrescan* /*prescan*/) {
    return HandNewReadData(scan, block);
  }
  // The rest of a block's processing after classification: the carving
  // window's new-block step, the live rebuild of NTFS volumes, storing the
  // block's hits and the live listing of carved files.
  virtual void FinishBlock(DiskScan& /*scan*/, const ScanBlock& /*block*/, u32 /*fileRecords*/) {}
  // The scan's buffers are being freed (the found structures stay for the
  // assembly).
  virtual void EndScan(DiskScan& /*scan*/) {}
};

enum class SavedScanOutcome { kNone, kLoaded, kLoadFailed };

struct ScanPlugins {
  // Sector classification; null: every block is processed with an empty
  // classification.
  std::shared_ptr<BlockClassifier> classifier;
  // The video-fragment collector, handed every processed block.
  std::function<void(DiskScan&, const ScanBlock&)> videoCollector;
  // The allocation map of a volume for the free-space modes.
  AllocationMapLoader loadAllocationMap;
  // Offers a saved scan of this device and loads it when chosen (it replaces
  // the chunk map through DiskScan::LoadChunkMap and rebuilds the found
  // structures).
  std::function<SavedScanOutcome(DiskScan&)> offerSavedScan;
  // Writes the scan-save file; true when it was written.
  std::function<bool(DiskScan&)> saveScan;
  // Lists the volumes the file systems of the range already show, at the
  // start of a scan that shows results while scanning.
  std::function<void(DiskScan&)> addVisibleVolumes;
  // The end-of-scan assembly (partitions, their files, rebuilt volumes,
  // leftover carved files). True when it produced partitions.
  std::function<bool(DiskScan&)> assemble;
  // Hands the assembled partitions to the catalogue.
  std::function<void(DiskScan&)> publish;
  // The workers that replace the file scan: imaging (mode 11) and the
  // camera-video scan (video format 3). Each takes blocks with TakeBlock.
  std::function<void(DiskScan&)> imagingWorker;
  std::function<void(DiskScan&)> mtsWorker;
};

// The plug-ins every scan starts with (installed once at program start; the
// file systems' allocation-map loader is there from the first).
void SetScanPlugins(ScanPlugins plugins);
ScanPlugins GetScanPlugins();

// How the blocks of an image file reach the workers. Every way gives the
// same bytes; they differ in what they cost (a mapping saves the copy, but
// each page of it must be mapped, which some virtual machines make dear; a
// copy into 8 MiB buffers lands in memory, not in the cache, and is made by
// the reader alone). Pieces are the default: each worker copies the blocks
// it takes 256 KiB at a time into a buffer that stays in its cache and looks
// at the sectors there, so the copy costs what `cat` pays for it and is
// shared by the workers; the few sectors looked at again later are viewed
// in the mapping. On the virtual machines measured, a 4 GiB scan took about
// half the processor time read into buffers than viewed, and measuring on
// the first blocks was too noisy to choose well.
enum class ImageReads {
  kMeasure,  // the first blocks both ways (views, buffers), then the cheaper
  kViews,    // views of a mapping of the page cache
  kBuffers,  // read into buffers (io_uring, several requests in flight)
  kPieces,   // views whose sectors the workers read a piece at a time
};

struct ScanSetup {
  ScanMode mode = ScanMode::kDeepScan;
  int videoFormat = 0;  // 0 none, 1 mp4, 2 mov, 3 mts
  ScanParam param;      // options of this run; the range comes from CurrDevice
  ScanPlugins plugins;  // GetScanPlugins() unless a caller brings its own
  // The pause between "results pending" and the assembly.
  std::chrono::milliseconds assemblyDelay{500};
  // Classifying workers; 0: one per core this process may use. A classifier
  // that cannot prescan gets one.
  u32 workers = 0;
  // Block reads in flight on a device that takes several; 0: the default,
  // 1: one request at a time.
  u32 readQueueDepth = 0;
  // Whichever way its blocks come, an image is mapped: its holes are not
  // read, and the carving window views the blocks it keeps in the mapping.
  ImageReads imageReads = ImageReads::kPieces;
  ScanClock clock;  // monotonic milliseconds (tests bring their own)
  // The scan is saved whenever it stops or ends (saveScan), without the
  // question and whatever its length; otherwise the question comes only
  // after a scan worth saving.
  bool saveWithoutAsking = false;
  // Tests: the question is asked whatever the scan's length.
  bool askSaveAlways = false;
  // Tests: the scan stops by itself once this many blocks were processed
  // (0: never).
  u64 stopAfterBlocks = 0;
};

// The program is closing: workers end at their next check and ask nothing.
void SetProgramClosing(bool closing);
bool ProgramClosing();

// The scan that runs now, for QueuePriorityChunk callers; null between scans.
DiskScan* CurrentScan();
// Adds a chunk to the priority queue of the running scan (only whole-disk
// scans of large disks take requests). False when refused.
bool QueuePriorityChunk(u64 lba);

// Whether a run of failed scan blocks is worth a message: f of t blocks
// failed, 5 % or more.
bool ScanErrorsWorthReporting(u32 failedBlocks, u32 readBlocks);

// The default number of block reads in flight on a device that takes several.
inline constexpr u32 kDefaultReadQueueDepth = 3;

// How the reader came by its blocks.
struct ReaderStats {
  u64 viewed = 0;  // views of a mapped image
  u64 pieced = 0;  // views of a mapped image read a piece at a time
  u64 holes = 0;   // chunks in holes of a sparse image, known to be zeros
  u64 queued = 0;  // read with several requests in flight
  u64 single = 0;  // read one request at a time
  // A queued read failed or timed out; the rest was read one at a time.
  bool fellBack = false;
  // ImageReads::kMeasure: whether the measuring ended, and what a block
  // cost each way (reader and prescan, processor nanoseconds).
  bool chose = false;
  bool choseViews = false;
  u64 viewNsPerBlock = 0;
  u64 bufferNsPerBlock = 0;
};

class DiskScan {
 public:
  DiskScan(ScanStateCell& state, ScanSetup setup, ScanFrontEnd* frontEnd, ScanInfoMailbox& mailbox = GlobalScanInfo());
  ~DiskScan();
  DiskScan(const DiskScan&) = delete;
  DiskScan& operator=(const DiskScan&) = delete;

  // Starts DiskScanAndViewThread (which starts the worker) and returns.
  void Start();
  // Waits for both threads.
  void Join();
  // Both threads have ended.
  bool Done() const { return readerEnded_.load() && workerEnded_.load(); }

  // The panel's buttons.
  void Pause();     // running -> paused
  void Continue();  // paused -> running
  void Stop();      // -> stopped
  // A block handled by a worker of its own (the MTS walk) counts toward
  // the stop after so many blocks of a test.
  void CountHandledBlock();

  // ---- What plug-ins and front ends read.
  ScanStateCell& State() { return state_; }
  const PartInfo& Device() const { return device_; }
  const ScanParam& Param() const { return setup_.param; }
  ScanMode Mode() const { return setup_.mode; }
  int VideoFormat() const { return setup_.videoFormat; }
  ScanFrontEnd* FrontEnd() const { return frontEnd_; }
  ScanInfoMailbox& Mailbox() { return mailbox_; }
  ScanTiming& Timing() { return timing_; }
  ChunkMap& Map() { return map_; }
  PrioQueue& Queue() { return queue_; }
  BlockRing& Ring() { return ring_; }
  // Worker thread only.
  ScanCounters& Counters() { return counters_; }
  const AllocationMap& AllocMap() const { return allocMap_; }
  // What this scan's file-system listings and its classifier share: the
  // sectors the walks took, the MFT extents of listed volumes, the index
  // entries found. It lives and dies with the scan.
  VolumeWalkState& Walk() { return walk_; }

  u64 ChunkCount() const { return chunkCount_; }
  u64 RangeFirstChunk() const { return rangeFirst_; }
  u64 RangeLastChunk() const { return rangeLast_; }
  u64 ScanCursor() const { return cursor_.load(); }
  u64 PrioTotal() const { return prioTotal_; }
  // The queue holds a volume's free-cluster chunks and the sweep is off.
  bool FreeSpaceScan() const { return freeSpaceScan_; }
  bool FatDirDetection() const { return fatDirDetection_; }
  bool WantsSectorTailMap() const { return wantsSectorTailMap_; }
  u64 TotalSectors() const { return total_.load(); }
  u64 ProcessedSectors() const { return processed_.load(); }
  bool ReaderDone() const { return readerDone_.load(); }
  // After the reader has ended.
  const ReaderStats& Reader() const { return readerStats_; }
  // The classifying workers of this scan (known once the worker started).
  u32 Workers() const { return workers_.load(); }
  // Processor time the workers spent on blocks with data, and how many they
  // handled: [0] viewed blocks, [1] buffers.
  u64 WorkerNs(int way) const { return workerNs_[way].load(); }
  u32 WorkerBlocks(int way) const { return workerBlocks_[way].load(); }
  bool AssemblyRunning() const { return assemblyRunning_.load(); }

  // A resumed scan's chunk map (offerSavedScan); false when its size does
  // not fit the device.
  bool LoadChunkMap(std::span<const u8> bytes);
  void SetScanCursor(u64 lba) { cursor_ = lba; }

  bool QueuePriorityChunk(u64 lba);
  // Whether a hit at lba takes part in the assembly: in the free-space modes
  // only hits inside the scanned range, and file hits only on cluster
  // boundaries when option 0 is on and the cluster size is known.
  bool HitInScope(u64 lba, bool fileHit) const;

  // The progress line of the scan's clock for processed of total.
  std::u16string FormatScanProgress(u64 processed, u64 total) { return timing_.FormatScanProgress(processed, total); }

  // ---- The steps, in the order the threads run them.
  void DiskScanAndViewThread();
  void DiskFileScanHandThread();
  bool BeginScan();
  void ScanReaderLoop();
  // One block with the device-lost loop; answers the read-ok flag.
  bool ReadScanBlock(DevHandle& dev, u64 lba, ScanBlock& block);
  // The oldest ring block swapped into block; false when the ring is empty.
  bool TakeBlock(ScanBlock& block);
  void ProcessScanBlock(const ScanBlock& block, const BlockPrescan* prescan = nullptr);
  // Shows the read-error message when 5 % or more blocks failed; answers
  // the text shown (empty when none).
  std::u16string ReportScanErrors();
  // Offers to save the scan; true when the question was asked.
  bool AskSaveScanData();
  void EndScan();
  bool DiskFileScanHandEnd();

 private:
  class BlockFetcher;
  void PrepareRangeAndQueue();
  std::optional<u64> NextChunk();
  bool AcceptChunk(u64 lba) const;
  void InitScanInfo();
  void PostProgress();
  bool WaitWhilePaused();
  void MarkReaderDone();
  void WaitForReader();
  void ShowMessage(const std::u16string& text);
  bool DeviceLostLoop(DevHandle& dev);
  void ClassifyLoop(bool prescan, u32 limit);
  void RunInOrder(u64 seq, ScanBlock block, std::unique_ptr<BlockPrescan> prescan);
  bool ReadingOver() const;
  void CountWorkerTime(bool view, u64 ns, bool handled);

  ScanStateCell& state_;
  ScanSetup setup_;
  ScanFrontEnd* frontEnd_;
  ScanInfoMailbox& mailbox_;
  ScanTiming timing_;

  PartInfo device_;
  VolumeWalkState walk_;
  u64 chunkCount_ = 0;
  u64 rangeFirst_ = 0;
  u64 rangeLast_ = 0;
  std::atomic<u64> cursor_{0};
  u64 prioTotal_ = 0;
  std::vector<u64> freeChunks_;
  bool freeSpaceScan_ = false;
  std::atomic<bool> acceptRequests_{false};
  bool fatDirDetection_ = false;
  bool wantsSectorTailMap_ = false;
  AllocationMap allocMap_;

  ChunkMap map_;
  PrioQueue queue_;
  BlockRing ring_;
  ScanCounters counters_;
  std::atomic<u64> total_{0};
  std::atomic<u64> processed_{0};
  std::atomic<bool> assemblyRunning_{false};
  u64 blocksThisRun_ = 0;  // handled in block order, one at a time

  std::mutex controlMutex_;
  std::condition_variable controlChanged_;
  std::atomic<bool> readerDone_{false};

  ReaderStats readerStats_;
  std::atomic<u32> workers_{0};
  std::atomic<u64> workerNs_[2] = {};
  std::atomic<u32> workerBlocks_[2] = {};

  // The workers: blocks are taken in ring order and numbered; each is
  // prescanned on the worker that took it and handled in number order by
  // whichever worker finds it next in line.
  struct Prescanned {
    ScanBlock block;
    std::unique_ptr<BlockPrescan> prescan;
  };
  std::mutex takeMutex_;
  std::mutex orderMutex_;
  std::condition_variable orderChanged_;
  u64 nextTake_ = 0;
  u64 nextRun_ = 0;
  u32 outstanding_ = 0;  // taken and not yet handled
  bool running_ = false;
  std::map<u64, Prescanned> waiting_;

  std::thread reader_;
  std::thread worker_;
  std::atomic<bool> readerEnded_{false};
  std::atomic<bool> workerEnded_{false};
  std::atomic<bool> started_{false};
};

}  // namespace solvane
