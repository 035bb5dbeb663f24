// The desktop program's start and end around its window: one running copy
// (a second copy asks the first to come to the front and ends), the
// configuration, the run-state marker, the online configuration refresh in
// the background, and the question whether event reports may be sent,
// asked once.
#pragma once

#include <QObject>
#include <memory>

class QLocalServer;

namespace solvane {

class CSolvaneDlg;

class CGuiApp : public QObject {
  Q_OBJECT
 public:
  CGuiApp();
  ~CGuiApp() override;

  // After the QApplication exists: loads the configuration, claims the one
  // running copy, starts the engine and the background work and shows the
  // window. Answers -1 when the window runs, else the exit code to end with
  // (configuration missing, or another copy runs and was raised).
  int Start();
  // At the end of the event loop: the marker and background work.
  void Finish();

  CSolvaneDlg* Window() const { return window_.get(); }
  // The name the running copy listens on.
  static QString InstanceName();

 private:
  bool ClaimSingleInstance();
  void AskEventReports();

  std::unique_ptr<CSolvaneDlg> window_;
  QLocalServer* server_ = nullptr;
  bool started_ = false;
};

}  // namespace solvane
