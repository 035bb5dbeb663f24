// The recovery writer: copies found files out of the device into ordinary
// files on another drive. Three operations serve the user interface: open one
// found file with the desktop's program (copied into a temporary folder
// first), recover the current item (a file, or a folder with everything
// below it), and recover every checked item of every listed volume. Each
// checks its preconditions, asks the front end for the target folder and
// options, runs its worker under the front end's progress display (phase 3
// snapshots of the status mailbox) and ends with a summary.
//
// The device is only read. Everything is written strictly inside the chosen
// folder (see targetfiles.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
#include "storage/devhandle.h"
// clang-format on

namespace solvane {

// ---------------------------------------------------------------------------
// The job

// Choices of the save dialog.
inline constexpr u32 kExistingAsk = 0;
inline constexpr u32 kExistingOverwrite = 1;
inline constexpr u32 kExistingSkip = 2;
inline constexpr u32 kReadErrorEmptyFile = 0;  // a file with a read error ends up empty
inline constexpr u32 kReadErrorKeepPart = 1;   // it keeps what was read before the error
inline constexpr u32 kReadErrorReadAll = 2;    // it gets its full size, zeros where unreadable

struct SaveRequest {
  // 0 running; 2 stop requested (the progress display's Stop); 3 finished.
  ScanStateCell state{kScanRunning};
  std::string targetFolder;  // native path
  u32 volumeKey = 0;
  u32 recordId = 0;
  // Recorded only: the writer always gives a file a free name (" (n)").
  u32 existingChoice = kExistingOverwrite;
  u32 readErrorChoice = kReadErrorKeepPart;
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
  // Copies size bytes of the file's data through segs into fd with the
  // request's read-error choice; on failure with choice 0 the file is
  // emptied, and a failed write always empties it.
  WriteOutcome WriteFileData(int fd, const std::vector<ReadSegment>& segs, u64 size, u32 readErrorChoice);

 private:
  bool SaveItemAt(int dirFd, const std::string& folderPath, u32 key, u32 id, bool selectedOnly, u32 depth);
  bool SaveFile(int dirFd, const std::string& folderPath, u32 key, u32 id, const FoundFileInfo& record);
  void Fail(const std::string& path, const std::string& reason);
  bool Stopping() const;
  // Reads a chunk under read-error choice 2: unreadable sectors stay zero,
  // readable ones around them are kept. False when the device went away.
  bool ReadChunkSalvaging(std::span<u8> chunk, u64 lba, u32 sectors, bool& hadErrors);

  SaveRequest& request_;
  VolumeList& list_;
  ScanInfoMailbox& mailbox_;
  RecoverFailureSink onFailure_;
  DevHandle dev_;
  std::unique_ptr<u8[]> buffer_;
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
// Sets the read counters OtherReads/OtherFails and the job totals to 0.
void ResetRecoverCounters();

// ---------------------------------------------------------------------------
// The temporary files of the open operation

inline constexpr u32 kMaxOpenTempFiles = 10;
inline constexpr u64 kMaxOpenTempBytes = 536'870'912;

struct TempFileEntry {
  std::string path;
  u64 size = 0;
};
void AddTempFile(const std::string& path, u64 size);
std::vector<TempFileEntry> TempFiles();
// Deletes every listed file; those that cannot be deleted stay listed. True
// unless more than 10 files or more than 512 MiB remain.
bool CleanTempFiles();

// Opens path with the desktop's program (xdg-open, started without a shell).
bool OpenWithDesktop(const std::string& path);
// Shows folder in the file manager (xdg-open on the folder).
bool ShowFolder(const std::string& folder);

// ---------------------------------------------------------------------------
// The operations and their front end

struct SaveDialogResult {
  std::string folder;
  u32 existingChoice = kExistingOverwrite;
  u32 readErrorChoice = kReadErrorKeepPart;
};

// The radio buttons of the save dialog (1022-1024 existing file, 1025-1027
// read error) applied to the choices; other ids change nothing.
void ApplySaveDialogRadio(int controlId, SaveDialogResult& choices);
// The folder chosen last in this run (the dialog's starting value).
std::string LastChosenSaveFolder();
void RememberChosenSaveFolder(const std::string& folder);

// The end dialog's content.
struct RecoverSummary {
  std::u16string errorText;  // "RecoverEncountErr" (+ "MaybeUsbPoorContact"); empty when no read failed
  std::u16string caption;    // "RecoverOK"
  std::u16string text;       // "RecoverTotalInfo"
  std::string folder;        // the last recovery folder (the dialog's button opens it)
  bool showSupportLinks = false;
  u32 filesRecovered = 0;
  u64 bytesRecovered = 0;
  u32 filesFailed = 0;
  u32 filesWithZeros = 0;
  u32 foldersFailed = 0;
  u32 filesCapped = 0;
  std::string targetError;  // the target could not be written: why
  u32 readFailures = 0;
  u32 reads = 0;
};
// Builds the summary of the most recent job from the run totals and the read
// counters, and logs "Disk scan error: %u / %u" when reads failed.
RecoverSummary BuildRecoverSummary(bool usbDevice);

class RecoveryFrontEnd {
 public:
  virtual ~RecoveryFrontEnd() = default;
  virtual void ShowMessage(const std::u16string& text) = 0;
  // The save dialog for a job of fileCount files and byteTotal bytes. Its OK
  // runs CheckSaveFolder (showing the refusal and staying open on failure).
  // False on Cancel.
  virtual bool AskSaveFolder(u32 fileCount, u64 byteTotal, SaveDialogResult& out) = 0;
  // What the job holds, told just before AskSaveFolder (to name the largest
  // files when there is not room for them).
  virtual void NoteJobFiles(const JobSurvey& /*survey*/) {}
  // Runs work on a worker thread while showing the mailbox's phase 3
  // snapshots; a Stop sets request.state to 2. Returns when work returned.
  virtual void RunWithProgress(SaveRequest& request, const std::function<void()>& work) = 0;
  virtual void ShowSummary(const RecoverSummary& summary) = 0;
  // A file or folder that failed (worker thread), with its path below the
  // target folder and the reason.
  virtual void FileFailed(const std::string& /*path*/, const std::string& /*reason*/) {}
  // Opens a recovered temporary file with the desktop's program.
  virtual bool OpenFile(const std::string& path) { return OpenWithDesktop(path); }
};

// A running scan: whether it runs, pausing it (true when this call paused
// it) and resuming it. Unset hooks: no scan is running.
struct RecoveryScanHooks {
  std::function<bool()> scanRunning;
  std::function<bool()> pauseScan;
  std::function<void()> resumeScan;
};
void SetRecoveryScanHooks(RecoveryScanHooks hooks);

// Refuses (with "MustScanEndToHand") while a scan runs and "MustScanEnd" is
// "1". actionText names the refused action.
bool CheckScanEnded(RecoveryFrontEnd& ui, const std::u16string& actionText);

bool OpenFoundFile(RecoveryFrontEnd& ui, VolumeList& list, u32 key, u32 id);
bool RecoverItem(RecoveryFrontEnd& ui, VolumeList& list, u32 key, u32 id);
// checkedFiles / checkedBytes: what the results page counted as checked.
bool RecoverChecked(RecoveryFrontEnd& ui, VolumeList& list, u32 checkedFiles, u64 checkedBytes);

// Shows the error report and the end dialog of the most recent job.
void ShowRecoverSummary(RecoveryFrontEnd& ui);

}  // namespace solvane
