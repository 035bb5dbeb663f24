/*
 * Runs the user-facing recovery operations: each refuses to start while a scan runs (when the
 * "MustScanEnd" setting is on), builds a SaveRequest, runs a worker body under the front end's
 * progress display with any running scan paused, and then reports the outcome. The scan hooks and
 * the last chosen save folder are process-wide values, each behind its own mutex. Readers copy the
 * hooks under the lock and call them after releasing it, so no hook runs with the lock held. The
 * end summary is read from the run totals and the read counters that the worker bodies fill.
 */
#include "recovery/recovery.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "recovery/savefolder.h"

namespace solvane {

namespace {

// Past either, the end dialog offers the support links.
constexpr u64 kSupportLinksBytes = 16ull << 20;
// The summary offers the support links when the session recovered more than 16 MiB or at least 31
// files. For example, 3 files of 20 MiB in total qualify, while 30 files of 100 KiB do not.
constexpr u32 kSupportLinksFiles = 31;

std::mutex& HooksLock() {
  static std::mutex lock;
  return lock;
}
RecoveryScanHooks& Hooks() {
  static RecoveryScanHooks hooks;
  return hooks;
}

std::mutex& ChosenFolderLock() {
  static std::mutex lock;
  return lock;
}
std::string& ChosenFolder() {
  static std::string folder;
  return folder;
}

// Returns true only when a pause hook is set and reports that it paused the scan. Callers use the
// result to decide whether ResumeScan is owed after the job.
bool PauseScanIfRunning() {
  RecoveryScanHooks hooks;
  {
    std::lock_guard lock(HooksLock());
    hooks = Hooks();
  }
  return hooks.pauseScan && hooks.pauseScan();
}

void ResumeScan() {
  RecoveryScanHooks hooks;
  {
    std::lock_guard lock(HooksLock());
    hooks = Hooks();
  }
  if (hooks.resumeScan) hooks.resumeScan();
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

void ApplySaveDialogRadio(int controlId, SaveDialogResult& choices) {
  // Each known control id sets one of the two dialog choices and leaves the other alone. Any other
  // id changes nothing.
  switch (controlId) {
    case 1022: choices.existingChoice = kExistingAsk; break;
    case 1023: choices.existingChoice = kExistingOverwrite; break;
    case 1024: choices.existingChoice = kExistingSkip; break;
    case 1025: choices.readErrorChoice = ReadErrorChoice::kEmptyFile; break;
    case 1026: choices.readErrorChoice = ReadErrorChoice::kKeepPart; break;
    case 1027: choices.readErrorChoice = ReadErrorChoice::kReadAll; break;
    default: break;
  }
}

std::string LastChosenSaveFolder() {
  std::lock_guard lock(ChosenFolderLock());
  return ChosenFolder();
}

void RememberChosenSaveFolder(const std::string& folder) {
  std::lock_guard lock(ChosenFolderLock());
  ChosenFolder() = folder;
}

// The error text is built only when some read failed. On a USB device a hint about a poor contact
// is appended. Either links condition alone enables showSupportLinks.
RecoverSummary BuildRecoverSummary(bool usbDevice) {
  RecoverSummary s;
  const ReadState& st = GetReadState();
  s.readFailures = st.OtherFails.load();
  s.reads = st.OtherReads.load();
  if (s.readFailures != 0) {
    s.errorText = FormatLangText("RecoverEncountErr", s.readFailures);
    if (usbDevice) s.errorText += u"\n" + GetLangText("MaybeUsbPoorContact");
    LogF("Disk scan error: %u / %u", s.readFailures, s.reads);
  }
  const RunTotals& t = GetRunTotals();
  s.caption = GetLangText("RecoverOK");
  s.text = FormatLangText("RecoverTotalInfo", t.jobFiles.load(), FormatSize(t.jobBytes.load()));
  s.folder = LastRecoveryFolder();
  s.filesRecovered = t.jobFiles.load();
  s.bytesRecovered = t.jobBytes.load();
  s.filesFailed = t.jobFailed.load();
  s.filesWithZeros = t.jobWithZeros.load();
  s.foldersFailed = t.jobFoldersFailed.load();
  s.filesCapped = t.jobCapped.load();
  s.targetError = LastJobTargetError();
  s.showSupportLinks = t.sessionBytes.load() > kSupportLinksBytes || t.sessionFiles.load() >= kSupportLinksFiles;
  return s;
}

void ShowRecoverSummary(RecoveryFrontEnd& ui) { ui.ShowSummary(BuildRecoverSummary(CurrDevice().IsUsb != 0)); }

void SetRecoveryScanHooks(RecoveryScanHooks hooks) {
  std::lock_guard lock(HooksLock());
  Hooks() = std::move(hooks);
}

bool CheckScanEnded(RecoveryFrontEnd& ui, const std::u16string& actionText) {
  RecoveryScanHooks hooks;
  {
    std::lock_guard lock(HooksLock());
    hooks = Hooks();
  }
  // Goes ahead when the setting is off, when no scanRunning hook is set, or when the hook reports
  // no scan.
  if (!IsSoftCfgOn("MustScanEnd") || !hooks.scanRunning || !hooks.scanRunning()) return true;
  LogF("%s refused: the scan is running", ToUtf8(actionText).c_str());
  ui.ShowMessage(GetLangText("MustScanEndToHand"));
  return false;
}

bool OpenFoundFile(RecoveryFrontEnd& ui, VolumeList& list, u32 key, u32 id) {
  if (!CheckScanEnded(ui, GetLangText("Open"))) return false;
  const FoundFileInfo* record = list.GetFileRecord(key, id, false);
  if (!record) return false;
  const u64 size = record->size;
  const std::string folder = RecoveryTempFolder();
  // An empty temporary folder path means there is nowhere to write, so nothing is opened.
  if (folder.empty()) return false;
  // The temporary files of earlier opens must be removed first. If that fails, for example because
  // one is still open, the user is told to close it.
  if (!CleanTempFiles()) {
    ui.ShowMessage(GetLangText("CloseTempFileToOpenNew"));
    return false;
  }
  SaveRequest request;
  request.targetFolder = folder;
  request.volumeKey = key;
  request.recordId = id;
  request.existingChoice = kExistingOverwrite;
  const bool paused = PauseScanIfRunning();
  std::string written;
  // The worker fills written with the path of the file it produced, or leaves it empty.
  ui.RunWithProgress(request, [&] { QuickOpenFileThread(request, list, GlobalScanInfo(), written); });
  const bool finished = request.state.load() == kScanFinished;
  // A written file is registered as a temporary file even when the job was stopped, so a later
  // clean-up removes it. It is opened only when the job finished.
  if (!written.empty()) AddTempFile(written, size);
  if (finished && !written.empty()) ui.OpenFile(written);
  // The scan is resumed whatever the job's outcome, but only when this call paused it.
  if (paused) ResumeScan();
  return finished;
}

namespace {

// Runs a save job under the progress display with a running scan paused, and
// ends it with the summary, or with the "stopped" message when it did not
// finish.
bool RunSaveJob(RecoveryFrontEnd& ui, SaveRequest& request,
                const std::function<void(SaveRequest&, const RecoverFailureSink&)>& job) {
  // The counters are zeroed before the job so that the summary counts only this job's reads and
  // files.
  ResetRecoverCounters();
  const bool paused = PauseScanIfRunning();
  const RecoverFailureSink onFailure = [&ui](const std::string& path, const std::string& reason) {
    ui.FileFailed(path, reason);
  };
  ui.RunWithProgress(request, [&] { job(request, onFailure); });
  // The scan resumes before the summary or the stopped message is shown.
  if (paused) ResumeScan();
  const bool finished = request.state.load() == kScanFinished;
  if (finished) {
    ShowRecoverSummary(ui);
  } else {
    ui.ShowMessage(GetLangText("RecoverTerminat"));
  }
  return finished;
}

}  // namespace

bool RecoverItem(RecoveryFrontEnd& ui, VolumeList& list, u32 key, u32 id) {
  if (!CheckScanEnded(ui, GetLangText("Recover"))) return false;
  if (!list.GetFileRecord(key, id, false)) return false;
  // The whole item is surveyed, checked or not, with each size capped at its volume's size. A
  // cancelled dialog returns before the folder is remembered.
  const JobSurvey survey = SurveyFiles(list, key, id, false);
  SaveDialogResult choice;
  choice.folder = LastChosenSaveFolder();
  ui.NoteJobFiles(survey);
  if (!ui.AskSaveFolder(survey.tally.files, survey.tally.bytes, choice)) return false;
  RememberChosenSaveFolder(choice.folder);
  LogLine("Quick save file");
  SaveRequest request;
  request.targetFolder = choice.folder;
  request.volumeKey = key;
  request.recordId = id;
  request.existingChoice = choice.existingChoice;
  request.readErrorChoice = choice.readErrorChoice;
  return RunSaveJob(ui, request, [&list](SaveRequest& r, const RecoverFailureSink& onFailure) {
    SaveCurrFileThread(r, list, GlobalScanInfo(), onFailure);
  });
}

bool RecoverChecked(RecoveryFrontEnd& ui, VolumeList& list, u32 checkedFiles, u64 checkedBytes) {
  if (!CheckScanEnded(ui, GetLangText("Recover"))) return false;
  // The checks are recomputed first, so the empty test and the survey both see the current
  // selection.
  list.RecomputeChecks(-1);
  if (list.CheckedVolumes().empty()) {
    ui.ShowMessage(GetLangText("SelRecoverFile"));
    return false;
  }
  // A size claimed past its volume's end counts as the volume's size: one
  // absurd size must not make the job look too large for any drive.
  const JobSurvey survey = SurveyChecked(list);
  SaveDialogResult choice;
  choice.folder = LastChosenSaveFolder();
  ui.NoteJobFiles(survey);
  // The caller's count stands for the files; the bytes are counted again
  // with the sizes capped (and without overflowing).
  (void)checkedBytes;
  if (!ui.AskSaveFolder(checkedFiles, survey.tally.bytes, choice)) return false;
  RememberChosenSaveFolder(choice.folder);
  SaveRequest request;
  request.targetFolder = choice.folder;
  request.existingChoice = choice.existingChoice;
  request.readErrorChoice = choice.readErrorChoice;
  // No volumeKey or recordId is set here, because SaveAllToDirThread walks every checked real
  // volume itself.
  return RunSaveJob(ui, request, [&list](SaveRequest& r, const RecoverFailureSink& onFailure) {
    SaveAllToDirThread(r, list, GlobalScanInfo(), onFailure);
  });
}

}  // namespace solvane
