/*
 * Builds the main window's three pages and drives a job from the mode choice to the results.
 * StartMode shows the device page, and StartScan checks the chosen object, prepares the scan setup
 * and starts a DiskScan on state_. OnResultsReady and OnScanEnded then bring the catalogue back
 * into the results page. An imaging job also holds a DiskCloneJob in clone_, and its presence
 * makes OnScanEnded hand over to FinishImaging, which may load the new image for a deep scan.
 * scan_ stays set after a job ends; it is joined and dropped only by the next StartScan, by
 * closeEvent or by the destructor. Hooks registered in the constructor let worker code ask about
 * lost devices and pause or continue the scan during recovery.
 */
#include "dialogs/solvanedlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QProcess>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTreeView>
#include <filesystem>

#include "base/log.h"
#include "base/physmem.h"
#include "base/text.h"
#include "base/threads.h"
#include "catalogue/views.h"
#include "catalogue/volumelist.h"
#include "ckctrl/devicelistctrl.h"
#include "ckctrl/foundtreemodel.h"
#include "config/langtext.h"
#include "config/softcfg.h"
#include "dialogs/bitmenudlg.h"
#include "dialogs/devimageparamdlg.h"
#include "dialogs/devseldlg.h"
#include "dialogs/qtfrontend.h"
#include "dialogs/scanprogressdlg.h"
#include "dialogs/searchdlg.h"
#include "dialogs/uitext.h"
#include "dialogs/videodevseldlg.h"
#include "dialogs/viduzdlg.h"
#include "parsediskfile/diskclone.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/videoassembly.h"
#include "platform/source.h"
#include "recovery/recovery.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// The image and its map are written under these two names inside the folder chosen in the image
// parameter dialog.
constexpr const char* kImageFileName = "Disk.img";
constexpr const char* kImageMapName = "Disk.map";

}  // namespace

CSolvaneDlg::CSolvaneDlg() {
  setObjectName(QStringLiteral("mainWindow"));
  const std::u16string title = GetSoftCfg("LocalName");
  // An empty local name from the configuration falls back to the language text of SoftName.
  setWindowTitle(title.empty() ? UiText("SoftName") : FromU16(title));
  pages_ = new QStackedWidget;
  menu_ = new CBitMenuDlg;
  devices_ = new CDevSelDlg;
  results_ = new CViduzDlg(GetVolumeList());
  // The menu is added first, so it is the page a QStackedWidget shows at start; all later switches
  // go by widget pointer.
  pages_->addWidget(menu_);
  pages_->addWidget(devices_);
  pages_->addWidget(results_);
  setCentralWidget(pages_);
  resize(900, 620);
  frontEnd_ = new QtScanFrontEnd(this);

  connect(menu_, &CBitMenuDlg::startMode, this, &CSolvaneDlg::StartMode);
  connect(devices_, &CDevSelDlg::back, this, [this] { pages_->setCurrentWidget(menu_); });
  connect(devices_, &CDevSelDlg::start, this, &CSolvaneDlg::StartScan);
  connect(results_, &CViduzDlg::back, this, &CSolvaneDlg::BackToDevices);
  connect(results_, &CViduzDlg::recover, this, &CSolvaneDlg::Recover);
  connect(results_, &CViduzDlg::search, this, &CSolvaneDlg::SearchFiles);
  connect(results_, &CViduzDlg::showPaths, this, &CSolvaneDlg::ShowPaths);
  // The path view shows each listed file system's normal and deleted files
  // apart; adding a volume to the views ends early when the scan is stopped.
  SetSplitListings(true);
  // The stop flag points at state_, which lives as long as this window; the destructor clears the
  // pointer before anything else.
  GetVolumeList().SetViewStopFlag(&state_);
  connect(results_->Progress(), &CScanProgressDlg::finished, this, &CSolvaneDlg::OnScanEnded);
  connect(frontEnd_, &QtScanFrontEnd::resultsReady, this, &CSolvaneDlg::OnResultsReady);
  // resultsPending puts the page into kRunning, which disables its buttons until resultsReady or
  // the end of the scan sets another state.
  connect(frontEnd_, &QtScanFrontEnd::resultsPending, this, [this] { results_->SetState(CViduzDlg::kRunning); });

  // A lost device while recovering or previewing: the worker waits for the
  // answer given here.
  SetReconnectPrompt([this](const std::u16string& deviceName) {
    std::u16string text = GetLangText("UsbNeedRetry");
    text += u' ';
    text += deviceName;
    bool retry = false;
    // retry is written inside the UI-thread call and read after RunOnUiThread returns; only the
    // first button, Retry at index 0, gives true.
    RunOnUiThread(this, [&] { retry = AskButtons(this, FromU16(text), {UiText("Retry"), UiText("Cancel")}) == 0; });
    return retry;
  });
  // The three hooks, in order, report whether a job is running, pause the scan only when its state
  // is kScanRunning (returning whether they did), and continue it; with no scan_ the pause hook
  // returns false and continue does nothing.
  SetRecoveryScanHooks({[this] { return JobRunning(); },
                        [this] {
                          if (!scan_ || scan_->State().load() != kScanRunning) return false;
                          scan_->Pause();
                          return true;
                        },
                        [this] {
                          if (scan_) scan_->Continue();
                        }});
}

