/*
 * Builds the device page: a scrolling device panel, a row for loading an image file, and Back,
 * Refresh and start buttons. GetAllPartInfoThread reads the device lists on a worker thread.
 * RefreshDevices does this while pumping the event loop, and StartBackgroundRefresh does it after
 * a hot-plug event. Either way, FillPanel then rebuilds the panel from the filtered device lists
 * plus the loaded images in images_. The flags refreshing_, refreshAgain_ and stale_ keep one
 * background refresh at a time, fold events that arrive during it into one more refresh, and put
 * refreshes off while the page is hidden.
 */
#include "dialogs/devseldlg.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <atomic>

#include "ckctrl/devicelistctrl.h"
#include "dialogs/qtfrontend.h"
#include "dialogs/uitext.h"
#include "parsediskfile/scanparam.h"
#include "platform/hotplug.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane {

CDevSelDlg::CDevSelDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("devicePage"));
  auto* layout = new QVBoxLayout(this);
  hint_ = new QLabel;
  hint_->setObjectName(QStringLiteral("deviceHint"));
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  list_ = new CDevWnd;
  list_->setObjectName(QStringLiteral("deviceList"));
  list_->setAccessibleName(UiText("DevPanelName"));
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("devicePanelScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(list_);
  // Focus given to the scroll area passes on to the device panel.
  scroll_->setFocusProxy(list_);
  layout->addWidget(scroll_, 1);

  auto* imageRow = new QHBoxLayout;
  auto* imageLabel = new QLabel(UiText("ImageFileLabel"));
  imageRow->addWidget(imageLabel);
  imagePath_ = new QLineEdit;
  imagePath_->setObjectName(QStringLiteral("imagePathEdit"));
  imageLabel->setBuddy(imagePath_);
  imageRow->addWidget(imagePath_, 1);
  auto* browse = new QPushButton(UiText("Browse"));
  browse->setObjectName(QStringLiteral("imageBrowseButton"));
  imageRow->addWidget(browse);
  auto* load = new QPushButton(UiText("LoadImg"));
  load->setObjectName(QStringLiteral("loadImageButton"));
  imageRow->addWidget(load);
  layout->addLayout(imageRow);

  auto* buttons = new QHBoxLayout;
  auto* backButton = new QPushButton(UiText("Back"));
  backButton->setObjectName(QStringLiteral("deviceBackButton"));
  auto* refresh = new QPushButton(UiText("Refresh"));
  refresh->setObjectName(QStringLiteral("refreshButton"));
  start_ = new QPushButton(UiText("Scan"));
  start_->setObjectName(QStringLiteral("deviceStartButton"));
  start_->setMinimumHeight(36);
  buttons->addWidget(backButton);
  buttons->addWidget(refresh);
  buttons->addStretch(1);
  buttons->addWidget(start_);
  layout->addLayout(buttons);

  connect(backButton, &QPushButton::clicked, this, &CDevSelDlg::back);
  connect(refresh, &QPushButton::clicked, this, &CDevSelDlg::RefreshDevices);
  connect(start_, &QPushButton::clicked, this, &CDevSelDlg::start);
  connect(list_, &CDevWnd::startRequested, this, &CDevSelDlg::start);
  connect(list_, &CDevWnd::chosen, this, &CDevSelDlg::OnChosen);
  // Both the Load button and Enter in the path field load the trimmed text. Browsing loads the
  // chosen file at once.
  connect(load, &QPushButton::clicked, this, [this] { LoadImage(imagePath_->text().trimmed()); });
  connect(imagePath_, &QLineEdit::returnPressed, this, [this] { LoadImage(imagePath_->text().trimmed()); });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, UiText("LoadDevImg"), imagePath_->text());
    if (path.isEmpty()) return;
    imagePath_->setText(path);
    LoadImage(path);
  });

  DevPanelActions actions;
  actions.chooseFolder = [this] { return QFileDialog::getExistingDirectory(this, UiText("SelPath")); };
  actions.chooseImage = [this] { return QFileDialog::getOpenFileName(this, UiText("LoadDevImg")); };
  actions.chooseSavedScan = [this] { return QFileDialog::getOpenFileName(this, UiText("LoadScanSave")); };
  actions.desktopFolder = [] { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); };
  actions.trashFolder = [] {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
  };
  // Until SetSavedScanLoader is given a loader, loading a saved scan yields nothing.
  actions.loadSavedScan = [this](const QString& path) -> std::optional<PartInfo> {
    if (!savedScanLoader_) return std::nullopt;
    return savedScanLoader_(path);
  };
  actions.message = [this](const char* key) { ShowInfo(this, UiText(key)); };
  list_->SetActions(std::move(actions));

  // Devices coming, going and changing: the kernel's and udevd's events.
  watcher_ = platform::WatchBlockDevices([this] {
    // The queued invoke runs OnDevicesChanged on this object's thread, whatever thread the watcher
    // calls from.
    QMetaObject::invokeMethod(
        this, [this] { OnDevicesChanged(); }, Qt::QueuedConnection);
  });
}

CDevSelDlg::~CDevSelDlg() {
  // The refresher thread captures this, so it is joined before the object goes away. The watcher
  // is released first.
  watcher_.reset();
  if (refresher_.joinable()) refresher_.join();
}

void CDevSelDlg::SetDeviceSource(platform::SysPaths paths, std::vector<std::unique_ptr<platform::UeventSource>> sources,
                                 int delayMs) {
  // The old watcher is released and any running refresh is finished before paths_ and the watcher
  // are replaced.
  watcher_.reset();
  WaitForBackgroundRefresh();
  paths_ = std::move(paths);
  watcher_ = std::make_unique<platform::BlockDeviceWatcher>(
      std::move(sources),
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { OnDevicesChanged(); }, Qt::QueuedConnection);
      },
      delayMs);
}

