/*
 * Copies found files and folders out of scanned volumes into a target folder, and keeps the totals
 * of each job. A worker body first surveys the items to set the job's totals, then opens the
 * device and the target and walks the tree through RecoverJob::SaveItemAt. SaveItemAt creates
 * folders and hands files to SaveFile, which streams each file's data through ReadFileDataById
 * into WriteChunk and settles the result in FinishFileData. Progress is posted to the mailbox
 * after each chunk and each file, and failures go to the log and the optional sink. Run totals are
 * process-wide; only the last target error has a mutex of its own.
 */
#include "recovery/recoverjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "recovery/savefolder.h"
#include "recovery/targetfiles.h"
#include "storage/bootlayout.h"
#include "storage/bootsector.h"

namespace solvane {

namespace {

// The size of each read that ReadFileDataById is asked for, and so the size of each WriteChunk
// call.
constexpr u32 kChunkSectors = 8192;  // 4 MiB
constexpr std::size_t kChunkBytes = static_cast<std::size_t>(kChunkSectors) * kSectorBytes;
// Deeper folder trees are not followed (each level holds a descriptor open).
constexpr u32 kMaxFolderDepth = 256;

// Closes its descriptor when the scope ends, so every early return in a walk releases it; a
// negative descriptor is skipped. Copying is deleted so a descriptor is closed only once.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

std::string ErrorText(int error) { return std::strerror(error); }

// An empty folder stands for the target's root, so the result is the bare name with no leading
// slash.
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Opened as a directory because the folders and files below it are made relative to this
// descriptor.
int OpenTargetRoot(const std::string& folder) { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::mutex& TargetErrorLock() {
  static std::mutex lock;
  return lock;
}
// The text of the last job's target failure; it is written and read (through LastJobTargetError)
// only under TargetErrorLock.
std::string& TargetError() {
  static std::string text;
  return text;
}

// Overwrites the per-job totals with this result and adds its files and bytes to the session
// totals. With countFiles false, the job's file and byte counts are recorded as zero and the
// session does not grow, while the failure counts are still set.
void AddJobToRunTotals(const RecoverJobResult& result, bool countFiles) {
  RunTotals& t = GetRunTotals();
  const u32 files = countFiles ? result.filesRecovered : 0;
  const u64 bytes = countFiles ? result.bytesRecovered : 0;
  t.jobFiles = files;
  t.jobBytes = bytes;
  t.jobFailed = result.filesFailed;
  t.jobWithZeros = result.filesWithZeros;
  t.jobFoldersFailed = result.foldersFailed;
  t.jobCapped = result.filesCapped;
  t.jobTargetFailed = result.targetError.empty() ? 0 : 1;
  {
    std::lock_guard lock(TargetErrorLock());
    TargetError() = result.targetError;
  }
  t.sessionFiles += files;
  t.sessionBytes += bytes;
}

// The move to finished happens only when the state is still running, so a request that was stopped
// keeps kScanStopped.
void FinishRequest(SaveRequest& request) {
  u32 running = kScanRunning;
  request.state.compare_exchange_strong(running, kScanFinished);
}

// Marks the run totals busy for the life of a worker body; the destructor clears the mark on every
// return path.
class BusyScope {
 public:
  BusyScope() { GetRunTotals().busy = 1; }
  ~BusyScope() { GetRunTotals().busy = 0; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// Snapshots

void PutRecoverSnapshot(ScanInfo& info, const RecoverProgress& p) {
  // Cleared first so that every byte this snapshot does not write reads back as zero.
  info.bytes.fill(0);
  info.SetPhase(kPhaseRecover);
  std::span<u8> b(info.bytes);
  PutU32(b, phase3::kTotalFiles, p.totalFiles);
  PutU32(b, phase3::kFilesDone, p.filesDone);
  PutU64(b, phase3::kTotalBytes, p.totalBytes);
  PutU64(b, phase3::kBytesDone, p.bytesDone);
  PutU64(b, phase3::kFileSize, p.fileSize);
  PutU64(b, phase3::kFileDone, p.fileDone);
  PutUtf16(b, phase3::kFileName, p.fileName, phase3::kFileNameUnits);
}

// The reverse of PutRecoverSnapshot, reading the same offsets. The name is decoded from
// kFileNameUnits * 2 bytes, two per UTF-16 unit.
RecoverProgress ReadRecoverSnapshot(const ScanInfo& info) {
  const ByteView v(info.bytes.data(), info.bytes.size());
  RecoverProgress p;
  p.totalFiles = v.U32(phase3::kTotalFiles);
  p.filesDone = v.U32(phase3::kFilesDone);
  p.totalBytes = v.U64(phase3::kTotalBytes);
  p.bytesDone = v.U64(phase3::kBytesDone);
  p.fileSize = v.U64(phase3::kFileSize);
  p.fileDone = v.U64(phase3::kFileDone);
  p.fileName = Utf16FromLe(v.Sub(phase3::kFileName, phase3::kFileNameUnits * 2), phase3::kFileNameUnits);
  return p;
}

// ---------------------------------------------------------------------------
// The job

RecoverJob::RecoverJob(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox, RecoverFailureSink onFailure)
    : request_(request), list_(list), mailbox_(mailbox), onFailure_(std::move(onFailure)) {}

RecoverJob::~RecoverJob() { CloseDev(dev_); }

// Opens the current device into dev_. Every read of file data goes through dev_, so this must
// succeed before items are saved.
bool RecoverJob::OpenDevice() { return OpenPartDevRetry(CurrDevice(), dev_); }

void RecoverJob::AddTotals(const FileTally& tally) {
  progress_.totalFiles += tally.files;
  progress_.totalBytes += tally.bytes;
}

void RecoverJob::Publish() {
  ScanInfo info;
  PutRecoverSnapshot(info, progress_);
  mailbox_.Post(info);
}

// Only kScanStopped counts here; a request that merely finished does not end the walk.
bool RecoverJob::Stopping() const { return request_.state.load() == kScanStopped; }

// Counts every file not yet done as failed. The min keeps the difference from wrapping: 10 total
// and 3 done adds 7, and 3 total with 5 done adds 0.
void RecoverJob::FailAll(const std::string& reason) {
  result_.filesFailed += progress_.totalFiles - std::min(progress_.totalFiles, progress_.filesDone);
  result_.deviceLost = true;
  Fail("", reason);
}

// Only the first target failure is kept as the job's targetError; later ones are still logged and
// sent to the sink.
void RecoverJob::FailTarget(const std::string& path, const std::string& reason) {
  if (result_.targetError.empty()) result_.targetError = path.empty() ? reason : path + ": " + reason;
  Fail(path, reason);
}

// The sink is optional: QuickOpenFileThread builds its job without one.
void RecoverJob::Fail(const std::string& path, const std::string& reason) {
  LogF("Recover: %s: %s", path.c_str(), reason.c_str());
  if (onFailure_) onFailure_(path, reason);
}

bool RecoverJob::SaveItem(int dirFd, const std::string& folderPath, u32 key, u32 id, bool selectedOnly) {
  return SaveItemAt(dirFd, folderPath, key, id, selectedOnly, 0);
}

// Saves one item under dirFd, recursing into folders. Returns false when the job is stopped, the
// device was abandoned, the record is missing or unchecked in a selected-only walk, or the folder
// is too deep, already written or cannot be made. For a file it returns SaveFile's result.
bool RecoverJob::SaveItemAt(int dirFd, const std::string& folderPath, u32 key, u32 id, bool selectedOnly, u32 depth) {
  if (Stopping()) {
    result_.stopped = true;
    return false;
  }
  if (dev_.abandoned) {
    result_.deviceLost = true;
    return false;
  }
  const FoundFileInfo* record = list_.GetFileRecord(key, id, false);
  if (!record) return false;
  if (selectedOnly && record->CheckState() == kCheckNone) return false;
  const bool colonToSpace = !IsViewKey(key);
  if (record->IsFile()) return SaveFile(dirFd, folderPath, key, id, *record);

  const std::string shownPath = JoinPath(folderPath, ToUtf8(record->name.view()));
  // Checked before the folder is made, so a chain deeper than kMaxFolderDepth ends with one
  // counted failure instead of holding more descriptors open.
  if (depth >= kMaxFolderDepth) {
    ++result_.foldersFailed;
    Fail(shownPath, "folders nested too deep");
    return false;
  }
  // A folder is written once per job: child lists that lead back into a
  // folder, or to it from two parents, are not followed again.
  if (!writtenFolders_.insert((static_cast<u64>(key) << 32) | id).second) return false;

  const OpenedFolder folder = EnsureFolder(dirFd, record->name.view(), colonToSpace);
  if (folder.fd < 0) {
    ++result_.foldersFailed;
    Fail(shownPath, "the folder cannot be created: " + ErrorText(folder.error));
    return false;
  }
  // The folder's descriptor stays open while its children are written into it, one open descriptor
  // per level of nesting.
  FdCloser closer(folder.fd);
  std::vector<u32> children;
  list_.ListChildren(key, id, false, children);
  // Children are reported under the name EnsureFolder actually used, which can differ from the
  // record's name.
  const std::string childPath = JoinPath(folderPath, folder.name);
  // A child's failure does not end the loop; only a stop or an abandoned device does. The folder
  // returns true either way.
  for (const u32 child : children) {
    SaveItemAt(folder.fd, childPath, key, child, selectedOnly, depth + 1);
    if (Stopping() || dev_.abandoned) break;
  }
  return true;
}

// Writes one file's data into a new file under dirFd. shown is the record as listed; for a view
// key it is a node that points into a volume. Every path after the view lookup counts the file as
// done.
bool RecoverJob::SaveFile(int dirFd, const std::string& folderPath, u32 key, u32 id, const FoundFileInfo& shown) {
  // Before any data moves, progress shows this file's name, cut to kFileNameUnits units, and its
  // listed size, with its own byte count reset.
  progress_.fileName = std::u16string(shown.name.view().substr(0, phase3::kFileNameUnits));
  progress_.fileSize = shown.size;
  progress_.fileDone = 0;
  Publish();
  const bool colonToSpace = !IsViewKey(key);
  std::string path = JoinPath(folderPath, ToUtf8(shown.name.view()));
  // Cleared so that a file which cannot be created leaves no stale name for QuickOpenFileThread to
  // build a path from.
  lastFileName_.clear();

  // The record in its own volume (a view node points at one).
  u32 slot = key;
  u32 recordId = id;
  if (IsViewKey(key)) {
    const VirtualNode* node = list_.GetViewNode(key, id);
    // A view node that is gone ends the file without counting it as done or as failed.
    if (!node) return false;
    slot = node->volumeSlot;
    recordId = node->recordId;
  }
  PartInfo* volume = list_.Slot(slot);
  // The raw record in the volume itself, which the data read uses; for a view key it is a
  // different record from shown.
  FoundFileInfo* record = volume ? GetFileRecordRaw(*volume, recordId, false) : nullptr;
  // Every outcome after this point raises filesDone and publishes, so the progress count reaches
  // the total even when files fail.
  auto countDone = [&] {
    ++progress_.filesDone;
    Publish();
  };
  if (!record) {
    ++result_.filesFailed;
    Fail(path, "the record is gone");
    countDone();
    return false;
  }
  if (IsTransformedData(*volume, *record)) {
    // Its clusters hold NTFS-compressed or encrypted data, not the file.
    ++result_.filesFailed;
    Fail(path, "its data is compressed or encrypted by NTFS and cannot be restored");
    countDone();
    return false;
  }

  const CreatedFile created = CreateTargetFile(dirFd, shown.name.view(), colonToSpace);
  if (created.fd < 0) {
    ++result_.filesFailed;
    Fail(path, "the file cannot be created: " + ErrorText(created.error));
    countDone();
    return false;
  }
  FdCloser closer(created.fd);
  lastFileName_ = created.name;
  // From here on, reported paths use the name the file was created under, which can differ from
  // the listed name.
  path = JoinPath(folderPath, created.name);

  // A size claimed past the volume's end cannot be the file's: the file
  // gets at most the volume's size and is reported.
  const u64 sizeLimit = VolumeByteLimit(*volume) != 0 ? VolumeByteLimit(*volume) : dev_.sizeBytes;
  // The source ends before its volume does (an image cut off): what is
  // missing of a file may lie past its end.
  const u64 volumeEnd = volume->StartLba + (VolumeByteLimit(*volume) + kSectorBytes - 1) / kSectorBytes;
  // volumeEnd is the volume's first LBA plus its byte length rounded up to whole sectors. With
  // 512-byte sectors, a start of 2048 and a length of 1,000,000 bytes gives 2048 + 1954 = 4002.
  // The source counts as cut when its last LBA + 1 falls below that.
  const bool sourceCut = dev_.handle && dev_.lastLba + 1 < volumeEnd;
  // A missing record counts as size 0. Otherwise the claimed size is cut to sizeLimit, and a
  // sizeLimit of 0 (no size from the volume or the device) means no cut.
  auto cappedSize = [sizeLimit](const FoundFileInfo* r) {
    return !r ? 0 : sizeLimit != 0 ? std::min(r->size, sizeLimit) : r->size;
  };

  FileReadReport report;
  // WriteChunk keeps the errno of a failed write in writeError_, which FinishFileData reports for
  // kSinkFailed.
  const FileReadStatus status = ReadFileDataById(
      *volume, recordId, [&](std::span<const u8> bytes) { return WriteChunk(created.fd, bytes); },
      ReadOptions(sizeLimit), &report);
  // The target file was already created; it is left in place and counted as failed.
  if (status == FileReadStatus::kNoExtents) {
    ++result_.filesFailed;
    Fail(path, "the location of its data is not known");
    countDone();
    return false;
  }
  // The read may have completed the record (an NTFS attribute list).
  record = GetFileRecordRaw(*volume, recordId, false);
  // The size passed comes from the re-read record, so zero filling under kReadAll extends the file
  // to its completed size.
  const WriteOutcome outcome = FinishFileData(created.fd, status, report, cappedSize(record), request_.readErrorChoice);
  // Times are set after all data is written, so later writes cannot change the modification time
  // again.
  if (record) SetTargetFileTimes(created.fd, record->createTime, record->modifyTime);

  const u64 size = cappedSize(record);
  // Capped when the record claims more than sizeLimit: a 10 GiB claim on an 8 GiB volume becomes 8
  // GiB and adds one to filesCapped.
  const bool capped = record && size < record->size;
  const bool emptied = request_.readErrorChoice == ReadErrorChoice::kEmptyFile;
  if (capped) {
    ++result_.filesCapped;
    Fail(path, "it claims " + std::to_string(record->size) + " bytes, more than its volume holds; taken as " +
                   std::to_string(size) + " bytes, the volume's size");
  }
  const std::string pastEnd = outcome.pastEnd ? "its data runs past the end of the source (a cut-off image?); " : "";
  // A capped file counts as failed even when its data was written. Only uncapped kOk and
  // kOkWithZeros outcomes add to bytesRecovered.
  switch (outcome.status) {
    case WriteStatus::kOk:
      if (capped) {
        ++result_.filesFailed;
        break;
      }
      ++result_.filesRecovered;
      result_.bytesRecovered += size;
      break;
    case WriteStatus::kOkWithZeros:
      if (capped) {
        ++result_.filesFailed;
      } else {
        ++result_.filesRecovered;
        ++result_.filesWithZeros;
        result_.bytesRecovered += size;
      }
      // Reported for every zero-filled file, capped or not, after the capped notice when there is
      // one.
      Fail(path, outcome.pastEnd ? pastEnd + "zeros stand in for what is missing"
                                 : "some sectors could not be read; zeros stand in for them");
      break;
    case WriteStatus::kReadFailed:
      ++result_.filesFailed;
      Fail(path, pastEnd + (emptied ? "a read failed; the file was emptied"
                                    : "a read failed; the file keeps the data read before the error"));
      break;
    case WriteStatus::kShort:
      ++result_.filesFailed;
      // A cut-off source gets its own explanation, because the missing tail may lie past the end
      // of the source rather than be unreadable.
      if (sourceCut) {
        Fail(path, std::string("its data ends before its size, and the source ends before its volume does: what lies "
                               "past the end of the source is missing; ") +
                       (emptied                                                 ? "the file was emptied"
                        : request_.readErrorChoice == ReadErrorChoice::kReadAll ? "zeros stand in for the rest"
                                                                                : "the file holds what was found"));
        break;
      }
      Fail(path, emptied ? "its data ends before its size; the file was emptied"
                 : request_.readErrorChoice == ReadErrorChoice::kReadAll
                     ? "its data ends before its size; zeros stand in for the rest"
                     : "its data ends before its size; the file holds what was found");
      break;
    case WriteStatus::kWriteFailed:
      ++result_.filesFailed;
      Fail(path, "the file cannot be written: " + ErrorText(outcome.error));
      break;
    case WriteStatus::kStopped:
      ++result_.filesFailed;
      result_.stopped = true;
      Fail(path, "stopped before the file was complete");
      break;
    case WriteStatus::kDeviceLost:
      ++result_.filesFailed;
      result_.deviceLost = true;
      Fail(path, "the device went away");
      break;
  }
  // Every write outcome reaches this point: the file was handled, so SaveFile returns true even
  // when the file counts as failed.
  countDone();
  return true;
}

// The request's state and the device are passed by pointer so the read can notice a stop or a lost
// device while it runs. A sizeLimit of 0 means no limit, which becomes UINT64_MAX.
FileReadOptions RecoverJob::ReadOptions(u64 sizeLimit) {
  FileReadOptions options;
  options.state = &request_.state;
  options.device = &dev_;
  // Choice 2 keeps every readable sector; choices 0 and 1 end the file at
  // the chunk that failed (choice 0 then empties it).
  options.onReadError =
      request_.readErrorChoice == ReadErrorChoice::kReadAll ? ReadErrorPolicy::kSalvage : ReadErrorPolicy::kStop;
  options.byteLimit = sizeLimit != 0 ? sizeLimit : UINT64_MAX;
  options.chunkBytes = static_cast<u32>(kChunkBytes);
  return options;
}

// Writes the whole chunk, then advances the file's and the job's byte counts and publishes. On
// failure the errno stays in writeError_ and progress does not move.
bool RecoverJob::WriteChunk(int fd, std::span<const u8> bytes) {
  writeError_ = WriteAllBytes(fd, bytes.data(), bytes.size());
  if (writeError_ != 0) return false;
  progress_.fileDone += bytes.size();
  progress_.bytesDone += bytes.size();
  Publish();
  return true;
}

// Maps the read's status to the job's outcome and applies the read-error choice to the file on
// disk. A failure empties the file when the write itself failed or the choice is kEmptyFile;
// otherwise the file keeps what was written.
RecoverJob::WriteOutcome RecoverJob::FinishFileData(int fd, FileReadStatus status, const FileReadReport& report,
                                                    u64 size, ReadErrorChoice readErrorChoice) {
  WriteOutcome outcome;
  outcome.pastEnd = report.pastEnd;
  auto fail = [&](WriteStatus failed, int error = 0) {
    outcome.status = failed;
    outcome.error = error;
    const bool empty = failed == WriteStatus::kWriteFailed || readErrorChoice == ReadErrorChoice::kEmptyFile;
    // The outcome already records a failure, so an error while emptying the file is not reported
    // on top of it.
    if (empty) (void)::ftruncate(fd, 0);
    return outcome;
  };
  switch (status) {
    case FileReadStatus::kOk: return outcome;
    case FileReadStatus::kOkWithZeros: outcome.status = WriteStatus::kOkWithZeros; return outcome;
    case FileReadStatus::kSinkFailed: return fail(WriteStatus::kWriteFailed, writeError_);
    case FileReadStatus::kStopped: return fail(WriteStatus::kStopped);
    case FileReadStatus::kDeviceLost: return fail(WriteStatus::kDeviceLost);
    case FileReadStatus::kShort:
      // What is missing past the file's known data (a chain that ends early)
      // is treated as unreadable: zeros stand in for it when asked for; the
      // file is incomplete either way.
      if (readErrorChoice == ReadErrorChoice::kReadAll && report.delivered < size) {
        const int error = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
        if (error != 0) return fail(WriteStatus::kWriteFailed, error);
        progress_.fileDone += size - report.delivered;
        progress_.bytesDone += size - report.delivered;
      }
      return fail(WriteStatus::kShort);
    case FileReadStatus::kReadError:
    case FileReadStatus::kNotAFile:
    case FileReadStatus::kTransformed:
    case FileReadStatus::kNoExtents:
    // Every other read failure becomes kReadFailed; the return after the switch covers any value
    // not listed here.
    case FileReadStatus::kCannotOpen: return fail(WriteStatus::kReadFailed);
  }
  return fail(WriteStatus::kReadFailed);
}

// ---------------------------------------------------------------------------
// Worker bodies

namespace {

// Opens the job's device, then its target folder (made when missing; the
// request keeps the folder's resolved path). The folder's descriptor, or -1
// once the job has recorded why it cannot run.
int OpenJobTarget(RecoverJob& job, SaveRequest& request) {
  // The device is opened first. Without it nothing can be saved, so FailAll counts every surveyed
  // file as failed.
  if (!job.OpenDevice()) {
    job.FailAll("the device cannot be opened");
    return -1;
  }
  std::string folder = request.targetFolder;
  std::string why;
  // ResolveSaveFolder may rewrite folder; the resolved path is written back to the request only
  // when it succeeds.
  if (!ResolveSaveFolder(folder, &why)) {
    job.FailTarget("", "the save folder cannot be made: " + why);
    return -1;
  }
  request.targetFolder = folder;
  const int root = OpenTargetRoot(folder);
  // errno is read as the argument is built, straight after the failed open and before FailTarget
  // runs.
  if (root < 0) job.FailTarget(folder, "the folder cannot be opened: " + ErrorText(errno));
  return root;
}

}  // namespace

// Saves one item into the target: a file, or a folder with everything under it, checked or not.
// The totals are surveyed before the device is opened, so a failed open can count every file as
// failed.
RecoverJobResult SaveCurrFileThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                    const RecoverFailureSink& onFailure) {
  ThreadScope scope("SaveCurrFileThread");
  BusyScope busy;
  RecoverJob job(request, list, mailbox, onFailure);
  job.AddTotals(SurveyFiles(list, request.volumeKey, request.recordId, false, 0).tally);
  job.Publish();
  const int root = OpenJobTarget(job, request);
  if (root >= 0) {
    FdCloser closer(root);
    job.SaveItem(root, "", request.volumeKey, request.recordId, false);
  }
  RecoverJobResult result = job.Result();
  AddJobToRunTotals(result, true);
  FinishRequest(request);
  return result;
}

// Saves the checked items of each checked volume, each under a folder named after the volume's
// root record. The checked top-level children are listed and surveyed first, so the totals are
// known before the device opens, and the same lists then drive the save loop.
RecoverJobResult SaveAllToDirThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                    const RecoverFailureSink& onFailure) {
  ThreadScope scope("SaveAllToDirThread");
  BusyScope busy;
  RecoverJob job(request, list, mailbox, onFailure);
  const std::vector<u32> volumes = list.CheckedVolumes();
  std::vector<std::vector<u32>> checkedChildren(volumes.size());
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    std::vector<u32> children;
    list.ListChildren(volumes[v], kRootId, false, children);
    for (const u32 child : children) {
      const FoundFileInfo* record = list.GetFileRecord(volumes[v], child, false);
      if (!record || record->CheckState() == kCheckNone) continue;
      checkedChildren[v].push_back(child);
      // Surveyed with checkedOnly set, to match the selected-only walk that SaveItem does below.
      job.AddTotals(SurveyFiles(list, volumes[v], child, true, 0).tally);
    }
  }
  job.Publish();
  const int root = OpenJobTarget(job, request);
  if (root >= 0) {
    FdCloser closer(root);
    for (std::size_t v = 0; v < volumes.size(); ++v) {
      if (request.state.load() == kScanStopped || job.Device().abandoned) break;
      const FoundFileInfo* rootRecord = list.GetFileRecord(volumes[v], kRootId, false);
      if (!rootRecord) continue;
      const OpenedFolder volumeFolder = EnsureFolder(root, rootRecord->name.view(), true);
      if (volumeFolder.fd < 0) {
        // The volume's folder sits right in the target: when it cannot be
        // made, the target cannot be written.
        job.FailTarget(ToUtf8(rootRecord->name.view()),
                       "the folder cannot be created: " + ErrorText(volumeFolder.error));
        continue;
      }
      FdCloser volumeCloser(volumeFolder.fd);
      for (const u32 child : checkedChildren[v]) {
        // Paths in failure reports start at the volume folder's name as created.
        job.SaveItem(volumeFolder.fd, volumeFolder.name, volumes[v], child, true);
        if (request.state.load() == kScanStopped || job.Device().abandoned) break;
      }
    }
  }
  RecoverJobResult result = job.Result();
  AddJobToRunTotals(result, true);
  FinishRequest(request);
  return result;
}

// Copies a single file straight into an existing target folder, with no failure sink and without
// resolving or creating that folder. writtenPath is set only when that one file was recovered.
RecoverJobResult QuickOpenFileThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                     std::string& writtenPath) {
  ThreadScope scope("QuickOpenFileThread");
  BusyScope busy;
  writtenPath.clear();
  RecoverJob job(request, list, mailbox);
  job.AddTotals(list.CountFiles(request.volumeKey, request.recordId));
  job.Publish();
  LogLine("Quick open file");
  const FoundFileInfo* record = list.GetFileRecord(request.volumeKey, request.recordId, false);
  // Only a file record is handled. A folder, a missing record or a device that cannot be opened
  // leaves writtenPath empty.
  if (record && record->IsFile() && job.OpenDevice()) {
    const int root = OpenTargetRoot(request.targetFolder);
    if (root >= 0) {
      FdCloser closer(root);
      job.SaveItem(root, "", request.volumeKey, request.recordId, false);
      // LastFileName is the name the file was created under, so the path matches the file on disk
      // even when that name differs from the listed one.
      if (job.Result().filesRecovered == 1) writtenPath = request.targetFolder + "/" + job.LastFileName();
    }
  }
  const RecoverProgress& p = job.Progress();
  LogF("%s copy data: %s / %s     File num: %u / %u", ToUtf8(BuildProductTag()).c_str(),
       FormatSize(p.bytesDone).c_str(), FormatSize(p.totalBytes).c_str(), p.filesDone, p.totalFiles);
  RecoverJobResult result = job.Result();
  // false: this copy does not add to the recovered files or bytes, in the job totals or the
  // session totals.
  AddJobToRunTotals(result, false);
  FinishRequest(request);
  return result;
}

// ---------------------------------------------------------------------------
// Sizes of a job

u64 DeclaredVolumeBytes(const PartInfo& volume) {
  // Returns the size the boot sector declares: total sectors times bytes per sector for FAT and
  // NTFS, and volume length times the shifted sector size for exFAT. Returns 0 for other file
  // systems, an unusable sector size, or a product that would not fit in 64 bits.
  const ByteView boot = volume.Boot();
  u64 units = 0;
  u64 unitBytes = 0;
  switch (BootSectorKind(boot)) {
    case FileSystemKind::kFat12:
    case FileSystemKind::kFat16:
    case FileSystemKind::kFat32:
      units = FatTotalSectors(boot);
      unitBytes = BootBytesPerSector(boot);
      break;
    case FileSystemKind::kNtfs:
      units = boot.U64(ntfsboot::kTotalSectors);
      unitBytes = BootBytesPerSector(boot);
      break;
    case FileSystemKind::kExfat: {
      const u8 shift = boot.U8(exfatboot::kSectorShift);  // bytes per sector, as a power of two
      units = boot.U64(exfatboot::kVolumeLength);
      // Shifts 9 to 12 give sectors of 512 to 4096 bytes; any other shift counts as unknown.
      unitBytes = shift >= 9 && shift <= 12 ? u64{1} << shift : 0;
      break;
    }
    default: return 0;
  }
  // units * unitBytes fits in 64 bits only when units is at most UINT64_MAX / unitBytes.
  if (unitBytes == 0 || units > UINT64_MAX / unitBytes) return 0;
  return units * unitBytes;
}

u64 VolumeByteLimit(const PartInfo& volume) {
  // A sector count of 0, or one at or above kUnknownSize, counts as not listed. The larger of the
  // listed and declared sizes is taken, so the limit never cuts a file that either size says fits;
  // 0 means neither is known.
  const u64 listed =
      volume.SectorCount == 0 || volume.SectorCount >= kUnknownSize ? 0 : volume.SectorCount * kSectorBytes;
  return std::max(listed, DeclaredVolumeBytes(volume));
}

namespace {

// Walks an item tree the way SaveItemAt does. It adds each file's size, capped to its volume's
// limit, to the tally and keeps the keep_ largest files sorted from largest to smallest.
class Surveyor {
 public:
  Surveyor(VolumeList& list, bool checkedOnly, std::size_t keep)
      : list_(list), checkedOnly_(checkedOnly), keep_(keep) {}

