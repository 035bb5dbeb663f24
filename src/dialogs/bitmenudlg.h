// The mode menu: one button per recovery mode with its description, and the
// start button ("Start recovery", or "Start imaging" while imaging is
// marked).
#pragma once

#include <QWidget>

#include "storage/scanmode.h"

class QButtonGroup;
class QLabel;
class QPushButton;

namespace solvane {

class CBitMenuDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CBitMenuDlg(QWidget* parent = nullptr);

  ScanMode MarkedMode() const;
  void MarkMode(ScanMode mode);

 Q_SIGNALS:
  void startMode(ScanMode mode);

 private:
  void Marked(ScanMode mode);

  QButtonGroup* group_;
  QLabel* description_;
  QPushButton* start_;
};

}  // namespace solvane