CSolvaneDlg::~CSolvaneDlg() {
  // The hooks and the stop flag capture this window, so they are removed before the scan is
  // stopped.
  GetVolumeList().SetViewStopFlag(nullptr);
  SetReconnectPrompt(nullptr);
  SetRecoveryScanHooks({});
  if (scan_) {
    // Reached only when closeEvent has not already stopped and dropped the scan; stopping and
    // joining here keeps any worker from outliving the window.
    SetProgramClosing(true);
    scan_->Stop();
    scan_->Join();
  }
}

// A scan that has ended but has not been joined yet already counts as no job.
bool CSolvaneDlg::JobRunning() const { return scan_ != nullptr && !scan_->Done(); }

void CSolvaneDlg::StartMode(ScanMode mode) {
  mode_ = mode;
  // The device page is prepared for the mode before it is shown and given focus.
  devices_->PrepareForMode(mode);
  pages_->setCurrentWidget(devices_);
  devices_->List()->setFocus();
}

bool CSolvaneDlg::CheckReadable(const PartInfo& part) {
  // Opens the partition only to test that it can be read, and closes the handle straight away.
  DevHandle dev;
  if (OpenPartDev(part, dev)) {
    CloseDev(dev);
    return true;
  }
  // On failure the last read error picks the message: access and permission errors lead to the
  // restart offer, anything else to the platform's description of the open error.
  const int error = GetReadState().LastReadError.load();
  if (error == EACCES || error == EPERM) {
    ShowPermissionProblem(part);
  } else {
    ShowInfo(this, UiText("ReadDevErr") + QStringLiteral("\n") +
                       QString::fromStdString(platform::DescribeOpenError(part.DevicePath, error)));
  }
  return false;
}

void CSolvaneDlg::ShowPermissionProblem(const PartInfo& part) {
  const QString text = UiText("NoReadPermission") + QStringLiteral("\n") + QString::fromStdString(part.DevicePath);
  const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
  // Without pkexec on the path, only the message is shown.
  if (pkexec.isEmpty()) {
    ShowInfo(this, text);
    return;
  }
  if (AskButtons(this, text, {UiText("RestartAsAdmin"), UiText("Cancel")}, 1) != 0) return;
  // pkexec clears the environment: the display is handed on explicitly. The
  // program path is this executable's, never anything from outside.
  QStringList args = {QStringLiteral("env")};
  // Only variables that are set and non-empty are passed, each as NAME=value to env, which then
  // runs this executable.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    const QByteArray value = qgetenv(name);
    if (!value.isEmpty()) args << QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
  }
  args << QCoreApplication::applicationFilePath();
  LogLine("Restarting through pkexec");
  // This copy closes without the quit question only when the new process started; otherwise it
  // stays open.
  if (QProcess::startDetached(pkexec, args)) CloseQuietly();
}

