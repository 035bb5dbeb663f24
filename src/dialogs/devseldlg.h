// The device page: the devices that can be scanned (disks with their
// volumes and free regions, and loaded image files with their volumes), a
// line to load an image file, and the back, refresh and start buttons. The
// start button's caption and the hint follow the mode.
#pragma once

#include <QWidget>
#include <optional>

#include "storage/partinfo.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace solvane {

class CDeviceListCtrl;

class CDevSelDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CDevSelDlg(QWidget* parent = nullptr);

  // Prepares the page for a mode (captions, hint) and fills the list.
  void PrepareForMode(int mode);
  // Lists the disks and volumes again (kept image files stay).
  void RefreshDevices();
  // Loads an image file with its volumes; shows why when it cannot.
  bool LoadImage(const QString& path);

  std::optional<PartInfo> Selected() const;
  CDeviceListCtrl* List() const { return list_; }

 Q_SIGNALS:
  void back();
  void start();

 private:
  CDeviceListCtrl* list_;
  QLabel* hint_;
  QLineEdit* imagePath_;
  QPushButton* start_;
  PartInfoList images_;  // loaded image files and their volumes
  int mode_ = 1;
};

}  // namespace solvane
