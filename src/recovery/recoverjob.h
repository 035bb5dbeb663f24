// The recovery job: copies found files out of the device into ordinary files
// in a folder on another drive. A job (RecoverJob) walks the items asked for,
// makes their folders and files strictly inside the target (see
// targetfiles.h), reads each file's data through the read-error policy of
// the request and posts its progress as phase 3 snapshots of the status
// mailbox. The three worker bodies below run one job each; the run totals
// keep what the most recent job did. The device is only read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// volumelist.h first: its notice names would otherwise shadow the state
// constants of scanstate.h.
#include "catalogue/volumelist.h"
// clang-format off
#include "base/bytes.h"
#include "base/scaninfo.h"
#include "base/scanstate.h"
#include "catalogue/records.h"
#include "parsefilesystem/filefrags.h"
#include "storage/devhandle.h"
// clang-format on

namespace solvane {

// ---------------------------------------------------------------------------
// The job

// Choices of the save dialog.
inline constexpr u32 kExistingAsk = 0;
inline constexpr u32 kExistingOverwrite = 1;
inline constexpr u32 kExistingSkip = 2;
// What a file gets when part of it cannot be read (the numbers are the
// choice's stored codes).
enum class ReadErrorChoice : u32 {
  kEmptyFile = 0,  // it ends up empty
  kKeepPart = 1,   // it keeps what was read before the error
  kReadAll = 2,    // it gets its full size, zeros where unreadable
};

struct SaveRequest {
  // 0 running; 2 stop requested (the progress display's Stop); 3 finished.
  ScanStateCell state{kScanRunning};
  std::string targetFolder;  // native path
  u32 volumeKey = 0;
  u32 recordId = 0;
  // Recorded only: the writer always gives a file a free name (" (n)").
  u32 existingChoice = kExistingOverwrite;
  ReadErrorChoice readErrorChoice = ReadErrorChoice::kKeepPart;
};

// Phase 3 of the status mailbox: the progress of a recovery job.
inline constexpr u32 kPhaseRecover = 3;
namespace phase3 {
inline constexpr std::size_t kTotalFiles = 0x08;  // u32
inline constexpr std::size_t kFilesDone = 0x0C;   // u32
inline constexpr std::size_t kTotalBytes = 0x10;  // u64
inline constexpr std::size_t kBytesDone = 0x18;   // u64
inline constexpr std::size_t kFileSize = 0x20;    // u64
inline constexpr std::size_t kFileDone = 0x28;    // u64
inline constexpr std::size_t kFileName = 0x30;    // 260 UTF-16 units
inline constexpr std::size_t kFileNameUnits = 260;
}  // namespace phase3

struct RecoverProgress {
  u32 totalFiles = 0;
  u32 filesDone = 0;
  u64 totalBytes = 0;
  u64 bytesDone = 0;
  u64 fileSize = 0;
  u64 fileDone = 0;
  std::u16string fileName;
};
void PutRecoverSnapshot(ScanInfo& info, const RecoverProgress& progress);
RecoverProgress ReadRecoverSnapshot(const ScanInfo& info);

// What one job did. A file counts as recovered only when all its bytes were
// written; a file that could not be created, read (choices 0 and 1), located
// or written (a full target file system) counts as failed.
struct RecoverJobResult {
  u32 filesRecovered = 0;
  u64 bytesRecovered = 0;
  u32 filesWithZeros = 0;  // recovered with zeros for unreadable sectors (choice 2)
  u32 filesFailed = 0;
  u32 foldersFailed = 0;  // folders that could not be made (their files not tried)
  u32 filesCapped = 0;    // claimed more bytes than their volume holds
  // The target could not be written at all (the save folder or a volume's
  // folder could not be made or opened): why. Empty when it could.
  std::string targetError;
  bool stopped = false;
  bool deviceLost = false;
};

// Called on the worker thread for every file or folder that failed, with its
// path below the target folder and a short reason.
using RecoverFailureSink = std::function<void(const std::string& path, const std::string& reason)>;

// The context of one running job: its request, the catalogue, the opened
// device, the progress it posts and the one 4 MiB buffer.
class RecoverJob {
 public:
  RecoverJob(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox, RecoverFailureSink onFailure = {});
  ~RecoverJob();
  RecoverJob(const RecoverJob&) = delete;
  RecoverJob& operator=(const RecoverJob&) = delete;

  // Opens the current device (CurrDevice, with the reconnect prompt).
  bool OpenDevice();
  // Uses an already opened device (tests).
  void UseDevice(const DevHandle& dev) { dev_ = dev; }
  DevHandle& Device() { return dev_; }

  // Adds to the job's announced totals (CountFiles / CountChecked).
  void AddTotals(const FileTally& tally);
  void Publish();
  // The device cannot be read at all: every file of the job not yet done
  // counts as failed.
  void FailAll(const std::string& reason);
  // The target itself cannot be written: the job recovers nothing more
  // there. path is what could not be made, reason why.
  void FailTarget(const std::string& path, const std::string& reason);

  // Writes the item (key, id) into the folder dirFd (whose path below the
  // target folder is folderPath, for messages): a file, or a folder with
  // everything below it. With selectedOnly, unchecked records are skipped.
  bool SaveItem(int dirFd, const std::string& folderPath, u32 key, u32 id, bool selectedOnly);