void CSolvaneDlg::StartScan() {
  // A new job is refused while the scan or any other busy thread is still working.
  if (JobRunning() || BusyThreadCount() != 0) {
    ShowInfo(this, UiText("WaitHandLastData"));
    return;
  }
  // A scan that has ended is joined and dropped here before a new one is made.
  if (scan_) {
    scan_->Join();
    scan_.reset();
  }
  const std::optional<PartInfo> chosen = devices_->Selected();
  if (!chosen) {
    ShowInfo(this, mode_ == ScanMode::kImaging ? UiText("SelCloneDev") : UiText("PleaseSelScanDev"));
    return;
  }
  PartInfo part = *chosen;
  // A zero sector count is refused before anything is opened.
  if (part.SectorCount == 0) {
    ShowInfo(this, UiText("DevSizeZero"));
    return;
  }
  // Imaging asks its own confirmation later, after the readability check.
  if (mode_ != ScanMode::kImaging) {
    const QString question = FromU16(FormatLangText("ScanDevNow", part.DisplayName));
    if (AskButtons(this, question, {UiText("Yes"), UiText("No")}) != 0) return;
  }
  // Shifting by 21 divides a sector count by 2,097,152; with 512-byte sectors that is GiB, so
  // 4,194,304 sectors log as 2 and anything under one GiB logs as 0.
  LogF("%s  Begin: %llu(GB)  Size: %llu(GB)  %s", part.DevicePath.c_str(),
       static_cast<unsigned long long>(part.StartLba >> 21), static_cast<unsigned long long>(part.SectorCount >> 21),
       ToUtf8(part.DisplayName).c_str());
  if (!CheckReadable(part)) return;

  // Imaging keeps its mode; any other mode may be changed by AdjustScanMode for this object, while
  // mode_ keeps the mode chosen in the menu.
  const ScanMode mode = mode_ == ScanMode::kImaging ? ScanMode::kImaging : AdjustScanMode(part, mode_);
  ScanSetup setup;
  setup.mode = mode;
  setup.plugins = GetScanPlugins();
  // Cleared for every job so that only an imaging job leaves clone_ set, which is what OnScanEnded
  // tests.
  clone_.reset();
  if (mode == ScanMode::kImaging) {
    if (AskButtons(this, UiText("SureCloneData"), {UiText("OK"), UiText("Cancel")}) != 0) return;
    CDevImageParamDlg params(this, part.SectorCount);
    if (params.exec() != QDialog::Accepted) return;
    // The sector count from the parameter dialog replaces the partition's own for the rest of the
    // setup.
    part.SectorCount = params.Sectors();
    const std::filesystem::path folder(params.Folder());
    clone_ = std::make_shared<DiskCloneJob>((folder / kImageFileName).string(), (folder / kImageMapName).string());
    clone_->SetMapHeader({"Made by solvane-gui from " + part.DevicePath});
    int error = 0;
    // If the image or the map cannot be created, the error from Create is shown and clone_ is
    // dropped, so no job starts.
    if (!clone_->Create(error)) {
      ShowInfo(this, UiText("CloneWriteFailed") + QStringLiteral("\n") + QString::fromLocal8Bit(std::strerror(error)));
      clone_.reset();
      return;
    }
    // The worker holds its own shared reference, so the clone job stays alive even after clone_ is
    // reset in FinishImaging.
    auto job = clone_;
    setup.plugins.imagingWorker = [job](DiskScan& scan) { job->DiskCloneHandThread(scan); };
  }
  if (mode == ScanMode::kCameraVideo) {
    CVideoDevSelDlg videoDialog(this);
    // Cancelling the camera dialog cancels the scan; the camera name goes only to the log, and the
    // format is handed to InstallVideoPlugins.
    if (videoDialog.exec() != QDialog::Accepted) return;
    LogLine("Video camera: " + videoDialog.Camera().toStdString());
    InstallVideoPlugins(setup, videoDialog.Format());
  }
  SetCurrDevice(part, mode == ScanMode::kImaging);
  {
    // The views by type and date of a very large object are left out when
    // memory is short.
    u64 totalMiB = 0;
    u64 availableMiB = 0;
    // When the memory size cannot be read, a null pointer is passed instead of an available
    // amount.
    const bool known = ReadPhysicalMemory(totalMiB, availableMiB);
    SetClassifyAllowed(
        ClassifyPermission(part.SectorCount, mode == ScanMode::kCameraVideo, known ? &availableMiB : nullptr));
  }
  SetVideoSubMode(setup.videoFormat);  // the keep rule of the finished volumes
  // The scan parameters are made from the possibly shortened part and the final mode, and are
  // committed before the scan object takes the setup.
  setup.param = PrepareScanParam(part, mode);
  CommitScanParam(setup.param);
  LogF("%s  Oper: %u  %s", part.DevicePath.c_str(), ScanModeCode(mode), ToUtf8(part.DisplayName).c_str());

  // The results of an earlier scan go; the page shows the new ones.
  GetVolumeList().ResetVolumeList();
  // Reloading after the reset shows an empty tree until results arrive.
  results_->Reload();
  GlobalScanInfo().Clear();
  // state_ is set to running before the DiskScan is built on it.
  state_ = kScanRunning;
  scan_ = std::make_unique<DiskScan>(state_, std::move(setup), frontEnd_);
  results_->SetState(CViduzDlg::kScanning);
  // The progress panel is attached before Start, so it is ready for the scan's first report.
  results_->Progress()->Attach(scan_.get(), mode == ScanMode::kImaging);
  pages_->setCurrentWidget(results_);
  // Start comes last, once the results page is current.
  scan_->Start();
}