void CDevSelDlg::SetSavedScanLoader(std::function<std::optional<PartInfo>(const QString&)> loader) {
  savedScanLoader_ = std::move(loader);
}

void CDevSelDlg::PrepareForMode(ScanMode mode) {
  mode_ = mode;
  start_->setText(mode == ScanMode::kImaging ? UiText("CloneNow") : UiText("Scan"));
  hint_->setText(mode == ScanMode::kImaging ? UiText("ClickCloneData") : UiText("ClickScanData"));
  RefreshDevices();
}

void CDevSelDlg::WaitForBackgroundRefresh() {
  while (refreshing_ && refresher_.joinable()) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  if (refresher_.joinable()) refresher_.join();
}

void CDevSelDlg::RefreshDevices() {
  WaitForBackgroundRefresh();
  // The lists come from sysfs and the mount table on a thread of their own;
  // the window keeps drawing meanwhile.
  std::atomic<u32> state{0};
  std::atomic<bool> done{false};
  const platform::SysPaths paths = paths_;
  std::thread worker([&] {
    GetAllPartInfoThread(state, paths);
    done = true;
  });
  while (!done.load()) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  worker.join();
  // A state of 2 from the reader empties both device lists before the panel is filled.
  if (state.load() == 2) SetDeviceLists({}, {});
  stale_ = false;
  FillPanel();
}

void CDevSelDlg::FillPanel() {
  PartInfoList all;
  // The mode picks the filter. The third argument is true only in boot-disk mode.
  FilterDevices(FilterTypeForMode(mode_, false), all, mode_ == ScanMode::kBootDisk);
  for (PartInfo p : images_) {
    // Loaded images bypass the filter. They are appended after the filtered devices and marked
    // Shown.
    p.Shown = 1;
    all.push_back(std::move(p));
  }
  list_->BuildDevicePanel(all, static_cast<int>(ScanModeCode(mode_)));
}

void CDevSelDlg::OnDevicesChanged() {
  // Events that arrive during a background refresh only set a flag, so however many arrive, they
  // cause one more refresh after it ends.
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  // While a scan runs the page is hidden: it is filled again when shown.
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  StartBackgroundRefresh();
}

void CDevSelDlg::StartBackgroundRefresh() {
  if (refresher_.joinable()) refresher_.join();
  refreshing_ = true;
  // paths_ is copied into the lambda on this thread, so the worker never reads the member.
  refresher_ = std::thread([this, paths = paths_] {
    std::atomic<u32> state{0};
    GetAllPartInfoThread(state, paths);
    const bool none = state.load() == 2;
    QMetaObject::invokeMethod(
        this,
        [this, none] {
          // This handler runs on this object's thread. Posting it is the worker's last step, so
          // the join waits at most for the thread to return.
          if (refresher_.joinable()) refresher_.join();
          refreshing_ = false;
          if (none) SetDeviceLists({}, {});
          stale_ = false;
          FillPanel();
          ++hotplugRefreshes_;
          Q_EMIT devicesChanged();
          // A refresh asked for during this one goes through OnDevicesChanged again, so if the
          // page was hidden meanwhile it is only marked stale.
          if (refreshAgain_) {
            refreshAgain_ = false;
            OnDevicesChanged();
          }
        },
        Qt::QueuedConnection);
  });
}

void CDevSelDlg::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A page that missed device changes while hidden refreshes in the background when shown, unless
  // a refresh is already running.
  if (stale_ && !refreshing_) StartBackgroundRefresh();
}

void CDevSelDlg::OnChosen() {
  // An image file chosen through its tile is loaded first; a folder or a
  // saved scan starts as it is.
  CCtrlDev& root = list_->Root();
  // A tile that is not a CCtrlBtnInfo, or no tile at all, gives null, and start is emitted
  // directly.
  auto* tile = dynamic_cast<CCtrlBtnInfo*>(root.TileById(root.SelectedId()));
  if (tile != nullptr && tile->Kind() == CCtrlTile::kImage) {
    if (!LoadImage(tile->target)) return;
  }
  Q_EMIT start();
}

// An empty path, or one LoadImageFile refuses, shows a message and returns false. The loader's
// message key is used when it gives one.
bool CDevSelDlg::LoadImage(const QString& path) {
  if (path.isEmpty()) {
    ShowInfo(this, UiText("PleaseSelImg"));
    return false;
  }
  PartInfo image;
  std::string messageKey;
  if (!LoadImageFile(path.toStdString(), image, messageKey)) {
    ShowInfo(this, UiText(messageKey.empty() ? "OpenFileFailed" : messageKey));
    return false;
  }
  PartInfoList volumes;
  DevHandle dev;
  // Partitions inside the image are listed only when it opens; otherwise the image alone is added.
  if (OpenPartDev(image, dev)) {
    volumes = ListSourcePartitions(image, dev);
    CloseDev(dev);
  }
  // Entries with the image's device path are removed before it is appended, so loading the same
  // path again does not list the image twice.
  std::erase_if(images_, [&](const PartInfo& p) { return p.DevicePath == image.DevicePath; });
  images_.push_back(image);
  images_.insert(images_.end(), volumes.begin(), volumes.end());
  FillPanel();
  // After the rebuild, the new image's tile is selected and focus moves to the panel.
  list_->SelectKey(TileKey(image));
  list_->setFocus();
  return true;
}

std::optional<PartInfo> CDevSelDlg::Selected() const { return list_->Selected(); }

}  // namespace solvane
