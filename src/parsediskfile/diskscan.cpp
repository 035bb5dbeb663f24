#include "parsediskfile/diskscan.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "config/langtext.h"
#include "parsediskfile/fsallocmap.h"
#include "platform/mirrorring.h"
#include "platform/readqueue.h"
#include "platform/source.h"

namespace solvane {

namespace {

// The whole of a disk this large (about 750 GiB) gets a survey pass: one
// chunk every GiB, read before the sweep.
constexpr u64 kLargeDiskSectors = 1572864001;
constexpr u64 kSurveyMinDevSectors = 0x800000;
constexpr u64 kSurveyStepSectors = 0x200000;  // 1 GiB
// FAT directory detection: FAT32 volumes, mounted volumes under 40 GiB and
// devices under 200 GiB.
constexpr u64 kFatDirVolumeLimit = 0x5000000;
constexpr u64 kFatDirDeviceLimit = 0x19000000;
// The sector-tail map covers ranges from 512 MiB up to 40 GiB (whole GiB).
constexpr u64 kTailMapMinSectors = 0x100000;
constexpr u64 kTailMapMaxSectors = 0x5000000;
constexpr u64 kWholeGibMask = ~0x1FFFFFull;
// A chunk map above this many bytes would describe a device beyond any
// real one (512 TiB); such a size is refused like a zero one.
constexpr u64 kMaxChunkCount = 1ull << 26;
// Saving is offered after a minute of scanning and 100 MiB processed.
constexpr u64 kSaveMinSeconds = 59;
constexpr u64 kSaveMinProcessed = 204799;
constexpr u64 kLogMinutesAfter = 299;
// A small volume that holds the program itself is not offered a save (the
// file would land on the volume being recovered), unless it is this large.
constexpr u64 kProgramVolumeSaveSectors = 0x38400000;
constexpr auto kPausePoll = std::chrono::milliseconds(1000);
constexpr auto kStatePoll = std::chrono::milliseconds(100);

std::mutex& PluginsMutex() {
  static std::mutex m;
  return m;
}
ScanPlugins& Plugins() {
  static ScanPlugins plugins = [] {
    ScanPlugins p;
    p.loadAllocationMap = LoadFsAllocationMap;
    return p;
  }();
  return plugins;
}
std::atomic<bool>& ClosingFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<DiskScan*>& CurrentScanPointer() {
  static std::atomic<DiskScan*> scan{nullptr};
  return scan;
}

bool IsFreeSpaceFs(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kNtfs:
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
    case FileSystemKind::kExfat: return true;
    case FileSystemKind::kNone:
    case FileSystemKind::kViewTable:
    case FileSystemKind::kCarved:
    case FileSystemKind::kRebuiltFat32:
    case FileSystemKind::kRebuiltExfat: return false;
  }
  return false;
}

// Whether the program's own file lies on the mounted volume at mountPoint.
bool ProgramOnVolume(const std::string& mountPoint) {
  if (mountPoint.empty()) return false;
  char exe[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  if (n <= 0) return false;
  const std::string path(exe, static_cast<std::size_t>(n));
  if (mountPoint == "/") return true;
  std::string prefix = mountPoint;
  if (prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}

u64 ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<u64>(ts.tv_sec) * 1'000'000'000 + static_cast<u64>(ts.tv_nsec);
}

// One viewed chunk of a mapped image. Its pages are let go once the block
// is handled, and again when the last holder (the carving window) drops it.
// populate: its pages are all mapped before the block is looked at (a
// block read in pieces maps only the pages touched again later).
class MappedChunk final : public BlockMemory {
 public:
  MappedChunk(std::shared_ptr<const platform::SourceMapping> mapping, u64 byteOffset, bool populate = true)
      : mapping_(std::move(mapping)), byteOffset_(byteOffset), populate_(populate) {}
  ~MappedChunk() override { Release(); }
  void Prepare() const override {
    if (populate_) mapping_->Populate(byteOffset_, kBlockDataBytes);
  }
  void Release() const override { mapping_->Release(byteOffset_, kBlockDataBytes); }
  bool ReadInto(std::size_t offset, std::span<u8> into) const override {
    return offset <= kBlockDataBytes && into.size() <= kBlockDataBytes - offset &&
           mapping_->Read(byteOffset_ + offset, into);
  }

 private:
  std::shared_ptr<const platform::SourceMapping> mapping_;
  u64 byteOffset_;
  bool populate_;
};

// Zeros for the chunks in holes: one block of them, never written, mapped
// again and again, chunk k viewing copy k mod kZeroBlocks, so that
// consecutive chunks lie back to back and the carving window can view them
// too. However much of it is read, it holds one block of memory.
class ZeroRegion {
 public:
  static constexpr u64 kZeroBlocks = 64;
  static std::shared_ptr<const ZeroRegion> Create() {
    std::unique_ptr<platform::MirrorRing> ring = platform::MirrorRing::CreateZeros(kBlockDataBytes, kZeroBlocks);
    if (!ring) return nullptr;
    return std::shared_ptr<const ZeroRegion>(new ZeroRegion(std::move(ring)));
  }
  const u8* BlockFor(u64 lba) const { return ring_->base() + (lba / kChunkSectors % kZeroBlocks) * kBlockDataBytes; }

 private:
  explicit ZeroRegion(std::unique_ptr<platform::MirrorRing> ring) : ring_(std::move(ring)) {}
  std::unique_ptr<platform::MirrorRing> ring_;
};

// One chunk's view of the zeros. The copy's pages leave the resident set
// when the last holder drops it (each copy of a page counts there).
class ZeroChunk final : public BlockMemory {
 public:
  ZeroChunk(std::shared_ptr<const ZeroRegion> region, const u8* data) : region_(std::move(region)), data_(data) {}
  ~ZeroChunk() override { Release(); }
  void Release() const override { ::madvise(const_cast<u8*>(data_), kBlockDataBytes, MADV_DONTNEED); }

 private:
  std::shared_ptr<const ZeroRegion> region_;
  const u8* data_;
};

}  // namespace

// How the reader comes by its blocks, in the order the chunks were chosen:
// views of a mapped image (holes of a sparse one as zeros, unread), reads
// with several requests in flight on a device that takes them, or one read
// at a time. After a queued read fails or times out, every later block is
// read one request at a time, as the error handling of single reads expects.
class DiskScan::BlockFetcher {
 public:
  // fileScan: the blocks go to the file scan's workers, which take views.
  // reads: how the blocks of a mapped image come.
  BlockFetcher(DiskScan& scan, DevHandle& dev, bool fileScan, ImageReads reads, u32 queueDepth, ReaderStats& stats)
      : scan_(scan), dev_(dev), stats_(stats), reads_(reads) {
    if (fileScan && dev.handle) {
      mapping_ = dev.handle->Map();
      if (mapping_) zeros_ = ZeroRegion::Create();
    }
    const bool viewsOnly = mapping_ && (reads == ImageReads::kViews || reads == ImageReads::kPieces);
    if (!viewsOnly && queueDepth > 1 && dev.handle) {
      queue_ = dev.handle->OpenReadQueue(dev.handle, queueDepth);
      if (queue_) LogF("Scan reads with %u requests in flight", queueDepth);
    }
  }
  ~BlockFetcher() {
    // Requests still in flight keep their buffers through their keeps.
    queue_.reset();
  }

