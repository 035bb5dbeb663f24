/*
 * Serves the catalogue's found files to Qt views as a two-column tree: the name with its check
 * box, and the size. The model keeps no copy of the data. Each index packs a volume slot into the
 * upper 32 bits of its internal id and a record id into the lower 32, and each call asks the
 * VolumeList again for the record, its children or its path. The only cached state is the
 * top-level slot list, so Reload must run after the catalogue publishes or drops volumes. Check
 * changes go back through the list's toggle, and the whole tree is then reported as changed.
 */
#include "ckctrl/foundtreemodel.h"

#include <algorithm>

#include "base/text.h"
#include "catalogue/volumelist.h"

namespace solvane {

namespace {

// Builds the string from a pointer and a length, so the view needs no terminating zero.
QString FromU16(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CFoundTreeModel::CFoundTreeModel(VolumeList& list, QObject* parent) : QAbstractItemModel(parent), list_(list) {}

// Only slots from kFirstRealSlot up whose root record exists and has at least one child get a row,
// so an empty volume is not shown. The reset makes attached views drop every index they hold.
void CFoundTreeModel::Reload() {
  beginResetModel();
  volumes_.clear();
  for (u32 slot = kFirstRealSlot; slot < list_.SlotCount(); ++slot) {
    const FoundFileInfo* root = list_.GetFileRecord(slot, kRootId, true);
    if (root != nullptr && !ChildIds(*root).empty()) volumes_.push_back(slot);
  }
  endResetModel();
}

// Both return 0 for an invalid index. Example: slot 3 with id 17 packs to 0x0000000300000011,
// which reads back as key 3 and id 17.
u32 CFoundTreeModel::KeyOf(const QModelIndex& index) {
  return index.isValid() ? static_cast<u32>(index.internalId() >> 32) : 0;
}

u32 CFoundTreeModel::IdOf(const QModelIndex& index) {
  return index.isValid() ? static_cast<u32>(index.internalId() & 0xFFFFFFFFu) : 0;
}

// Lists the children afresh on every call, so each index and parent call costs one listing and
// rows follow the list's order.
std::vector<u32> CFoundTreeModel::Children(u32 key, u32 id) const {
  std::vector<u32> out;
  list_.ListChildren(key, id, false, out);
  return out;
}

// Takes the first non-empty text among the root record's name, the partition's volume label and
// its display name. An unknown slot gives an empty label.
QString CFoundTreeModel::VolumeLabel(u32 key) const {
  const PartInfo* part = list_.Slot(key);
  if (part == nullptr) return {};
  const FoundFileInfo* root = list_.GetFileRecord(key, kRootId, false);
  QString label = root != nullptr ? FromU16(root->name.view()) : QString();
  if (label.isEmpty()) label = FromU16(part->VolumeLabel);
  if (label.isEmpty()) label = FromU16(part->DisplayName);
  return label;
}

// Top-level rows map to volumes_ by position and carry the root id. Deeper rows take the row-th
// child of the parent's record, so a row past the end or a column outside the two gives an invalid
// index.
QModelIndex CFoundTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= kColumnCount) return {};
  if (!parent.isValid()) {
    if (static_cast<std::size_t>(row) >= volumes_.size()) return {};
    return createIndex(row, column, Pack(volumes_[static_cast<std::size_t>(row)], kRootId));
  }
  const u32 key = KeyOf(parent);
  const std::vector<u32> children = Children(key, IdOf(parent));
  if (static_cast<std::size_t>(row) >= children.size()) return {};
  return createIndex(row, column, Pack(key, children[static_cast<std::size_t>(row)]));
}

// Row numbers are not stored, so the parent's row is recomputed. A parent that is the volume root
// is found by its position in volumes_; any other parent is found by searching the grandparent's
// child list for its id. A volume root has no parent, and a parent missing from the searched list
// gives an invalid index.
QModelIndex CFoundTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const u32 key = KeyOf(child);
  const u32 id = IdOf(child);
  if (id == kRootId) return {};
  std::vector<u32> path;
  if (!list_.GetPathIds(key, id, path) || path.size() < 2) {
    const FoundFileInfo* rec = list_.GetFileRecord(key, id, false);
    if (rec == nullptr) return {};
    path = {rec->parentId, id};
  }
  const u32 parentId = path[1];
  if (parentId == kRootId) {
    const auto it = std::find(volumes_.begin(), volumes_.end(), key);
    if (it == volumes_.end()) return {};
    return createIndex(static_cast<int>(it - volumes_.begin()), 0, Pack(key, kRootId));
  }
  const u32 grandId = path.size() >= 3 ? path[2] : kRootId;
  const std::vector<u32> siblings = Children(key, grandId);
  const auto it = std::find(siblings.begin(), siblings.end(), parentId);
  if (it == siblings.end()) return {};
  return createIndex(static_cast<int>(it - siblings.begin()), 0, Pack(key, parentId));
}

