// The mode menu: one button per recovery mode with its description, and the
// start button ("Start recovery", or "Start imaging" while imaging is
// marked).
#pragma once

#include <QWidget>

class QButtonGroup;
class QLabel;
class QPushButton;

namespace solvane {

class CBitMenuDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CBitMenuDlg(QWidget* parent = nullptr);

  // The marked mode's code (kModeDeepScan, ...).
  int MarkedMode() const;
  void MarkMode(int code);

 Q_SIGNALS:
  void startMode(int code);

 private:
  void Marked(int code);

  QButtonGroup* group_;
  QLabel* description_;
  QPushButton* start_;
};

}  // namespace solvane