  void Walk(u32 key, u32 id, const std::string& path, u32 depth) {
    const FoundFileInfo* record = list_.GetFileRecord(key, id, false);
    if (!record || (checkedOnly_ && record->CheckState() == kCheckNone)) return;
    const std::string name = ToUtf8(record->name.view());
    // The root's own name is not appended; paths under a root start from the path given.
    const std::string here = id == kRootId ? path : path + "/" + name;
    if (record->IsFile()) {
      AddFile(key, id, here, record->size);
      return;
    }
    // The same depth bound and key/id set as SaveItemAt, so a folder reached twice, or through a
    // loop, is counted once.
    if (depth >= kMaxFolderDepth || !seen_.insert((static_cast<u64>(key) << 32) | id).second) return;
    std::vector<u32> children;
    list_.ListChildren(key, id, false, children);
    for (const u32 child : children) Walk(key, child, here, depth + 1);
  }

  JobSurvey Result() { return std::move(survey_); }

 private:
  void AddFile(u32 key, u32 id, const std::string& path, u64 claimed) {
    u32 slot = key;
    if (IsViewKey(key)) {
      const VirtualNode* node = list_.GetViewNode(key, id);
      slot = node ? node->volumeSlot : 0;
    }
    // A view file whose node is gone gets slot 0 and no volume, so its claimed size counts
    // uncapped.
    const PartInfo* volume = IsViewKey(key) && slot == 0 ? nullptr : list_.Slot(slot);
    const u64 limit = volume ? VolumeByteLimit(*volume) : 0;
    const u64 size = limit != 0 ? std::min(claimed, limit) : claimed;
    if (size < claimed) ++survey_.capped;
    ++survey_.tally.files;
    // Saturates at UINT64_MAX instead of wrapping around.
    survey_.tally.bytes = survey_.tally.bytes > UINT64_MAX - size ? UINT64_MAX : survey_.tally.bytes + size;
    if (keep_ == 0) return;
    auto& largest = survey_.largest;
    // When the list is full and this file is no larger than the smallest kept one, nothing is
    // inserted.
    if (largest.size() == keep_ && largest.back().size >= size) return;
    SizedFile file{path, size, claimed};
    // upper_bound with a greater-than order places the file after any of equal size, so earlier
    // ties stay first. With keep 3 and [9, 5, 5], a 7 gives [9, 7, 5, 5], and the pop below leaves
    // [9, 7, 5].
    largest.insert(std::upper_bound(largest.begin(), largest.end(), file,
                                    [](const SizedFile& a, const SizedFile& b) { return a.size > b.size; }),
                   std::move(file));
    if (largest.size() > keep_) largest.pop_back();
  }

