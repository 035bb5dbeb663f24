#include "dialogs/devseldlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "ckctrl/devicelistctrl.h"
#include "dialogs/qtfrontend.h"
#include "dialogs/uitext.h"
#include "parsediskfile/scanparam.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane {

namespace {

QString KindName(const PartInfo& part) {
  switch (part.DevKind) {
    case DeviceKind::kDisk: return UiText("KindDisk");
    case DeviceKind::kVolume: return UiText("KindVolume");
    case DeviceKind::kPartition: return UiText("KindPartition");
    case DeviceKind::kRegion: return UiText("KindRegion");
    case DeviceKind::kImage: return UiText("KindImage");
    case DeviceKind::kNone:
    case DeviceKind::kFolder:
    case DeviceKind::kRecycleBin:
    case DeviceKind::kDesktop: return {};
  }
  return {};
}

}  // namespace

CDevSelDlg::CDevSelDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("devicePage"));
  auto* layout = new QVBoxLayout(this);
  hint_ = new QLabel;
  hint_->setObjectName(QStringLiteral("deviceHint"));
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  list_ = new CDeviceListCtrl;
  list_->setObjectName(QStringLiteral("deviceList"));
  list_->SetHeaders({UiText("Name"), UiText("PartFormat"), UiText("Size"), UiText("DevDesc")});
  list_->SetKindNames(KindName);
  layout->addWidget(list_, 1);

  auto* imageRow = new QHBoxLayout;
  imageRow->addWidget(new QLabel(UiText("ImageFileLabel")));
  imagePath_ = new QLineEdit;
  imagePath_->setObjectName(QStringLiteral("imagePathEdit"));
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
  connect(list_, &CDeviceListCtrl::startRequested, this, &CDevSelDlg::start);
  connect(load, &QPushButton::clicked, this, [this] { LoadImage(imagePath_->text().trimmed()); });
  connect(imagePath_, &QLineEdit::returnPressed, this, [this] { LoadImage(imagePath_->text().trimmed()); });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, UiText("LoadDevImg"), imagePath_->text());
    if (path.isEmpty()) return;
    imagePath_->setText(path);
    LoadImage(path);
  });
}

void CDevSelDlg::PrepareForMode(int mode) {
  mode_ = mode;
  start_->setText(mode == kModeImaging ? UiText("CloneNow") : UiText("Scan"));
  hint_->setText(mode == kModeImaging ? UiText("ClickCloneData") : UiText("ClickScanData"));
  RefreshDevices();
}

void CDevSelDlg::RefreshDevices() {
  // The lists come from sysfs and the mount table on a thread of their own;
  // the window keeps drawing meanwhile.
  std::atomic<u32> state{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    GetAllPartInfoThread(state);
    done = true;
  });
  while (!done.load()) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  worker.join();
  PartInfoList all;
  for (const PartInfo& d : GetDiskList()) {
    all.push_back(d);
    for (const PartInfo& p : GetPartList()) {
      if (p.DevicePath == d.DevicePath) all.push_back(p);
    }
  }
  for (const PartInfo& p : GetPartList()) {
    const bool onDisk = std::any_of(GetDiskList().begin(), GetDiskList().end(),
                                    [&](const PartInfo& d) { return d.DevicePath == p.DevicePath; });
    if (!onDisk) all.push_back(p);
  }
  all.insert(all.end(), images_.begin(), images_.end());
  list_->SetDevices(all);
}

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
  if (OpenPartDev(image, dev)) {
    volumes = ListSourcePartitions(image, dev);
    CloseDev(dev);
  }
  std::erase_if(images_, [&](const PartInfo& p) { return p.DevicePath == image.DevicePath; });
  images_.push_back(image);
  images_.insert(images_.end(), volumes.begin(), volumes.end());
  list_->AddImage(image, volumes);
  list_->setFocus();
  return true;
}

std::optional<PartInfo> CDevSelDlg::Selected() const { return list_->Selected(); }

}  // namespace solvane
