// The device list of the device page: disks, their volumes and free regions,
// and the image files the user loaded, each with its file system, size and
// label. A double click (or Enter) asks to start on the item.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <optional>

#include "storage/partinfo.h"

namespace solvane {

class CDeviceListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CDeviceListCtrl(QWidget* parent = nullptr);

  // Column titles: name, file system, size, kind.
  void SetHeaders(const QStringList& names);
  // Kind names shown in the last column, by DevKind value.
  void SetKindNames(std::function<QString(const PartInfo&)> kindName) { kindName_ = std::move(kindName); }

  // Replaces the list. Items whose parentPath is a listed item's
  // DevicePath appear below it; the selection is kept where it still exists.
  void SetDevices(const PartInfoList& devices);
  // Adds an image file with its volumes below it and selects the image.
  void AddImage(const PartInfo& image, const PartInfoList& volumes);

  std::optional<PartInfo> Selected() const;
  const PartInfoList& Devices() const { return devices_; }

 Q_SIGNALS:
  void startRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QTreeWidgetItem* MakeItem(const PartInfo& part, std::size_t index);
  static QString ItemKey(const PartInfo& part);

  PartInfoList devices_;
  std::function<QString(const PartInfo&)> kindName_;
};

}  // namespace solvane