// Only column 0 of a folder record has rows; files, unknown records and the size column report
// none.
int CFoundTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(volumes_.size());
  if (parent.column() != 0) return 0;
  const FoundFileInfo* rec = list_.GetFileRecord(KeyOf(parent), IdOf(parent), false);
  if (rec == nullptr || !rec->IsFolder()) return 0;
  return static_cast<int>(Children(KeyOf(parent), IdOf(parent)).size());
}

int CFoundTreeModel::columnCount(const QModelIndex&) const { return kColumnCount; }

QVariant CFoundTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const u32 key = KeyOf(index);
  const u32 id = IdOf(index);
  const FoundFileInfo* rec = list_.GetFileRecord(key, id, false);
  if (rec == nullptr) return {};
  // Maps the record's three check states; anything other than all or part shows as unchecked.
  if (role == Qt::CheckStateRole && index.column() == kName) {
    switch (rec->CheckState()) {
      case kCheckAll: return Qt::Checked;
      case kCheckPart: return Qt::PartiallyChecked;
      default: return Qt::Unchecked;
    }
  }
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case kName: return id == kRootId ? VolumeLabel(key) : FromU16(rec->name.view());
      case kSize:
        // Folders leave the size empty, except a volume root whose size is not 0. For example, a
        // root of size 0 shows blank, and a file always shows its formatted size.
        if (rec->IsFolder() && (id != kRootId || rec->size == 0)) return {};
        return QString::fromStdString(FormatSize(rec->size));
      default: return {};
    }
  }
  if (role == Qt::TextAlignmentRole && index.column() == kSize) return int(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

// Only Checked counts as wanting a check. Setting Checked on a partly checked record therefore
// toggles it, while setting Unchecked there toggles nothing, because the record is not fully
// checked either.
bool CFoundTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || index.column() != kName) return false;
  const u32 key = KeyOf(index);
  const u32 id = IdOf(index);
  const FoundFileInfo* rec = list_.GetFileRecord(key, id, false);
  if (rec == nullptr) return false;
  const bool want = value.toInt() == Qt::Checked;
  const bool has = rec->CheckState() == kCheckAll;
  if (want != has) list_.ToggleCheck(nullptr, key, id);
  // Checks spread to children and parents: the whole tree may have changed.
  Q_EMIT dataChanged(this->index(0, 0), this->index(rowCount() - 1, kColumnCount - 1), {Qt::CheckStateRole});
  // A layout change is emitted besides the dataChanged range, and checksChanged lets totals such
  // as CheckedFiles be read again. All three signals go out even when nothing was toggled.
  Q_EMIT layoutChanged();
  Q_EMIT checksChanged();
  return true;
}

Qt::ItemFlags CFoundTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant CFoundTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    // value gives an empty string when SetHeaders supplied fewer than two titles.
    case kName: return headerNames_.value(0);
    case kSize: return headerNames_.value(1);
    default: return {};
  }
}

// Sums only the volumes shown at the top level as of the last Reload.
u64 CFoundTreeModel::CheckedFiles() const {
  u64 files = 0;
  for (const u32 slot : volumes_) files += list_.CountChecked(slot, kRootId).files;
  return files;
}

u64 CFoundTreeModel::CheckedBytes() const {
  u64 bytes = 0;
  for (const u32 slot : volumes_) bytes += list_.CountChecked(slot, kRootId).bytes;
  return bytes;
}

}  // namespace solvane
