// The recovery operations that serve the user interface: open one found
// file with the desktop's program (copied into a temporary folder first),
// recover the current item (a file, or a folder with everything below it),
// and recover every checked item of every listed volume. Each checks its
// preconditions, asks the front end for the target folder and options, runs
// its job (recoverjob.h) under the front end's progress display and ends
// with a summary.
#pragma once

#include <functional>
#include <string>

#include "platform/desktop.h"
#include "recovery/openfile.h"
#include "recovery/recoverjob.h"

namespace solvane {

// ---------------------------------------------------------------------------
// The operations and their front end

struct SaveDialogResult {
  std::string folder;
  u32 existingChoice = kExistingOverwrite;
  ReadErrorChoice readErrorChoice = ReadErrorChoice::kKeepPart;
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
