// The engine's front ends in the window: the scan's notices arrive on the
// worker threads and are posted to the window's thread as signals; its
// messages and questions are shown there as message boxes while the worker
// waits. The recovery writer's front end brings the save dialog, the
// progress dialog and the summary.
#pragma once

#include <QDialog>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

#include "parsediskfile/frontend.h"
#include "recovery/recovery.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace solvane {

// Runs fn on the window's thread and waits for it (directly when called
// there).
void RunOnUiThread(QObject* context, const std::function<void()>& fn);

class QtScanFrontEnd : public QObject, public ScanFrontEnd {
  Q_OBJECT
 public:
  explicit QtScanFrontEnd(QWidget* window);

  void ResultsPending() override { Q_EMIT resultsPending(); }
  void ResultsReady() override { Q_EMIT resultsReady(); }
  void ResultsRefresh() override { Q_EMIT resultsRefresh(); }
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override;
  void ShowMessage(const std::u16string& text) override;
  bool AskYesNo(const std::u16string& text, const std::u16string& yes, const std::u16string& no) override;

 Q_SIGNALS:
  void resultsPending();
  void resultsReady();
  void resultsRefresh();

 private:
  QWidget* window_;
};

// A message box with the given buttons; answers the index of the button
// pressed (-1 when closed otherwise). Object names "msgButton0", ... let
// tests find the buttons.
int AskButtons(QWidget* parent, const QString& text, const QStringList& buttons, int defaultButton = 0);
void ShowInfo(QWidget* parent, const QString& text);

// The save dialog of a recovery: the target folder (typed or browsed) and
// what to do with unreadable sectors; OK checks the folder as the writer
// will and stays open with the reason when it is refused.
class CSaveDlg : public QDialog {
  Q_OBJECT
 public:
  CSaveDlg(QWidget* parent, u64 byteTotal);
  SaveDialogResult Result() const;

 protected:
  void accept() override;

 private:
  u64 byteTotal_;
  QLineEdit* folder_;
};

// The progress of a recovery job: polls the mailbox's phase 3 snapshots;
// Stop asks the job to end.
class CRecoverProgressDlg : public QDialog {
  Q_OBJECT
 public:
  CRecoverProgressDlg(QWidget* parent, SaveRequest& request, const std::atomic<bool>& done);

 private:
  void Poll();
  SaveRequest& request_;
  const std::atomic<bool>& done_;
  QLabel* file_;
  QLabel* counts_;
  QProgressBar* bar_;
  QTimer* timer_;
};

class QtRecoveryFrontEnd : public RecoveryFrontEnd {
 public:
  explicit QtRecoveryFrontEnd(QWidget* window) : window_(window) {}
  void ShowMessage(const std::u16string& text) override;
  bool AskSaveFolder(u32 fileCount, u64 byteTotal, SaveDialogResult& out) override;
  void RunWithProgress(SaveRequest& request, const std::function<void()>& work) override;
  void ShowSummary(const RecoverSummary& summary) override;
  void FileFailed(const std::string& path, const std::string& reason) override;

  const RecoverSummary& Summary() const { return summary_; }

 private:
  QWidget* window_;
  RecoverSummary summary_;
  std::vector<std::string> failures_;
  std::mutex failuresMutex_;
};

}  // namespace solvane