  // Chunks that may be started before the oldest is taken (a view: the
  // next one is read ahead).
  std::size_t Room() const {
    if (queue_) return std::max<std::size_t>(2, queue_->Depth());
    return mapping_ ? 2 : 1;
  }
  std::size_t Started() const { return entries_.size(); }

  void Start(u64 lba) {
    Entry e;
    e.lba = lba;
    if (mapping_ && zeros_ && Viewable(lba) && mapping_->IsHole(lba * kSectorBytes, kBlockDataBytes)) {
      e.kind = Entry::kHole;
      entries_.push_back(std::move(e));
      return;
    }
    const bool view = mapping_ && Viewable(lba) && WantView();
    // A new buffer's first touch is not what a read costs.
    if (!view && queue_ && Viewable(lba)) e.block = std::make_shared<ScanBlock>(Buffer());
    const u64 cpu = ThreadCpuNs();
    if (view) {
      e.kind = reads_ == ImageReads::kPieces ? Entry::kPieces : Entry::kView;
      e.way = kWayViews;
      // Brings a file that is not cached in while the block before is handled.
      mapping_->ReadAhead(lba * kSectorBytes, kBlockDataBytes);
    } else if (e.block) {
      e.way = kWayBuffers;
      e.block->ResetTail(lba);
      if (queue_->Submit(lba, lba * kSectorBytes, e.block->Data(), e.block)) {
        e.kind = Entry::kQueued;
        e.submitted = Clock::now();
      } else {
        spare_.push_back(std::move(*e.block));
        e.block.reset();
      }
    } else if (mapping_ && Viewable(lba)) {
      e.way = kWayBuffers;
    }
    // A buffered read of a cached file is done by the time it is submitted.
    if (e.way >= 0) readerNs_[e.way] += ThreadCpuNs() - cpu;
    entries_.push_back(std::move(e));
  }

  // The oldest started chunk, read (the read-ok flag tells how it went).
  void Next(ScanBlock& block) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    if (e.kind == Entry::kSingle) block = Buffer();  // outside the measure, as above
    const u64 cpu = ThreadCpuNs();
    Read(e, block);
    if (e.way >= 0) {
      readerNs_[e.way] += ThreadCpuNs() - cpu;
      ++readerBlocks_[e.way];
    }
  }