  VolumeList& list_;
  bool checkedOnly_;
  std::size_t keep_;
  std::unordered_set<u64> seen_;
  JobSurvey survey_;
};

}  // namespace

JobSurvey SurveyFiles(VolumeList& list, u32 key, u32 id, bool checkedOnly, std::size_t keep) {
  Surveyor surveyor(list, checkedOnly, keep);
  surveyor.Walk(key, id, "", 0);
  return surveyor.Result();
}

JobSurvey SurveyChecked(VolumeList& list, std::size_t keep) {
  // Surveys each checked volume from its root, with paths that start with "/" and the volume's
  // name.
  Surveyor surveyor(list, true, keep);
  for (const u32 slot : list.CheckedVolumes()) {
    const FoundFileInfo* root = list.GetFileRecord(slot, kRootId, false);
    surveyor.Walk(slot, kRootId, root ? "/" + ToUtf8(root->name.view()) : "", 0);
  }
  return surveyor.Result();
}

// ---------------------------------------------------------------------------
// Run totals

RunTotals& GetRunTotals() {
  // One instance for the whole process, created on first use. Its fields are set without a lock;
  // only the target error text has one.
  static RunTotals totals;
  return totals;
}

std::string LastJobTargetError() {
  std::lock_guard lock(TargetErrorLock());
  return TargetError();
}

// Clears the per-job totals, the other-read counters and the target error text; the session totals
// are kept.
void ResetRecoverCounters() {
  ReadState& st = GetReadState();
  st.OtherReads = 0;
  st.OtherFails = 0;
  RunTotals& t = GetRunTotals();
  t.jobFiles = 0;
  t.jobBytes = 0;
  t.jobFailed = 0;
  t.jobWithZeros = 0;
  t.jobFoldersFailed = 0;
  t.jobCapped = 0;
  t.jobTargetFailed = 0;
  std::lock_guard lock(TargetErrorLock());
  TargetError().clear();
}

}  // namespace solvane
