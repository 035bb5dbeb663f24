// The imaging parameters: the folder the image file goes into and how much
// of the device to copy (the whole device, or its first 0.5, 1, 4, 8 or
// 16 GB). OK checks the folder exists and has room for the copy plus 10 %.
#pragma once

#include <QDialog>
#include <string>

#include "base/bytes.h"

class QComboBox;
class QLineEdit;

namespace solvane {

class CDevImageParamDlg : public QDialog {
  Q_OBJECT
 public:
  CDevImageParamDlg(QWidget* parent, u64 deviceSectors);

  // After OK: the folder and the sectors to copy.
  std::string Folder() const { return folder_; }
  u64 Sectors() const { return sectors_; }

  // The sectors the size list's entry index copies of a device of
  // deviceSectors (index 0: the whole device).
  static u64 SectorsForChoice(int index, u64 deviceSectors);

 protected:
  void accept() override;

 private:
  u64 deviceSectors_;
  QLineEdit* folderEdit_;
  QComboBox* size_;
  std::string folder_;
  u64 sectors_ = 0;
};

}  // namespace solvane
