// The found files of the catalogue as a Qt tree model: one top-level row per
// published volume that holds files, below it the volume's folders and files.
// Each index stands for a (volume key, id) pair of the catalogue and asks the
// catalogue for names, sizes and children when the view needs them; rows
// carry a check box whose state is the record's check state.
#pragma once

#include <QAbstractItemModel>
#include <QStringList>
#include <vector>

#include "base/bytes.h"

namespace solvane {

class VolumeList;

class CFoundTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Column { kName = 0, kSize = 1, kColumnCount = 2 };

  explicit CFoundTreeModel(VolumeList& list, QObject* parent = nullptr);

  // The column titles (name, size).
  void SetHeaders(const QStringList& names) { headerNames_ = names; }
  // Rebuilds the top level from the volumes published now.
  void Reload();
  // The (key, id) of an index (id 0 for none).
  static u32 KeyOf(const QModelIndex& index);
  static u32 IdOf(const QModelIndex& index);
  // Checked files and their bytes over every volume.
  u64 CheckedFiles() const;
  u64 CheckedBytes() const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 Q_SIGNALS:
  void checksChanged();

 private:
  static quintptr Pack(u32 key, u32 id) { return (static_cast<quintptr>(key) << 32) | id; }
  std::vector<u32> Children(u32 key, u32 id) const;
  QString VolumeLabel(u32 key) const;

  VolumeList& list_;
  std::vector<u32> volumes_;  // slots shown at the top level
  QStringList headerNames_;
};

}  // namespace solvane
