// The file-search dialog: keywords of the name, the size range in KB (each
// with its value in KB, MB or GB below it) and the creation and
// modification date ranges. OK checks the values and keeps them in the
// filter; the search itself is the caller's.
#pragma once

#include <QDialog>

#include "catalogue/filefilter.h"

class QDateEdit;
class QLabel;
class QLineEdit;

namespace solvane {

class CSearchDlg : public QDialog {
  Q_OBJECT
 public:
  CSearchDlg(QWidget* parent, const FileFilter& filter);

  // After OK: the filter with the dialog's values.
  const FileFilter& Filter() const { return filter_; }

 protected:
  void accept() override;

 private:
  FilterForm Form() const;
  void ShowSizeLabel(QLineEdit* edit, QLabel* label);

  FileFilter filter_;
  QLineEdit* keywords_;
  QLineEdit* minSize_;
  QLineEdit* maxSize_;
  QLabel* minLabel_;
  QLabel* maxLabel_;
  QDateEdit* createdFrom_;
  QDateEdit* createdTo_;
  QDateEdit* modifiedFrom_;
  QDateEdit* modifiedTo_;
};

}  // namespace solvane