  const RecoverJobResult& Result() const { return result_; }
  const RecoverProgress& Progress() const { return progress_; }
  SaveRequest& Request() { return request_; }
  VolumeList& List() { return list_; }
  // The name the last file written got in its folder (the open operation).
  const std::string& LastFileName() const { return lastFileName_; }

  enum class WriteStatus { kOk, kOkWithZeros, kReadFailed, kShort, kWriteFailed, kStopped, kDeviceLost };
  struct WriteOutcome {
    WriteStatus status = WriteStatus::kOk;
    int error = 0;         // errno of a failed write
    bool pastEnd = false;  // some of the data lies past the end of the source
  };

 private:
  bool SaveItemAt(int dirFd, const std::string& folderPath, u32 key, u32 id, bool selectedOnly, u32 depth);
  bool SaveFile(int dirFd, const std::string& folderPath, u32 key, u32 id, const FoundFileInfo& record);
  void Fail(const std::string& path, const std::string& reason);
  bool Stopping() const;
  // How a file's data is read for this job: through its device, in 4 MiB
  // chunks, at most sizeLimit bytes (0: no limit), with the read-error
  // policy of the request's choice.
  FileReadOptions ReadOptions(u64 sizeLimit);
  // Writes one chunk of a file's data into fd and posts the progress.
  bool WriteChunk(int fd, std::span<const u8> bytes);
  // The outcome of a file whose data was read with status: with choice 2 a
  // file whose data ends early gets its full size in zeros; on failure with
  // choice 0 the file is emptied, and a failed write always empties it.
  WriteOutcome FinishFileData(int fd, FileReadStatus status, const FileReadReport& report, u64 size,
                              ReadErrorChoice readErrorChoice);

  SaveRequest& request_;
  VolumeList& list_;
  ScanInfoMailbox& mailbox_;
  RecoverFailureSink onFailure_;
  DevHandle dev_;
  int writeError_ = 0;  // errno of the chunk that could not be written
  RecoverProgress progress_;
  RecoverJobResult result_;
  std::string lastFileName_;
  std::unordered_set<u64> writtenFolders_;  // (key << 32) | id
};

// The three worker bodies. Each logs its start and end, sets the busy flag,
// posts phase 3 snapshots, sets the request's state to 3 unless it was
// stopped, and adds what it recovered to the run totals.
// SaveCurrFileThread: the item (volumeKey, recordId) into targetFolder.
RecoverJobResult SaveCurrFileThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                    const RecoverFailureSink& onFailure = {});
// SaveAllToDirThread: every checked item of every checked real volume, each
// volume into a subfolder named by its root label.
RecoverJobResult SaveAllToDirThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                    const RecoverFailureSink& onFailure = {});
// QuickOpenFileThread: one file into targetFolder (the temporary folder);
// the path written is returned in writtenPath ("" when nothing was written).
RecoverJobResult QuickOpenFileThread(SaveRequest& request, VolumeList& list, ScanInfoMailbox& mailbox,
                                     std::string& writtenPath);

// ---------------------------------------------------------------------------
// Sizes of a job

// The size a volume's boot sector gives it, in bytes (0 when it gives none).
u64 DeclaredVolumeBytes(const PartInfo& volume);
// The most bytes a file of the volume can hold: the volume's size, as its
// boot sector gives it or as listed, whichever is larger (0: no limit known).
// A size claimed past it is taken as the volume's size.
u64 VolumeByteLimit(const PartInfo& volume);

struct SizedFile {
  std::string path;  // below its volume, "/"-separated
  u64 size = 0;      // as recovery takes it (capped)
  u64 claimed = 0;   // as the record claims it
};
struct JobSurvey {
  FileTally tally;                 // sizes capped at their volume's
  std::vector<SizedFile> largest;  // the largest files, largest first
  u32 capped = 0;                  // files whose claimed size was capped
};
// The files below (key, id), or only the checked ones, with their sizes
// capped; the keep largest of them listed.
JobSurvey SurveyFiles(VolumeList& list, u32 key, u32 id, bool checkedOnly, std::size_t keep = 5);
// The checked files of every checked real volume.
JobSurvey SurveyChecked(VolumeList& list, std::size_t keep = 5);

// ---------------------------------------------------------------------------
// Run totals

struct RunTotals {
  std::atomic<u32> jobFiles{0};  // the most recent job
  std::atomic<u64> jobBytes{0};
  std::atomic<u32> jobFailed{0};         // files of the most recent job that failed
  std::atomic<u32> jobWithZeros{0};      // recovered with zeros for unreadable sectors
  std::atomic<u32> jobFoldersFailed{0};  // folders that could not be made
  std::atomic<u32> jobCapped{0};         // files larger than their volume, cut to its size
  std::atomic<u32> jobTargetFailed{0};   // 1 when the target could not be written
  std::atomic<u32> sessionFiles{0};      // since the program started
  std::atomic<u64> sessionBytes{0};
  std::atomic<u32> busy{0};  // 1 while a writer runs
};
RunTotals& GetRunTotals();
// Why the target of the most recent job could not be written; empty when it
// could.
std::string LastJobTargetError();
// Sets the read counters OtherReads/OtherFails and the job totals to 0.
void ResetRecoverCounters();

}  // namespace solvane