void CSolvaneDlg::OnResultsReady() {
  // Results that arrive during a scan are shown, and the page leaves kRunning for kFinished.
  results_->Reload();
  results_->SetState(CViduzDlg::kFinished);
}

void CSolvaneDlg::OnScanEnded() {
  // A finished signal while no scan is held is ignored.
  if (!scan_) return;
  scan_->Join();
  // state_ is read after the join, so it holds the scan's last value: kScanFinished makes the page
  // show finished, and any other value shows stopped.
  const u32 finalState = state_.load();
  // An imaging job ends in FinishImaging instead of in the tree reload.
  if (clone_) {
    FinishImaging();
    return;
  }
  results_->Reload();
  results_->SetState(finalState == kScanFinished ? CViduzDlg::kFinished : CViduzDlg::kStopped);
  results_->Tree()->setFocus();
}

void CSolvaneDlg::FinishImaging() {
  // The outcome and the image path are copied before clone_ is reset, because the report below
  // needs them.
  const CloneOutcome out = clone_->Outcome();
  const std::string imagePath = clone_->ImagePath();
  clone_.reset();
  results_->SetState(out.finished ? CViduzDlg::kFinished : CViduzDlg::kStopped);
  QString text = out.finished ? UiText("CloneDone") : UiText("CloneStopped");
  text += QStringLiteral("\n") + FromU16(FormatCloneProgress(out.progress));
  // Each problem adds its own line: unreadable sectors when badSectors is not zero, and the write
  // failure.
  if (out.progress.badSectors != 0) text += QStringLiteral("\n") + UiText("CloneUnreadable");
  if (out.writeFailed) text += QStringLiteral("\n") + UiText("CloneWriteFailed");
  text += QStringLiteral("\n") + UiText("CloneImagePath") + QStringLiteral(" ") + QString::fromStdString(imagePath);
  text += QStringLiteral("\n\n") + UiText("CloneScanNow");
  // A failed write returns to the device page even when the answer was Yes.
  if (AskButtons(this, text, {UiText("Yes"), UiText("No")}) != 0 || out.writeFailed) {
    pages_->setCurrentWidget(devices_);
    return;
  }
  // The image is then scanned like a device.
  mode_ = ScanMode::kDeepScan;
  devices_->PrepareForMode(mode_);
  // The image file is loaded into the device page, from which its scan starts as for any device.
  devices_->LoadImage(QString::fromStdString(imagePath));
  pages_->setCurrentWidget(devices_);
}