  // A spent buffer for later reads.
  void GiveBack(ScanBlock&& block) {
    if (block.OwnsBuffer() && spare_.size() < kMaxSpare) spare_.push_back(std::move(block));
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSpare = 4;
  static constexpr int kWayViews = 0;
  static constexpr int kWayBuffers = 1;
  // Blocks with data measured each way before choosing.
  static constexpr u32 kMeasuredBlocks = 16;

  struct Entry {
    enum Kind { kSingle, kHole, kView, kPieces, kQueued };
    u64 lba = 0;
    Kind kind = kSingle;
    int way = -1;                      // measured as a viewed or a read block with data
    std::shared_ptr<ScanBlock> block;  // the buffer a queued read fills
    Clock::time_point submitted{};
    bool done = false;
    bool ok = false;
  };

  void Read(Entry& e, ScanBlock& block) {
    switch (e.kind) {
      case Entry::kHole: {
        const u8* data = zeros_->BlockFor(e.lba);
        block = ScanBlock::View(data, std::make_shared<ZeroChunk>(zeros_, data), e.lba, true);
        ++stats_.holes;
        CountRead(true);
        return;
      }
      case Entry::kView:
      case Entry::kPieces:
        if (View(e.lba, block, e.kind == Entry::kPieces)) return;
        break;
      case Entry::kQueued:
        if (Collect(e, block)) {
          AddAlias(block);
          return;
        }
        break;
      case Entry::kSingle: break;
    }
    // One request at a time, with the device-lost loop.
    if (!block.OwnsBuffer()) block = Buffer();
    scan_.ReadScanBlock(dev_, e.lba, block);
    ++stats_.single;
    AddAlias(block);
  }

  // Whether the next block with data of a mapped image is viewed. Measuring:
  // the first blocks are viewed and read into buffers in turns, and once the
  // workers have handled them all, the way whose blocks cost less processor
  // time (reader and workers together) is kept.
  bool WantView() {
    switch (reads_) {
      case ImageReads::kViews:
      case ImageReads::kPieces: return true;
      case ImageReads::kBuffers: return false;
      case ImageReads::kMeasure: break;
    }
    if (stats_.chose) return stats_.choseViews;
    if (startedWay_[kWayViews] < kMeasuredBlocks || startedWay_[kWayBuffers] < kMeasuredBlocks) {
      // In turns, so that both ways see the same kind of data.
      const bool view = startedWay_[kWayViews] <= startedWay_[kWayBuffers];
      ++startedWay_[view ? kWayViews : kWayBuffers];
      return view;
    }
    const u32 viewed = scan_.WorkerBlocks(kWayViews);
    const u32 buffered = scan_.WorkerBlocks(kWayBuffers);
    if (viewed < kMeasuredBlocks || buffered < kMeasuredBlocks || readerBlocks_[kWayViews] == 0 ||
        readerBlocks_[kWayBuffers] == 0) {
      return false;  // still measuring
    }
    stats_.viewNsPerBlock = readerNs_[kWayViews] / readerBlocks_[kWayViews] + scan_.WorkerNs(kWayViews) / viewed;
    stats_.bufferNsPerBlock =
        readerNs_[kWayBuffers] / readerBlocks_[kWayBuffers] + scan_.WorkerNs(kWayBuffers) / buffered;
    stats_.chose = true;
    stats_.choseViews = stats_.viewNsPerBlock < stats_.bufferNsPerBlock;
    LogF("Scan blocks cost %llu us viewed, %llu us read: %s",
         static_cast<unsigned long long>(stats_.viewNsPerBlock / 1000),
         static_cast<unsigned long long>(stats_.bufferNsPerBlock / 1000), stats_.choseViews ? "viewing" : "reading");
    return stats_.choseViews;
  }

  // The whole chunk lies inside what the handle may read, so a view or a
  // queued read gives what ReadDevSector would.
  bool Viewable(u64 lba) const {
    if (lba >= kUnknownSize || lba + kChunkSectors - 1 > dev_.lastLba) return false;
    return !mapping_ || (lba + kChunkSectors) * kSectorBytes <= mapping_->Size();
  }

  ScanBlock Buffer() {
    if (!spare_.empty()) {
      ScanBlock b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return ScanBlock::Allocate();
  }

  static void CountRead(bool ok) {
    ReadState& rs = GetReadState();
    ++rs.ScanBlockReads;
    if (!ok) ++rs.ScanBlockFails;
  }

  bool View(u64 lba, ScanBlock& block, bool inPieces) {
    const u64 offset = lba * kSectorBytes;
    if (!mapping_->Prepare(offset, kBlockDataBytes)) return false;  // the file shrank: read it
    const u8* data = mapping_->Data() + offset;
    if (inPieces) {
      block = ScanBlock::PieceView(data, std::make_shared<MappedChunk>(mapping_, offset, false), lba);
      ++stats_.pieced;
    } else {
      block = ScanBlock::View(data, std::make_shared<MappedChunk>(mapping_, offset), lba);
      ++stats_.viewed;
    }
    CountRead(true);
    return true;
  }

  // A block read from a mapped image lies in the mapping too: the carving
  // window views it there instead of copying it.
  void AddAlias(ScanBlock& block) {
    const u64 lba = block.Lba();
    if (!mapping_ || !block.ReadOk() || !Viewable(lba)) return;
    const u64 offset = lba * kSectorBytes;
    if (!mapping_->Prepare(offset, kBlockDataBytes)) return;
    block.SetAlias(mapping_->Data() + offset, std::make_shared<MappedChunk>(mapping_, offset));
  }

  // Waits for a queued read; false when it has to be read again alone.
  bool Collect(Entry& e, ScanBlock& block) {
    // The time-out runs from when the request is the oldest: the ones ahead
    // of it had the device first.
    const auto timeout = std::chrono::milliseconds(GetReadState().LargeTimeoutMs.load());
    const Clock::time_point deadline = std::max(e.submitted, lastDelivered_) + timeout;
    while (queue_ && !e.done) {
      std::optional<platform::QueuedRead> c = queue_->Wait(deadline);
      if (!c) {
        LogF("Scan read at %llu timed out with %u requests in flight", static_cast<unsigned long long>(e.lba),
             queue_->InFlight());
        FallBack(false, e);
        break;
      }
      Entry* of = Find(c->tag, e);
      if (of == nullptr) continue;
      of->done = true;
      of->ok = c->result.ok;
      if (!of->ok) {
        LogF("Scan read at %llu failed (%d)", static_cast<unsigned long long>(c->tag), c->result.error);
        FallBack(true, e);
      }
    }
    lastDelivered_ = Clock::now();
    if (!e.done || !e.ok) {
      // The buffer goes back to the fetcher only when no request writes to it.
      if (e.done && e.block) spare_.push_back(std::move(*e.block));
      return false;
    }
    block = std::move(*e.block);
    block.SetReadOk(true);
    ++stats_.queued;
    CountRead(true);
    return true;
  }

  // The queued entry read at lba: current (taken out of the list already)
  // or one still waiting in the list.
  Entry* Find(u64 lba, Entry& current) {
    if (current.kind == Entry::kQueued && current.lba == lba) return &current;
    for (Entry& x : entries_) {
      if (x.kind == Entry::kQueued && x.lba == lba) return &x;
    }
    return nullptr;
  }

  // A queued read failed or timed out: no more requests go out together.
  // After a failure the requests still in flight are let finish (each
  // within the time-out), so that the reads that follow really are alone;
  // after a time-out the stuck request is left to the queue, which keeps
  // its buffer until it comes back.
  void FallBack(bool drain, Entry& current) {
    if (!queue_) return;
    stats_.fellBack = true;
    LogLine("Scan reads one request at a time from now on");
    if (drain) {
      const auto timeout = std::chrono::milliseconds(GetReadState().LargeTimeoutMs.load());
      while (queue_->InFlight() > 0) {
        std::optional<platform::QueuedRead> c = queue_->Wait(Clock::now() + timeout);
        if (!c) break;
        if (Entry* of = Find(c->tag, current)) {
          of->done = true;
          of->ok = c->result.ok;
        }
      }
    }
    queue_.reset();
  }

  DiskScan& scan_;
  DevHandle& dev_;
  ReaderStats& stats_;
  std::shared_ptr<const platform::SourceMapping> mapping_;
  std::shared_ptr<const ZeroRegion> zeros_;
  ImageReads reads_;
  u32 startedWay_[2] = {0, 0};
  u64 readerNs_[2] = {0, 0};
  u32 readerBlocks_[2] = {0, 0};
  std::unique_ptr<platform::ReadQueue> queue_;
  std::deque<Entry> entries_;
  std::vector<ScanBlock> spare_;
  Clock::time_point lastDelivered_{};
};

void SetScanPlugins(ScanPlugins plugins) {
  std::lock_guard lock(PluginsMutex());
  Plugins() = std::move(plugins);
}

ScanPlugins GetScanPlugins() {
  std::lock_guard lock(PluginsMutex());
  return Plugins();
}

void SetProgramClosing(bool closing) { ClosingFlag() = closing; }
bool ProgramClosing() { return ClosingFlag().load(); }

DiskScan* CurrentScan() { return CurrentScanPointer().load(); }

bool QueuePriorityChunk(u64 lba) {
  DiskScan* scan = CurrentScan();
  return scan != nullptr && scan->QueuePriorityChunk(lba);
}

bool ScanErrorsWorthReporting(u32 failedBlocks, u32 readBlocks) {
  return failedBlocks != 0 && static_cast<u64>(failedBlocks) * 20 >= readBlocks;
}

// ---------------------------------------------------------------------------

DiskScan::DiskScan(ScanStateCell& state, ScanSetup setup, ScanFrontEnd* frontEnd, ScanInfoMailbox& mailbox)
    : state_(state), setup_(std::move(setup)), frontEnd_(frontEnd), mailbox_(mailbox), timing_(setup_.clock) {}

DiskScan::~DiskScan() {
  if (started_) {
    // A scan still running when its owner goes is stopped; an ended one
    // leaves the state cell as it is.
    if (!Done()) Stop();
    Join();
  }
  DiskScan* self = this;
  CurrentScanPointer().compare_exchange_strong(self, nullptr);
}

void DiskScan::Start() {
  if (started_.exchange(true)) return;
  CurrentScanPointer() = this;
  reader_ = std::thread([this] { DiskScanAndViewThread(); });
}

void DiskScan::Join() {
  if (reader_.joinable()) reader_.join();
  if (worker_.joinable()) worker_.join();
  DiskScan* self = this;
  CurrentScanPointer().compare_exchange_strong(self, nullptr);
}

void DiskScan::Pause() {
  u32 running = kScanRunning;
  if (state_.compare_exchange_strong(running, kScanPaused)) timing_.Pause();
}

void DiskScan::Continue() {
  state_ = kScanRunning;
  timing_.Resume();
  { std::lock_guard lock(controlMutex_); }
  controlChanged_.notify_all();
  ring_.Wake();
}

void DiskScan::Stop() {
  state_ = kScanStopped;
  timing_.Resume();
  { std::lock_guard lock(controlMutex_); }
  controlChanged_.notify_all();
  ring_.Wake();
}

bool DiskScan::LoadChunkMap(std::span<const u8> bytes) {
  if (bytes.size() != chunkCount_) return false;
  map_.Load(bytes);
  return true;
}

bool DiskScan::QueuePriorityChunk(u64 lba) {
  if (!acceptRequests_) return false;
  const u64 chunk = ChunkFloor(lba);
  if (chunk < rangeFirst_ || chunk > rangeLast_) return false;
  queue_.Push(chunk);
  return true;
}

bool DiskScan::HitInScope(u64 lba, bool fileHit) const {
  if (!IsFreeSpaceMode(setup_.mode)) return true;
  if (lba < device_.StartLba || lba >= device_.StartLba + device_.SectorCount) return false;
  if (!fileHit || !setup_.param.On(kOptClusterAligned) || allocMap_.clusterSectors == 0) return true;
  if (allocMap_.kind == AllocationMap::Kind::kNone || allocMap_.kind == AllocationMap::Kind::kWholeVolume) return true;
  return lba >= allocMap_.dataStartLba && (lba - allocMap_.dataStartLba) % allocMap_.clusterSectors == 0;
}

void DiskScan::ShowMessage(const std::u16string& text) {
  LogLine(ToUtf8(text));
  if (frontEnd_ != nullptr) frontEnd_->ShowMessage(text);
}

// ---------------------------------------------------------------------------
// Thread 1: start, worker, reader.

void DiskScan::DiskScanAndViewThread() {
  {
    ThreadScope scope("DiskScanAndViewThread");
    bool workerStarted = false;
    if (BeginScan()) {
      if (setup_.videoFormat != 3 && setup_.param.On(kOptShowWhileScanning)) {
        LogLine("Add real part info");
        if (setup_.plugins.addVisibleVolumes) setup_.plugins.addVisibleVolumes(*this);
        timing_.Start();
      }
      std::function<void(DiskScan&)> other;
      if (setup_.videoFormat == 3) {
        other = setup_.plugins.mtsWorker;
      } else if (setup_.mode == ScanMode::kImaging) {
        other = setup_.plugins.imagingWorker;
      }
      const bool needsOther = setup_.videoFormat == 3 || setup_.mode == ScanMode::kImaging;
      if (needsOther && !other) {
        LogLine("Scan worker not available for this mode");
        state_ = kScanStopped;
      } else {
        workerStarted = true;
        worker_ = std::thread([this, other] {
          if (other) {
            other(*this);
          } else {
            DiskFileScanHandThread();
          }
          workerEnded_ = true;
        });
      }
      ScanReaderLoop();
    } else {
      MarkReaderDone();
    }
    if (!workerStarted) workerEnded_ = true;
  }
  readerEnded_ = true;
}

bool DiskScan::BeginScan() {
  timing_.Start();
  device_ = CurrDevice();
  chunkCount_ = (device_.DevSectors + kChunkSectors - 1) / kChunkSectors;
  if (chunkCount_ == 0 || chunkCount_ > kMaxChunkCount) {
    // A worker never ends the program: the scan fails and says why.
    ShowMessage(GetLangText("DevSizeErr"));
    LogLine("Exception: Dev size failed!");
    state_ = kScanStopped;
    return false;
  }

  bool loaded = false;
  if (setup_.plugins.offerSavedScan) {
    switch (setup_.plugins.offerSavedScan(*this)) {
      case SavedScanOutcome::kLoaded: loaded = map_.Size() == chunkCount_; break;
      case SavedScanOutcome::kLoadFailed: ShowMessage(GetLangText("LoadSaveDataFailed")); break;
      case SavedScanOutcome::kNone: break;
    }
  }
  if (!loaded) map_.Reset(chunkCount_);

  PrepareRangeAndQueue();
  ring_.Allocate();

  fatDirDetection_ = device_.FsKind == FileSystemKind::kFat32 ||
                     (!device_.VolumePath.empty() && device_.SectorCount < kFatDirVolumeLimit) ||
                     device_.DevSectors < kFatDirDeviceLimit;
  wantsSectorTailMap_ =
      device_.SectorCount >= kTailMapMinSectors && (device_.SectorCount & kWholeGibMask) <= kTailMapMaxSectors;
  if (setup_.plugins.classifier) setup_.plugins.classifier->BeginScan(*this);
  return true;
}

void DiskScan::PrepareRangeAndQueue() {
  const u64 start = device_.StartLba;
  const u64 count = device_.SectorCount;
  rangeFirst_ = ChunkFloor(start);
  rangeLast_ = ChunkFloor(start + count);
  cursor_ = rangeFirst_;
  queue_.Clear();
  freeChunks_.clear();
  freeSpaceScan_ = false;
  acceptRequests_ = false;

  if (IsFreeSpaceMode(setup_.mode) && IsFreeSpaceFs(device_.FsKind) && setup_.plugins.loadAllocationMap &&
      setup_.plugins.loadAllocationMap(device_, allocMap_)) {
    freeChunks_ = FreeClusterChunks(allocMap_, start, count);
    for (u64 lba : freeChunks_) queue_.Push(lba);
    prioTotal_ = freeChunks_.size();
    freeSpaceScan_ = true;
    return;
  }
  allocMap_ = AllocationMap{};

  const ScanParam& p = setup_.param;
  if (p.PrioSectors != 0) {
    const u64 last = ChunkFloor(p.PrioStartLba + p.PrioSectors);
    for (u64 lba = ChunkFloor(p.PrioStartLba); lba <= last; lba += kChunkSectors) queue_.Push(lba);
  }
  if (start == 0 && count == device_.DevSectors && count >= kLargeDiskSectors &&
      device_.DevSectors > kSurveyMinDevSectors) {
    for (u64 lba = start & ~(kSurveyStepSectors - 1); lba <= rangeLast_; lba += kSurveyStepSectors) queue_.Push(lba);
    acceptRequests_ = true;
  }
  prioTotal_ = queue_.Size();
}

bool DiskScan::AcceptChunk(u64 lba) const {
  return lba >= rangeFirst_ && lba <= rangeLast_ && lba / kChunkSectors < chunkCount_ &&
         map_.Get(lba / kChunkSectors) == kChunkNotRead;
}

std::optional<u64> DiskScan::NextChunk() {
  std::optional<u64> next = queue_.PopFirst([this](u64 lba) {
    if (!AcceptChunk(lba)) return false;
    map_.Set(lba / kChunkSectors, kChunkRead);
    return true;
  });
  if (next || freeSpaceScan_) return next;
  for (u64 lba = cursor_.load(); lba <= rangeLast_; lba = cursor_.load()) {
    cursor_ = lba + kChunkSectors;
    if (AcceptChunk(lba)) {
      map_.Set(lba / kChunkSectors, kChunkRead);
      return lba;
    }
  }
  return std::nullopt;
}

bool DiskScan::WaitWhilePaused() {
  std::unique_lock lock(controlMutex_);
  for (;;) {
    const u32 s = state_.load();
    if (s == kScanStopped || ProgramClosing()) return false;
    if (s != kScanPaused) return true;
    controlChanged_.wait_for(lock, kPausePoll);
  }
}

void DiskScan::MarkReaderDone() {
  {
    std::lock_guard lock(controlMutex_);
    readerDone_ = true;
  }
  controlChanged_.notify_all();
  ring_.Wake();
}

void DiskScan::WaitForReader() {
  std::unique_lock lock(controlMutex_);
  controlChanged_.wait(lock, [this] { return readerDone_.load(); });
}

void DiskScan::ScanReaderLoop() {
  DevHandle dev;
  if (!OpenPartDev(device_, dev)) {
    LogLine("Scan open device failed: " + device_.DevicePath);
    ShowMessage(GetLangText("ReadDevErr"));
    state_ = kScanStopped;
    MarkReaderDone();
    return;
  }
  ReadState& rs = GetReadState();
  rs.ScanBlockReads = 0;
  rs.ScanBlockFails = 0;
  readerStats_ = ReaderStats{};
  {
    // Only the file scan's worker takes views; imaging and the camera-video
    // scan get blocks of their own.
    const bool fileScan = setup_.videoFormat != 3 && setup_.mode != ScanMode::kImaging;
    const u32 depth = setup_.readQueueDepth == 0 ? kDefaultReadQueueDepth : setup_.readQueueDepth;
    BlockFetcher fetch(*this, dev, fileScan, setup_.imageReads, depth, readerStats_);
    const auto giveUp = [this] { return state_.load() == kScanStopped || ProgramClosing(); };
    bool more = true;
    for (;;) {
      while (more && fetch.Started() < fetch.Room()) {
        const std::optional<u64> lba = NextChunk();
        if (!lba) {
          more = false;
          break;
        }
        if (!WaitWhilePaused()) {
          more = false;
          break;
        }
        fetch.Start(*lba);
      }
      if (fetch.Started() == 0 || state_.load() == kScanStopped || ProgramClosing()) break;
      ScanBlock block;
      fetch.Next(block);
      if (!ring_.Put(block, giveUp, kStatePoll)) break;
      // The ring hands back a spent buffer when it has one.
      fetch.GiveBack(std::move(block));
    }
  }
  ReportScanErrors();
  CloseDev(dev);
  u32 running = kScanRunning;
  state_.compare_exchange_strong(running, kScanFinished);
  MarkReaderDone();
}

bool DiskScan::ReadScanBlock(DevHandle& dev, u64 lba, ScanBlock& block) {
  bool lost = !dev.IsOpen() && !OpenPartDev(device_, dev);
  for (;;) {
    if (!lost) {
      block.ResetTail(lba);
      const bool ok = ReadDevSector(dev, block.Data(), lba, static_cast<u32>(kChunkSectors));
      block.SetReadOk(ok);
      if (ok || !platform::IsDeviceGoneError(GetReadState().LastReadError)) return ok;
    }
    if (!DeviceLostLoop(dev)) {
      // Whatever the buffer held before stays out of the scan.
      std::memset(block.Data().data(), 0, kBlockDataBytes);
      block.ResetTail(lba);
      return false;
    }
    lost = false;
  }
}

// Asks the front end to reconnect the device until it opens again (true) or
// the user pauses or stops the scan (false).
bool DiskScan::DeviceLostLoop(DevHandle& dev) {
  for (;;) {
    auto prompt = std::make_shared<DeviceLostPrompt>(GetLangText("UsbNeedRetry") + u" " + device_.DisplayName);
    // The scan waits paused while the question is open.
    Pause();
    LogLine("Scan device lost: " + ToUtf8(device_.DisplayName));
    if (frontEnd_ != nullptr) {
      frontEnd_->DeviceLost(prompt);
    } else {
      prompt->Answer(false);
    }
    const DeviceLostPrompt::Outcome outcome =
        prompt->Wait([this] { return state_.load() == kScanStopped || ProgramClosing(); });
    switch (outcome) {
      case DeviceLostPrompt::Outcome::kRetry: Continue(); break;
      case DeviceLostPrompt::Outcome::kCancel: Stop(); break;
      case DeviceLostPrompt::Outcome::kGaveUp:
        prompt->Withdraw();
        if (ProgramClosing()) Stop();
        break;
    }
    CloseDev(dev);
    const u32 s = state_.load();
    if (s == kScanStopped || s == kScanPaused) return false;
    if (OpenPartDev(device_, dev)) return true;
  }
}

// ---------------------------------------------------------------------------
// Thread 2: the worker.

void DiskScan::InitScanInfo() {
  u64 processed = 0;
  if (freeSpaceScan_) {
    total_ = prioTotal_ * kChunkSectors;
    for (u64 lba : freeChunks_) {
      if (map_.Get(lba / kChunkSectors) == kChunkProcessed || lba < rangeFirst_ || lba > rangeLast_) {
        processed += kChunkSectors;
      }
    }
  } else {
    total_ = device_.SectorCount;
    for (u64 lba = rangeFirst_; lba <= rangeLast_; lba += kChunkSectors) {
      const u64 index = lba / kChunkSectors;
      if (index > chunkCount_ || map_.Get(index) == kChunkProcessed) processed += kChunkSectors;
    }
  }
  processed_ = processed;
  timing_.SetProcessedAtStart(processed);
  counters_ = ScanCounters{};
  if (setup_.plugins.classifier) setup_.plugins.classifier->RecountFound(*this, counters_);
  PostProgress();
}

void DiskScan::PostProgress() { mailbox_.Post(MakeScanningSnapshot({total_.load(), processed_.load(), counters_})); }

bool DiskScan::TakeBlock(ScanBlock& block) { return ring_.TryTake(block); }

void DiskScan::ProcessScanBlock(const ScanBlock& block, const BlockPrescan* prescan) {
  if (!block.ReadOk()) return;
  if (setup_.plugins.classifier) {
    BlockClassifier& classifier = *setup_.plugins.classifier;
    const u32 fileRecords = classifier.HandPrescannedData(*this, block, prescan);
    classifier.FinishBlock(*this, block, fileRecords);
  }
  map_.Set(block.Lba() / kChunkSectors, kChunkProcessed);
  processed_ += kChunkSectors;
  PostProgress();
  CountHandledBlock();
}

void DiskScan::CountHandledBlock() {
  if (setup_.stopAfterBlocks != 0 && ++blocksThisRun_ >= setup_.stopAfterBlocks) Stop();
}

void DiskScan::CountWorkerTime(bool view, u64 ns, bool handled) {
  const int way = view ? 0 : 1;
  workerNs_[way] += ns;
  if (handled) ++workerBlocks_[way];
}

bool DiskScan::ReadingOver() const {
  const u32 s = state_.load();
  return s == kScanStopped || s == kScanFinished || readerDone_.load();
}

// Hands a prescanned block in; runs every block whose turn has come, this
// one included, unless another worker is running them already.
void DiskScan::RunInOrder(u64 seq, ScanBlock block, std::unique_ptr<BlockPrescan> prescan) {
  std::unique_lock lock(orderMutex_);
  waiting_.emplace(seq, Prescanned{std::move(block), std::move(prescan)});
  if (running_) return;
  running_ = true;
  for (auto it = waiting_.find(nextRun_); it != waiting_.end(); it = waiting_.find(nextRun_)) {
    Prescanned next = std::move(it->second);
    waiting_.erase(it);
    lock.unlock();
    const u64 cpu = ThreadCpuNs();
    if (state_.load() != kScanStopped) {
      ProcessScanBlock(next.block, next.prescan.get());
      if (setup_.plugins.videoCollector) setup_.plugins.videoCollector(*this, next.block);
    }
    // The carving window may still view the block; what it reads again
    // comes back then. A block read in pieces has only the pages mapped
    // that were looked at again, which the carving window is likely to
    // look at once more: they go when its last holder lets it go.
    if (!next.block.InPieces()) next.block.ReleasePages();
    if (next.prescan && !next.block.KnownZero()) CountWorkerTime(next.block.IsView(), ThreadCpuNs() - cpu, true);
    ring_.Recycle(next.block);
    next.prescan.reset();
    lock.lock();
    ++nextRun_;
    --outstanding_;
    orderChanged_.notify_all();
  }
  running_ = false;
}

void DiskScan::ClassifyLoop(bool prescan, u32 limit) {
  BlockClassifier* classifier = setup_.plugins.classifier.get();
  for (;;) {
    ScanBlock block;
    u64 seq = 0;
    {
      std::lock_guard take(takeMutex_);
      {
        // No more blocks out of the ring than the workers can keep in hand.
        std::unique_lock lock(orderMutex_);
        while (outstanding_ >= limit && state_.load() != kScanStopped) orderChanged_.wait_for(lock, kStatePoll);
      }
      if (state_.load() == kScanStopped) return;
      if (!ring_.Take(
              block, [this] { return ReadingOver(); }, kStatePoll) &&
          !(ReadingOver() && TakeBlock(block))) {
        return;
      }
      std::lock_guard lock(orderMutex_);
      seq = nextTake_++;
      ++outstanding_;
    }
    std::unique_ptr<BlockPrescan> found;
    const u64 cpu = ThreadCpuNs();
    // Mapped here rather than by the reader: the blocks waiting in the ring
    // hold no memory.
    block.PreparePages();
    if (prescan && block.ReadOk() && state_.load() != kScanStopped) found = classifier->Prescan(*this, block);
    if (found && !block.KnownZero()) CountWorkerTime(block.IsView(), ThreadCpuNs() - cpu, false);
    RunInOrder(seq, std::move(block), std::move(found));
  }
}

void DiskScan::DiskFileScanHandThread() {
  ThreadScope scope("DiskFileScanHandThread");
  InitScanInfo();
  const bool prescan = setup_.plugins.classifier && setup_.plugins.classifier->CanPrescan();
  const u32 workers = !prescan ? 1 : setup_.workers != 0 ? setup_.workers : platform::UsableCores();
  workers_ = workers;
  {
    std::lock_guard lock(orderMutex_);
    nextTake_ = nextRun_ = 0;
    outstanding_ = 0;
    running_ = false;
    waiting_.clear();
  }
  const u32 limit = workers * 2;
  std::vector<std::thread> helpers;
  for (u32 i = 1; i < workers; ++i) {
    helpers.emplace_back([this, prescan, limit] {
      ThreadScope helperScope("DiskFileScanHelperThread");
      ClassifyLoop(prescan, limit);
    });
  }
  ClassifyLoop(prescan, limit);
  for (std::thread& t : helpers) t.join();
  {
    std::lock_guard lock(orderMutex_);
    waiting_.clear();  // blocks of a stopped scan that were never handled
  }
  // The reader may have ended while the scan was paused: reading is over all
  // the same.
  if (readerDone_.load()) {
    u32 paused = kScanPaused;
    if (state_.compare_exchange_strong(paused, kScanFinished)) timing_.Resume();
  }

  if (ProgramClosing()) {
    state_ = kScanFinished;
    return;
  }
  // The map is final once the reader is out; only then is it offered for saving.
  WaitForReader();
  AskSaveScanData();
  EndScan();

  if (state_.load() == kScanFinished) {
    state_ = kScanRunning;
    if (frontEnd_ != nullptr) frontEnd_->ResultsPending();
    if (setup_.assemblyDelay.count() > 0) std::this_thread::sleep_for(setup_.assemblyDelay);
    const bool produced = DiskFileScanHandEnd();
    if (produced && setup_.plugins.publish) setup_.plugins.publish(*this);
    if (frontEnd_ != nullptr) frontEnd_->ResultsReady();
    u32 running = kScanRunning;
    state_.compare_exchange_strong(running, kScanFinished);
  }
}

std::u16string DiskScan::ReportScanErrors() {
  const ReadState& rs = GetReadState();
  const u32 f = rs.ScanBlockFails.load();
  const u32 t = rs.ScanBlockReads.load();
  if (!ScanErrorsWorthReporting(f, t)) return {};
  std::u16string text = FormatLangText("ScanEncountErr", f, FormatSize(static_cast<u64>(f) * kBlockDataBytes));
  if (device_.IsUsb) text += u"\n" + GetLangText("MaybeUsbPoorContact");
  if (frontEnd_ != nullptr) frontEnd_->ShowMessage(text);
  LogF("Disk scan error: %u / %u", f, t);
  return text;
}

bool DiskScan::AskSaveScanData() {
  const u64 elapsed = timing_.ElapsedSeconds();
  bool offer = elapsed > kSaveMinSeconds;
  if (offer && ProgramOnVolume(device_.VolumePath)) {
    offer = (device_.SectorCount & kWholeGibMask) > kProgramVolumeSaveSectors;
  }
  if (offer && elapsed > kLogMinutesAfter) LogF("Scan minute: %u", static_cast<u32>(elapsed / 60));
  map_.ResetReadToNotRead();
  if (setup_.saveWithoutAsking) {
    if (setup_.plugins.saveScan && !setup_.plugins.saveScan(*this)) ShowMessage(GetLangText("SaveScanDataFailed"));
    return false;
  }
  const bool worth = offer && map_.CountProcessed() * kChunkSectors > kSaveMinProcessed;
  if (!worth && !setup_.askSaveAlways) return false;
  // Nothing is asked while no scan-save writer is installed.
  if (!setup_.plugins.saveScan) return false;
  const bool yes =
      frontEnd_ != nullptr && frontEnd_->AskYesNo(GetLangText("IfSaveScanData"), GetLangText("Yes"), GetLangText("No"));
  if (yes && !setup_.plugins.saveScan(*this)) ShowMessage(GetLangText("SaveScanDataFailed"));
  return true;
}

void DiskScan::EndScan() {
  WaitForReader();
  ring_.Free();
  if (setup_.plugins.classifier) setup_.plugins.classifier->EndScan(*this);
}

bool DiskScan::DiskFileScanHandEnd() {
  LogLine("DiskFileScanHandEnd begin");
  assemblyRunning_ = true;
  PostStatusText(mailbox_, GetLangText("HandFoundInfo"), GetLangText("PrepairRecoverFile"), u"");
  bool produced = false;
  if (setup_.plugins.assemble) produced = setup_.plugins.assemble(*this);
  assemblyRunning_ = false;
  LogLine("DiskFileScanHandEnd end");
  return produced;
}

}  // namespace solvane
