// The progress panel of a running job, embedded in the results page: it
// polls the status mailbox on a timer and shows each phase (scanning
// counters, status texts, imaging), the elapsed time, and the pause and stop
// buttons. When both scan threads have ended it says so once.
#pragma once

#include <QWidget>
#include <functional>

#include "base/bytes.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace solvane {

class DiskScan;

class CScanProgressDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CScanProgressDlg(QWidget* parent = nullptr);

  // Follows scan (null: nothing runs). imaging: show the imaging phase's
  // captions.
  void Attach(DiskScan* scan, bool imaging);
  void Detach();
  bool Running() const;

  // Renders one snapshot now (also what the timer does).
  void Poll();

 Q_SIGNALS:
  // Both scan threads have ended.
  void finished();

 private:
  void UpdateButtons();

  DiskScan* scan_ = nullptr;
  bool imaging_ = false;
  QLabel* caption_;
  QLabel* line_;
  QLabel* counters_;
  QProgressBar* bar_;
  QPushButton* pause_;
  QPushButton* stop_;
  QTimer* timer_;
};

}  // namespace solvane
