#include "ckctrl/devicelistctrl.h"

#include "base/text.h"

#include <QHeaderView>
#include <QKeyEvent>

namespace solvane {

namespace {

constexpr int kIndexRole = Qt::UserRole + 1;

QString FromU16(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CDeviceListCtrl::CDeviceListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(4);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) { Q_EMIT startRequested(); });
}

void CDeviceListCtrl::SetHeaders(const QStringList& names) { setHeaderLabels(names); }

QString CDeviceListCtrl::ItemKey(const PartInfo& part) {
  return QString::fromStdString(part.DevicePath) + QLatin1Char('@') + QString::number(part.StartLba) +
         QLatin1Char('+') + QString::number(part.SectorCount);
}

QTreeWidgetItem* CDeviceListCtrl::MakeItem(const PartInfo& part, std::size_t index) {
  auto* item = new QTreeWidgetItem;
  QString name = FromU16(part.DisplayName);
  if (!part.VolumeLabel.empty() && part.DisplayName.find(part.VolumeLabel) == std::u16string::npos) {
    name += QStringLiteral(" [") + FromU16(part.VolumeLabel) + QLatin1Char(']');
  }
  item->setText(0, name);
  item->setText(1, FromU16(part.FsName.empty() ? FsNameOfKind(part.FsKind) : part.FsName));
  item->setText(2, QString::fromStdString(FormatSize(part.SectorCount * kSectorBytes)));
  item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  item->setText(3, kindName_ ? kindName_(part) : QString());
  item->setData(0, kIndexRole, static_cast<qulonglong>(index));
  item->setToolTip(0, QString::fromStdString(part.SourcePath.empty() ? part.DevicePath : part.SourcePath));
  return item;
}

void CDeviceListCtrl::SetDevices(const PartInfoList& devices) {
  const std::optional<PartInfo> was = Selected();
  clear();
  devices_ = devices;
  // Disks first, their volumes and regions below them; images the same.
  std::vector<QTreeWidgetItem*> items(devices_.size(), nullptr);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const PartInfo& part = devices_[i];
    items[i] = MakeItem(part, i);
    QTreeWidgetItem* parentItem = nullptr;
    if (part.DevKind != DeviceKind::kDisk && part.DevKind != DeviceKind::kImage) {
      for (std::size_t j = 0; j < i; ++j) {
        const PartInfo& p = devices_[j];
        if ((p.DevKind == DeviceKind::kDisk || p.DevKind == DeviceKind::kImage) && p.DevicePath == part.DevicePath) {
          parentItem = items[j];
        }
      }
    }
    if (parentItem != nullptr) {
      parentItem->addChild(items[i]);
    } else {
      addTopLevelItem(items[i]);
    }
    if (was && ItemKey(*was) == ItemKey(part)) setCurrentItem(items[i]);
  }
  expandAll();
  for (int c = 1; c < columnCount(); ++c) resizeColumnToContents(c);
}

void CDeviceListCtrl::AddImage(const PartInfo& image, const PartInfoList& volumes) {
  PartInfoList all = devices_;
  // A second load of the same image replaces the first.
  std::erase_if(all, [&](const PartInfo& p) { return p.DevicePath == image.DevicePath; });
  all.push_back(image);
  all.insert(all.end(), volumes.begin(), volumes.end());
  SetDevices(all);
  for (QTreeWidgetItemIterator it(this); *it; ++it) {
    const auto index = (*it)->data(0, kIndexRole).toULongLong();
    if (index < devices_.size() && devices_[index].DevKind == DeviceKind::kImage &&
        devices_[index].DevicePath == image.DevicePath) {
      setCurrentItem(*it);
      scrollToItem(*it);
    }
  }
}

std::optional<PartInfo> CDeviceListCtrl::Selected() const {
  const QTreeWidgetItem* item = currentItem();
  if (item == nullptr || !item->isSelected()) return std::nullopt;
  const auto index = item->data(0, kIndexRole).toULongLong();
  if (index >= devices_.size()) return std::nullopt;
  return devices_[index];
}

void CDeviceListCtrl::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && Selected()) {
    Q_EMIT startRequested();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace solvane
