// The main window and application controller: one page at a time (mode
// menu, device page, results page), the start of the job the mode and the
// chosen object call for on the scan's worker threads, and the worker's
// notices back into the window.
#pragma once

#include <QMainWindow>
#include <memory>

// volumelist.h first: its notice names would otherwise shadow the state
// constants of scanstate.h.
#include "catalogue/volumelist.h"
// clang-format off
#include "catalogue/filefilter.h"
#include "base/scanstate.h"
#include "storage/partinfo.h"
#include "storage/scanmode.h"
// clang-format on

class QStackedWidget;

namespace solvane {

class CBitMenuDlg;
class CDevSelDlg;
class CViduzDlg;
class DiskCloneJob;
class DiskScan;
class QtScanFrontEnd;

class CSolvaneDlg : public QMainWindow {
  Q_OBJECT
 public:
  CSolvaneDlg();
  ~CSolvaneDlg() override;

  // The mode menu's start: remembers the mode and shows the device page.
  void StartMode(ScanMode mode);
  // The device page's start: checks the chosen object and starts the job.
  void StartScan();
  // The results page's back button.
  void BackToDevices();
  // The results page's file search: the filter dialog, then the matching
  // files alone (or the message that none matched).
  void SearchFiles();
  // Back from the search to every found file.
  void ShowPaths();
  // A second copy of the program asked this one to come to the front.
  void RaiseFromOtherCopy();

  ScanMode Mode() const { return mode_; }
  int RaiseCount() const { return raiseCount_; }
  CBitMenuDlg* Menu() const { return menu_; }
  CDevSelDlg* Devices() const { return devices_; }
  CViduzDlg* Results() const { return results_; }
  // Closes without asking (the program ends on its own).
  void CloseQuietly();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnScanEnded();
  void OnResultsReady();
  void Recover();
  bool CheckReadable(const PartInfo& part);
  void ShowPermissionProblem(const PartInfo& part);
  void FinishImaging();
  bool JobRunning() const;

  QStackedWidget* pages_;
  CBitMenuDlg* menu_;
  CDevSelDlg* devices_;
  CViduzDlg* results_;
  QtScanFrontEnd* frontEnd_;
  std::unique_ptr<DiskScan> scan_;
  ScanStateCell state_{kScanFinished};
  std::shared_ptr<DiskCloneJob> clone_;
  FileFilter filter_ = DefaultFileFilter();
  ScanMode mode_ = ScanMode::kDeepScan;
  int raiseCount_ = 0;
  bool closingQuietly_ = false;
};

}  // namespace solvane