void CSolvaneDlg::BackToDevices() {
  // With no job running, the page simply returns to the devices.
  if (JobRunning()) {
    if (mode_ == ScanMode::kImaging) {
      if (AskButtons(this, UiText("WaitCloneMinute"), {UiText("Yes"), UiText("No")}) != 0) return;
    } else if (AskButtons(this, UiText("WaitScanMinute"), {UiText("Yes"), UiText("No")}) != 1) {
      return;
    }
    // The page shows stopped at once; Stop only asks the scan to end, and the join is left to
    // OnScanEnded or the next StartScan.
    results_->SetState(CViduzDlg::kStopped);
    scan_->Stop();
  }
  pages_->setCurrentWidget(devices_);
}

void CSolvaneDlg::Recover() {
  VolumeList& list = GetVolumeList();
  // Check states are recomputed before the model's checked files and bytes are read, so both
  // counts follow the latest check boxes.
  list.RecomputeChecks(-1);
  const u64 files = results_->Model()->CheckedFiles();
  if (files == 0) {
    ShowInfo(this, UiText("SelRecoverFile"));
    return;
  }
  QtRecoveryFrontEnd ui(this);
  // The checked file count is narrowed to u32 for the recovery call; the byte count passes as
  // read.
  RecoverChecked(ui, list, static_cast<u32>(files), results_->Model()->CheckedBytes());
}

void CSolvaneDlg::SearchFiles() {
  // The dialog opens with the last accepted filter, and filter_ changes only on OK.
  CSearchDlg dialog(this, filter_);
  if (dialog.exec() != QDialog::Accepted) return;
  filter_ = dialog.Filter();
  VolumeList& list = GetVolumeList();
  const std::vector<u32> matched = SearchVolumes(list, filter_);
  // With no match, the page keeps what it showed and only the message appears.
  if (matched.empty()) {
    ShowInfo(this, UiText("NoFileFilter"));
    return;
  }
  // Listeners are told of the search together with the last matched value, and the reload then
  // shows the result.
  list.BroadcastToListeners(nullptr, CatalogueNotice::kSearchMatched, matched.back(), 0);
  results_->Reload();
}

void CSolvaneDlg::ShowPaths() {
  // Resetting the filter marker brings back every found file on reload.
  GetVolumeList().SetFilterMarker(kFilterReset);
  results_->Reload();
}

void CSolvaneDlg::RaiseFromOtherCopy() {
  // raiseCount_ counts these requests and can be read through RaiseCount.
  ++raiseCount_;
  // A minimized window is restored first; show, raise and activate then bring it to the front.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void CSolvaneDlg::CloseQuietly() {
  // The flag lets closeEvent skip the quit question.
  closingQuietly_ = true;
  close();
}

void CSolvaneDlg::closeEvent(QCloseEvent* event) {
  // Only a quiet close or the Exit button at index 0 goes on; any other answer keeps the window
  // open.
  if (!closingQuietly_ && AskButtons(this, UiText("SureQuit"), {UiText("Exit"), UiText("Cancel")}) != 0) {
    event->ignore();
    return;
  }
  LogLine("Exit");
  if (scan_) {
    // The workers end at their next check; questions they still ask are
    // answered here meanwhile.
    SetProgramClosing(true);
    scan_->Stop();
    while (!scan_->Done()) QApplication::processEvents(QEventLoop::AllEvents, 50);
    // After events have been processed in 50 ms slices until the scan is done, the join and reset
    // leave scan_ empty, so the destructor finds no scan to stop.
    scan_->Join();
    scan_.reset();
    SetProgramClosing(false);
  }
  event->accept();
}

}  // namespace solvane
