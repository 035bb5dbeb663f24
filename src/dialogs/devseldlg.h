// The device page: the device panel (volumes, other partitions and free
// regions, loaded image files with their volumes, disks, and the action
// tiles), a line to load an image file, and the back, refresh and start
// buttons. The start button's caption and the hint follow the mode, and so
// does which records the panel shows. The panel follows block devices as
// they come, go and change.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "storage/partinfo.h"
#include "storage/scanmode.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace solvane {

namespace platform {
class BlockDeviceWatcher;
class UeventSource;
}  // namespace platform

class CDevWnd;
using CDeviceListCtrl = CDevWnd;

class CDevSelDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CDevSelDlg(QWidget* parent = nullptr);
  ~CDevSelDlg() override;

  // Prepares the page for a mode (captions, hint, the records shown) and
  // fills the panel.
  void PrepareForMode(ScanMode mode);
  // Lists the disks and volumes again (kept image files stay); waits for it.
  void RefreshDevices();
  // Loads an image file with its volumes and selects it; shows why when it
  // cannot.
  bool LoadImage(const QString& path);

  std::optional<PartInfo> Selected() const;
  CDeviceListCtrl* List() const { return list_; }
  // How many times the panel was filled after a device came, went or changed.
  int HotplugRefreshes() const { return hotplugRefreshes_; }

  // Where the devices are read from and what tells of their changes (tests
  // hand in a made-up sysfs tree and an event source of their own).
  void SetDeviceSource(platform::SysPaths paths, std::vector<std::unique_ptr<platform::UeventSource>> sources,
                       int delayMs = 300);
  // Rebuilds the record of a saved scan (nothing: it cannot be loaded).
  void SetSavedScanLoader(std::function<std::optional<PartInfo>(const QString&)> loader);

 Q_SIGNALS:
  void back();
  void start();
  // The panel was filled again after a device change.
  void devicesChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FillPanel();
  void OnDevicesChanged();
  void StartBackgroundRefresh();
  void WaitForBackgroundRefresh();
  void OnChosen();

  CDeviceListCtrl* list_;
  QScrollArea* scroll_;
  QLabel* hint_;
  QLineEdit* imagePath_;
  QPushButton* start_;
  PartInfoList images_;  // loaded image files and their volumes
  ScanMode mode_ = ScanMode::kDeepScan;
  platform::SysPaths paths_;
  std::unique_ptr<platform::BlockDeviceWatcher> watcher_;
  std::thread refresher_;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool stale_ = false;
  int hotplugRefreshes_ = 0;
  std::function<std::optional<PartInfo>(const QString&)> savedScanLoader_;
};

}  // namespace solvane
