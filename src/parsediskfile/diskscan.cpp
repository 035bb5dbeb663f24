#include "parsediskfile/diskscan.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "config/langtext.h"
#include "parsediskfile/fsallocmap.h"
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

}  // namespace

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
      } else if (setup_.mode == kModeImaging) {
        other = setup_.plugins.imagingWorker;
      }
      const bool needsOther = setup_.videoFormat == 3 || setup_.mode == kModeImaging;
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
  ScanBlock block;
  for (;;) {
    const std::optional<u64> lba = NextChunk();
    if (!lba) break;
    if (!WaitWhilePaused()) break;
    // A buffer comes back from the ring with every put while the worker
    // keeps up; a new one is made only when none is spare.
    if (!block.Allocated()) block = ScanBlock::Allocate();
    ReadScanBlock(dev, *lba, block);
    if (!ring_.Put(
            block, [this] { return state_.load() == kScanStopped || ProgramClosing(); }, kStatePoll))
      break;
  }
  block = ScanBlock();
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

void DiskScan::ProcessScanBlock(const ScanBlock& block) {
  if (!block.ReadOk()) return;
  if (setup_.plugins.classifier) {
    BlockClassifier& classifier = *setup_.plugins.classifier;
    const u32 fileRecords = classifier.HandNewReadData(*this, block);
    classifier.FinishBlock(*this, block, fileRecords);
  }
  map_.Set(block.Lba() / kChunkSectors, kChunkProcessed);
  processed_ += kChunkSectors;
  PostProgress();
}

void DiskScan::DiskFileScanHandThread() {
  ThreadScope scope("DiskFileScanHandThread");
  InitScanInfo();
  ScanBlock block;
  while (state_.load() != kScanStopped) {
    const auto readingOver = [this] {
      const u32 s = state_.load();
      return s == kScanStopped || s == kScanFinished || readerDone_.load();
    };
    if (ring_.Take(block, readingOver, kStatePoll) || (readingOver() && TakeBlock(block))) {
      ProcessScanBlock(block);
      if (setup_.plugins.videoCollector) setup_.plugins.videoCollector(*this, block);
      continue;
    }
    break;
  }
  block = ScanBlock();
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
  if (!offer || map_.CountProcessed() * kChunkSectors <= kSaveMinProcessed) return false;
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
