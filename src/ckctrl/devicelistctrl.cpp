/*
 * Draws and drives the panel of devices a scan can start from: a root CCtrlDev holds one
 * CCtrlGroup per section, each group a header button followed by tiles for volumes, other
 * partitions, images, disks or action buttons. Mouse messages pass down the tree from CDevWnd,
 * while Notify and Invalidate climb the parent pointers to the root, which selects, runs actions
 * and repaints through its window. BuildDevicePanel rebuilds the groups and tiles from a
 * PartInfoList and carries the selection, the open sections and the action targets over by tile
 * key or action kind. CDevWnd adds keyboard focus, scrolling, tooltips and an accessibility tree
 * whose children follow FocusOrder.
 */
#include "ckctrl/devicelistctrl.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBitmap>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <cstdio>
#include <map>

#include "config/langtext.h"
#include "config/softcfg.h"
#include "storage/enumerate.h"

namespace solvane {

namespace {

// Pixel spacing of the panel: kMargin surrounds the whole root, kTileIndent shifts tiles right of
// their header, kHeaderSpace is the height a section takes before its first tile row, and
// kTextLeft is where tile text starts, right of the icon.
constexpr int kMargin = 3;
constexpr int kTileIndent = 18;
constexpr int kHeaderSpace = 30;
constexpr int kTextLeft = 56;

// Skin images by name, decoded once; a null pixmap when the skin lacks one.
const QPixmap& Skin(const char* name) {
  // Keyed by name; a failed lookup is cached too, as a null pixmap, so a missing image is searched
  // for once and later calls return the same null pixmap.
  static std::map<std::string, QPixmap> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  QPixmap pixmap;
  if (const std::optional<ByteView> bytes = FindSkinImage(name)) {
    pixmap.loadFromData(bytes->data(), static_cast<uint>(bytes->size()));
  }
  // emplace on a key known to be absent always inserts, so the returned reference is to the new
  // entry and stays valid because std::map never moves its nodes.
  return cache.emplace(name, pixmap).first->second;
}

QString FromU16(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string ToU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// The language text of a key, or the key itself when the table lacks it.
QString UiText(std::string_view key) {
  const std::u16string text = GetLangText(key);
  // An empty lookup result shows the raw key, so a missing translation stays visible instead of
  // leaving a blank label.
  if (text.empty()) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  return FromU16(text);
}

bool EnglishSetup() {
  const std::string language = GetBaseCfgUtf8("language");
  // Only the exact values "EN" and "en" count; anything else, including an unset language, is
  // treated as non-English.
  return language == "EN" || language == "en";
}

QString Format2(const char* key, const std::string& a, const std::string& b) {
  return FromU16(FormatLangText(key, a, b));
}

// The device kinds that come from the enumerated list and get their own tile; folder, recycle bin,
// desktop and none are made by action tiles instead.
bool IsRecordKind(DeviceKind kind) {
  return kind == DeviceKind::kVolume || kind == DeviceKind::kRegion || kind == DeviceKind::kPartition ||
         kind == DeviceKind::kDisk || kind == DeviceKind::kImage;
}

}  // namespace

// Converts a sector count at 2048 sectors to a MB; below 0x200000 sectors it prints MB, below
// 0x100000 MB it prints GB, else TB. Example: 0x100000 sectors gives mib 512 and "512.00(MB)";
// 0x200000 gives mib 1024 and "1.00(GB)".
std::string SectorsText(u64 sectors) {
  char text[64];
  const u64 mib = sectors / 2048;
  // mib is an integer quotient, so the MB branch always prints .00 decimals.
  if (sectors < 0x200000) {
    std::snprintf(text, sizeof(text), "%0.2f(MB)", static_cast<double>(mib));
  } else if (mib < 0x100000) {
    std::snprintf(text, sizeof(text), "%0.2f(GB)", static_cast<double>(static_cast<float>(mib) / 1024.0f));
  } else {
    // sectors >> 21 is the whole number of GB (2048 sectors per MB times 1024), divided once more
    // for TB.
    const float gib = static_cast<float>(sectors >> 21);
    std::snprintf(text, sizeof(text), "%0.2f(TB)", static_cast<double>(gib / 1024.0f));
  }
  return text;
}

// The identity a tile is matched by across rebuilds and in GetSelection. Regions and partitions
// add their start sector with different separators, so a region and a partition starting at the
// same sector of one device still get distinct keys, e.g. path plus "<2048" against path plus
// ">2048".
std::string TileKey(const PartInfo& part) {
  switch (part.DevKind) {
    case DeviceKind::kVolume: return part.VolumePath;
    case DeviceKind::kRegion: return part.DevicePath + "<" + std::to_string(part.StartLba);
    case DeviceKind::kPartition: return part.DevicePath + ">" + std::to_string(part.StartLba);
    case DeviceKind::kDisk:
    case DeviceKind::kImage: return part.DevicePath;
    case DeviceKind::kNone:
    case DeviceKind::kFolder:
    case DeviceKind::kRecycleBin:
    case DeviceKind::kDesktop: return part.SourcePath;
  }
  return {};
}

// ---- CCtrlBase --------------------------------------------------------------

void CCtrlBase::Draw(QPainter& painter) {
  // Hidden children are skipped when drawing but still get mouse messages below; each child's own
  // OnMouse checks visibility.
  for (const auto& child : children_) {
    if (child->visible_) child->Draw(painter);
  }
}

void CCtrlBase::OnMouse(int message, int x, int y) {
  for (const auto& child : children_) child->OnMouse(message, x, y);
}

// Notices climb parent by parent until the root CCtrlDev, which overrides Notify and acts on them.
void CCtrlBase::Notify(int code, int id) {
  if (parent_ != nullptr) parent_->Notify(code, id);
}

// The base only clears: a non-matching selected element is deselected and repainted; setting the
// selection on the matching id is left to CCtrlTile's override.
void CCtrlBase::SelectById(int id) {
  if (id_ != id && selected_) {
    selected_ = false;
    Invalidate(rect_);
  }
  for (const auto& child : children_) child->SelectById(id);
}

// Stops at the first element whose id matches, so only that element's rectangle is repainted.
void CCtrlBase::InvalidateById(int id) {
  if (id_ == id) {
    Invalidate(rect_);
    return;
  }
  for (const auto& child : children_) child->InvalidateById(id);
}

// Invalidation climbs to the root, whose override forwards the rectangle to the Qt window; an
// element without a parent repaints nothing.
void CCtrlBase::Invalidate(const QRect& rect) {
  if (parent_ != nullptr) parent_->Invalidate(rect);
}

// Repaints only when the hover state really changes, so the many mouse-move messages cost no
// redraw.
void CCtrlBase::SetHover(int state) {
  if (hover_ == state) return;
  hover_ = state;
  Invalidate(rect_);
}

// Assumes the top of every tree is a CCtrlDev; the cast is unchecked.
CCtrlDev* CCtrlBase::Root() {
  CCtrlBase* e = this;
  while (e->parent_ != nullptr) e = e->parent_;
  return static_cast<CCtrlDev*>(e);
}

// ---- Tiles ------------------------------------------------------------------

void CCtrlTile::OnMouse(int message, int x, int y) {
  // The tile is a small state machine: move sets over or normal, a press only counts in the over
  // state, and a release clicks only from the pressed state.
  if (!visible_) return;
  const bool inside = rect_.contains(x, y);
  switch (message) {
    case kMouseMove:
      if (inside && hover_ == kNormal) SetHover(kOver);
      // Leaving the tile resets even a pressed state to normal, so a press dragged out and
      // released elsewhere does not click.
      if (!inside) SetHover(kNormal);
      break;
    case kButtonDown:
      if (inside && hover_ == kOver) SetHover(kPressed);
      break;
    case kButtonUp:
      // The release position is not checked; the pressed state alone proves the button went down
      // here and the pointer has not left since.
      if (hover_ == kPressed) {
        SetHover(kOver);
        selected_ = true;
        Notify(kClick, id_);
      }
      break;
    case kDoubleClick:
      if (inside) Notify(kStart, id_);
      break;
    default: break;
  }
}

// Every tile in the tree recomputes its selection, so selecting one tile deselects the others;
// only tiles whose state flips are repainted.
void CCtrlTile::SelectById(int id) {
  const bool was = selected_;
  selected_ = id == id_;
  if (was != selected_) Invalidate(rect_);
}

void CCtrlTile::DrawBackground(QPainter& painter, const char* iconName) const {
  // Pressed or selected share one image, then over, then normal; the fallback colours below follow
  // the same order when the skin lacks the image.
  const char* back = hover_ == kPressed || selected_ ? "Dev/DevSel.bmp"
                     : hover_ == kOver               ? "Dev/DevOver.bmp"
                                                     : "Dev/DevNormal.bmp";
  const QPixmap& image = Skin(back);
  if (!image.isNull()) {
    painter.drawPixmap(rect_, image);
  } else {
    painter.fillRect(rect_.adjusted(1, 1, -1, -1), selected_ ? QColor(0xCC, 0xE4, 0xF7)
                                                   : hover_  ? QColor(0xE5, 0xF1, 0xFB)
                                                             : QColor(0xFA, 0xFA, 0xFA));
  }
  const QPixmap& icon = Skin(iconName);
  if (!icon.isNull()) painter.drawPixmap(rect_.left() + 4, rect_.top() + 9, icon);
}

namespace {

// One line of a tile's text; the title bold, the details a little smaller.
void DrawLine(QPainter& painter, const QRect& tile, int top, int bottom, const QString& text, bool bold = false) {
  // save and restore keep the font and pen changes of one line from leaking into the next draw
  // call.
  painter.save();
  QFont font = painter.font();
  font.setBold(bold);
  // Detail lines shrink to 90% of the current point size; a font sized in pixels reports a
  // non-positive point size and is left as is.
  if (!bold && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.9);
  painter.setFont(font);
  // The box runs from kTextLeft to 4 pixels short of the tile's right edge, between the given top
  // and bottom offsets inside the tile.
  const QRect box(tile.left() + kTextLeft, tile.top() + top, tile.width() - kTextLeft - 4, bottom - top);
  painter.setPen(bold ? QColor(0x20, 0x20, 0x20) : QColor(0x50, 0x50, 0x50));
  painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                   painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width()));
  painter.restore();
}

}  // namespace

QString CCtrlPartInfo::Title() const {
  if (!record) return {};
  // The label and the file system: named once, whichever the record's name lacks.
  QString title = FromU16(record->DisplayName);
  const QString fs = FromU16(record->FsName.empty() ? FsNameOfKind(record->FsKind) : record->FsName);
  // Example: a name "Data" with file system "NTFS" becomes "Data (NTFS)", while "NTFS Volume"
  // stays as it is because it already contains the name, ignoring case.
  if (!fs.isEmpty() && !title.contains(fs, Qt::CaseInsensitive)) title += QStringLiteral(" (") + fs + QLatin1Char(')');
  return title;
}

QString CCtrlPartInfo::SecondLine() const {
  if (!record) return {};
  const PartInfo& p = *record;
  // A region shows its start and its size; every other partition kind shows free space against
  // capacity, both through SectorsText.
  if (p.DevKind == DeviceKind::kRegion) {
    return Format2("LostPart", SectorsText(p.StartLba), SectorsText(p.SectorCount));
  }
  return Format2("PartCapacityInfo", SectorsText(p.FreeSectors), SectorsText(p.SectorCount));
}

void CCtrlPartInfo::Draw(QPainter& painter) {
  if (!record) return;
  const PartInfo& p = *record;
  DrawBackground(painter, p.IsUsb                            ? "Dev/USB.png"
                          : p.DevKind == DeviceKind::kVolume ? "Dev/PartIco.png"
                                                             : "Dev/PartSpace.png");
  DrawLine(painter, rect_, 0, 21, Title(), true);
  // The usage bar appears only when some sectors are used; a zero sector count is also excluded,
  // which keeps the division below from dividing by zero.
  if (p.FreeSectors < p.SectorCount && p.SectorCount != 0) {
    const QPixmap& frame = Skin("Dev/PartSize.bmp");
    const QRect frameRect(rect_.left() + kTextLeft, rect_.top() + 21, 189, 15);
    if (!frame.isNull()) {
      painter.drawPixmap(frameRect.topLeft(), frame);
    } else {
      painter.setPen(QColor(0x90, 0x90, 0x90));
      painter.drawRect(frameRect.adjusted(0, 0, -1, -1));
    }
    // The bar's inner width is 185 pixels at full use. Example: 1000 sectors with 250 free gives
    // 750 * 185 / 1000 = 138 pixels.
    const int used = static_cast<int>((p.SectorCount - p.FreeSectors) * 185 / p.SectorCount);
    // The fill sits 2 pixels inside the 189 by 15 frame drawn at kTextLeft, so 185 by 11 is the
    // largest fill.
    const QRect fill(rect_.left() + 58, rect_.top() + 23, used, 11);
    if (p.DevKind == DeviceKind::kRegion) {
      painter.fillRect(fill, QColor(0xDA, 0xDA, 0xDA));
    } else {
      QPixmap use = Skin("Dev/PartUse.bmp");
      if (!use.isNull()) {
        // Pure green in the skin image becomes transparent through the mask.
        use.setMask(use.createMaskFromColor(QColor(0x00, 0xFF, 0x00)));
        // The source rectangle has the fill's width, so the image is cut to the used part rather
        // than stretched.
        painter.drawPixmap(fill, use, QRect(0, 0, used, 11));
      } else {
        painter.fillRect(fill, QColor(0x26, 0xA0, 0xDA));
      }
    }
  }
  DrawLine(painter, rect_, 36, rect_.height(), SecondLine());
}

QString CCtrlPartInfo::AccessibleName() const {
  return record ? Title() + QStringLiteral(", ") + SecondLine() : QString();
}

QString CCtrlDiskInfo::SecondLine() const {
  if (!record) return {};
  const PartInfo& p = *record;
  if (p.DevKind == DeviceKind::kImage) {
    return UiText("KindImage") + QStringLiteral("     ") + QString::fromStdString(SectorsText(p.DevSectors));
  }
  // The disk number shown is the last character of the device path, with '0' for an empty path.
  const QChar last = p.DevicePath.empty() ? QLatin1Char('0') : QLatin1Char(p.DevicePath.back());
  return UiText("Disk") + QLatin1Char(' ') + last + QStringLiteral("     ") +
         QString::fromStdString(SectorsText(p.DevSectors));
}

void CCtrlDiskInfo::Draw(QPainter& painter) {
  if (!record) return;
  DrawBackground(painter, record->DevKind == DeviceKind::kImage ? "Dev/LoadImgIco.png" : "Dev/DiskIco.png");
  DrawLine(painter, rect_, 12, 33, FromU16(record->DisplayName), true);
  DrawLine(painter, rect_, 36, rect_.height(), SecondLine());
}

QString CCtrlDiskInfo::AccessibleName() const {
  return record ? FromU16(record->DisplayName) + QStringLiteral(", ") + SecondLine() : QString();
}

QString CCtrlBtnInfo::Title() const {
  switch (kind_) {
    case kSavedScan: return UiText("LoadScanSave");
    case kFolder: return UiText("SetScanLocal");
    case kImage: return UiText("LoadDevImg");
    case kRecycleBin: return UiText("RecycleBin");
    case kDesktop: return UiText("Desktop");
    default: return {};
  }
}

void CCtrlBtnInfo::Draw(QPainter& painter) {
  const char* icon = kind_ == kSavedScan    ? "Dev/LoadScanSaveIco.png"
                     : kind_ == kFolder     ? "Dev/SetScanLocalIco.png"
                     : kind_ == kImage      ? "Dev/LoadImgIco.png"
                     : kind_ == kRecycleBin ? "Dev/SetScanRecycleIco.png"
                                            : "Dev/SetScanDesktopIco.png";
  DrawBackground(painter, icon);
  // Without a chosen target the title is centred vertically in the tile; with one, the title moves
  // up and the target takes the second line.
  if (target.isEmpty()) {
    DrawLine(painter, rect_, 12, 33, Title(), true);
  } else {
    DrawLine(painter, rect_, 0, 21, Title(), true);
    DrawLine(painter, rect_, 36, rect_.height(), target);
  }
}

QString CCtrlBtnInfo::AccessibleName() const {
  return target.isEmpty() ? Title() : Title() + QStringLiteral(", ") + target;
}

// ---- Header and group -------------------------------------------------------

CCtrlShowDevBtn::CCtrlShowDevBtn(CCtrlBase* parent, int id, QString title)
    : CCtrlBase(parent, id), title_(std::move(title)) {}

// Only flips the flag and repaints the header; tiles change visibility on the next Layout, which
// the kRelayout notice triggers.
void CCtrlShowDevBtn::Toggle() {
  open_ = !open_;
  Invalidate(rect_);
}

void CCtrlShowDevBtn::Draw(QPainter& painter) {
  const QPixmap& bar = Skin("Dev/ShowDev.bmp");
  if (!bar.isNull()) {
    painter.drawPixmap(rect_, bar);
  } else {
    painter.fillRect(rect_, QColor(0xEE, 0xF2, 0xF6));
  }
  const QPixmap& toggle = Skin(open_ ? "Dev/ShowDevBtnLeft.bmp" : "Dev/ShowDevBtnRight.bmp");
  const QRect toggleRect(rect_.left() + 4, rect_.top() + (rect_.height() - 16) / 2, 16, 16);
  if (!toggle.isNull()) {
    painter.drawPixmap(toggleRect, toggle);
  } else {
    painter.drawText(toggleRect, Qt::AlignCenter, open_ ? QStringLiteral("v") : QStringLiteral(">"));
  }
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(hover_ != kNormal ? QColor(0x10, 0x60, 0xB0) : QColor(0x20, 0x30, 0x40));
  // The title box is 100 pixels wider in an English setup.
  const int width = 200 + (EnglishSetup() ? 100 : 0);
  painter.drawText(QRect(rect_.left() + 26, rect_.top(), width, rect_.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   title_);
}

void CCtrlShowDevBtn::OnMouse(int message, int x, int y) {
  if (!visible_) return;
  const bool inside = rect_.contains(x, y);
  // Unlike tiles, the header sets over or normal on every move, so a move inside also ends a
  // pressed state.
  if (message == kMouseMove) SetHover(inside ? kOver : kNormal);
  if (message == kButtonDown && inside) SetHover(kPressed);
  // Toggle then kRelayout: the root lays out again so the tiles below show or hide and the groups
  // under this one move.
  if (message == kButtonUp && hover_ == kPressed) {
    SetHover(kOver);
    Toggle();
    Notify(kRelayout, id_);
  }
}

CCtrlShowDevBtn* CCtrlGroup::Header() const {
  // SetKind always puts the header first, so the first child is taken as the header without a type
  // check.
  return children_.empty() ? nullptr : static_cast<CCtrlShowDevBtn*>(children_.front().get());
}

std::vector<CCtrlTile*> CCtrlGroup::Tiles() const {
  std::vector<CCtrlTile*> tiles;
  // Everything after index 0 is a tile, in the order it was added.
  for (std::size_t i = 1; i < children_.size(); ++i) tiles.push_back(static_cast<CCtrlTile*>(children_[i].get()));
  return tiles;
}

int CCtrlGroup::NextId() { return Root()->NewId(); }

void CCtrlGroup::SetKind(int kind) {
  CCtrlBase::SetKind(kind);
  // Changing kind drops all tiles; AddTile calls must come after SetKind or they are lost.
  ClearChildren();
  const char* key = kind == kVolumes  ? "NormalPart"
                    : kind == kOther  ? "OtherPart"
                    : kind == kImages ? "ImageGroup"
                    : kind == kDisks  ? "Disk"
                                      : "SelLocale";
  children_.push_back(std::make_unique<CCtrlShowDevBtn>(this, NextId(), UiText(key)));
}

void CCtrlGroup::Measure(int width) {
  // Columns that fit beside the indent, at least one. Example: a width of 18 + 3 * kWidth gives
  // three columns.
  columns_ = std::max(1, (width - kTileIndent) / CCtrlTile::kWidth);
  const int tiles = static_cast<int>(children_.size()) - 1;
  const CCtrlShowDevBtn* header = Header();
  if (header != nullptr) children_.front()->Measure(width);
  // A closed, empty or headerless group takes only the header band.
  if (header == nullptr || !header->Open() || tiles <= 0) {
    size_ = QSize(width, kHeaderSpace);
    return;
  }
  // Rows round up: 7 tiles in 3 columns take 3 rows, giving a height of 30 + 3 * kHeight.
  const int rows = (tiles + columns_ - 1) / columns_;
  size_ = QSize(width, kHeaderSpace + rows * CCtrlTile::kHeight);
}

void CCtrlGroup::Layout(const QRect& rect) {
  CCtrlBase::Layout(rect);
  CCtrlShowDevBtn* header = Header();
  if (header == nullptr) return;
  header->Layout(QRect(rect.left(), rect.top(), rect.width(), CCtrlShowDevBtn::kHeight));
  const std::vector<CCtrlTile*> tiles = Tiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int col = static_cast<int>(i) % columns_;
    const int row = static_cast<int>(i) / columns_;
    // Tiles of a closed group are hidden but still laid out, using the columns_ that the last
    // Measure computed.
    tiles[i]->SetVisible(header->Open());
    tiles[i]->Layout(QRect(rect.left() + kTileIndent + col * CCtrlTile::kWidth,
                           rect.top() + kHeaderSpace + row * CCtrlTile::kHeight, CCtrlTile::kWidth,
                           CCtrlTile::kHeight));
  }
}

void CCtrlGroup::Draw(QPainter& painter) { CCtrlBase::Draw(painter); }

// A hidden group passes no mouse messages to its header or tiles.
void CCtrlGroup::OnMouse(int message, int x, int y) {
  if (!visible_) return;
  CCtrlBase::OnMouse(message, x, y);
}

// ---- Root -------------------------------------------------------------------

void CCtrlDev::Draw(QPainter& painter) { CCtrlBase::Draw(painter); }

void CCtrlDev::OnMouse(int message, int x, int y) { CCtrlBase::OnMouse(message, x, y); }

// The end of every Invalidate chain; without a window nothing is repainted.
void CCtrlDev::Invalidate(const QRect& rect) {
  if (window_ != nullptr) window_->update(rect);
}

int CCtrlDev::MeasuredHeight(int width) {
  // The margin appears above and below; each group is measured at the width left inside the side
  // margins.
  int height = 2 * kMargin;
  for (const auto& group : children_) {
    group->Measure(width - 2 * kMargin);
    height += group->GetSize().height();
  }
  return height;
}

void CCtrlDev::Layout(const QRect& rect) {
  CCtrlBase::Layout(rect);
  // Groups stack top to bottom, each at the height its own Measure just gave.
  int top = rect.top() + kMargin;
  for (const auto& group : children_) {
    group->Measure(rect.width() - 2 * kMargin);
    const int height = group->GetSize().height();
    group->Layout(QRect(rect.left() + kMargin, top, rect.width() - 2 * kMargin, height));
    top += height;
  }
}

std::vector<CCtrlGroup*> CCtrlDev::Groups() const {
  std::vector<CCtrlGroup*> groups;
  for (const auto& child : children_) groups.push_back(static_cast<CCtrlGroup*>(child.get()));
  return groups;
}

std::vector<CCtrlTile*> CCtrlDev::VisibleTiles() const {
  std::vector<CCtrlTile*> tiles;
  for (CCtrlGroup* g : Groups()) {
    // A closed or hidden section contributes none of its tiles.
    if (!g->Visible() || !g->Header()->Open()) continue;
    for (CCtrlTile* t : g->Tiles()) tiles.push_back(t);
  }
  return tiles;
}

// The order keyboard focus walks and accessibility lists: per visible group its header, then its
// tiles only while open.
std::vector<CCtrlBase*> CCtrlDev::FocusOrder() const {
  std::vector<CCtrlBase*> order;
  for (CCtrlGroup* g : Groups()) {
    if (!g->Visible()) continue;
    order.push_back(g->Header());
    if (!g->Header()->Open()) continue;
    for (CCtrlTile* t : g->Tiles()) order.push_back(t);
  }
  return order;
}

// Searches only the headers and tiles inside groups, never the groups themselves or the root.
CCtrlBase* CCtrlDev::ElementById(int id) const {
  for (CCtrlGroup* g : Groups()) {
    for (const auto& child : g->Children()) {
      if (child->Id() == id) return child.get();
    }
  }
  return nullptr;
}

CCtrlTile* CCtrlDev::TileById(int id) const {
  for (CCtrlGroup* g : Groups()) {
    for (CCtrlTile* t : g->Tiles()) {
      if (t->Id() == id) return t;
    }
  }
  return nullptr;
}

void CCtrlDev::AddActionTiles(CCtrlGroup& group, int recoveryMode) {
  using K = CCtrlTile::ActionKind;
  std::vector<int> kinds;
  // An English setup gets all five action tiles regardless of mode; otherwise the recovery mode
  // narrows the list, and modes 10 and 11 get none.
  if (EnglishSetup()) {
    kinds = {K::kDesktop, K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage};
  } else if (recoveryMode == 4) {
    kinds = {K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage};
  } else if (recoveryMode == 6 || recoveryMode == 9) {
    kinds = {K::kSavedScan, K::kImage};
  } else if (recoveryMode == 10 || recoveryMode == 11) {
    kinds = {};
  } else {
    kinds = {K::kDesktop, K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage};
  }
  for (int kind : kinds) group.AddTile<CCtrlBtnInfo>()->SetKind(kind);
}

void CCtrlDev::BuildDevicePanel(const PartInfoList& list, int recoveryMode) {
  // What survives a rebuild: the selected key (or action kind), the open or
  // closed sections, and the targets the action tiles were given.
  std::string selectedKey;
  int selectedAction = 0;
  // Section open states are keyed by group kind and action targets by action kind, because the ids
  // of the rebuilt elements are not those of the old ones.
  std::map<int, bool> open;
  std::map<int, std::pair<QString, std::optional<PartInfo>>> targets;
  for (CCtrlGroup* g : Groups()) {
    open[g->Kind()] = g->Header()->Open();
    for (CCtrlTile* t : g->Tiles()) {
      auto* action = dynamic_cast<CCtrlBtnInfo*>(t);
      if (action != nullptr) targets[action->Kind()] = {action->target, action->record};
      if (t->Id() != selectedId_) continue;
      if (action != nullptr) {
        selectedAction = action->Kind();
      } else {
        selectedKey = t->key;
      }
    }
  }

  // The list is copied; later PutRecord calls change this copy, not the caller's list.
  list_ = list;
  ClearChildren();
  selectedId_ = 0;
  std::vector<int> kinds = {CCtrlGroup::kVolumes, CCtrlGroup::kOther, CCtrlGroup::kImages, CCtrlGroup::kDisks};
  // The actions section exists unless the base config's Version has the one value tested here.
  if (GetBaseCfgUtf8("Version") != "DiskClone") kinds.push_back(CCtrlGroup::kActions);
  std::map<int, CCtrlGroup*> groups;
  for (int kind : kinds) {
    auto group = std::make_unique<CCtrlGroup>(this, NewId());
    groups[kind] = group.get();
    children_.push_back(std::move(group));
    // SetKind runs after the group is in the tree, so its header gets its id from the root through
    // NextId.
    groups[kind]->SetKind(kind);
    if (kind == CCtrlGroup::kActions) AddActionTiles(*groups[kind], recoveryMode);
  }

  // Device paths of shown images: partitions and volumes on those paths go with their image rather
  // than into the normal sections.
  std::vector<std::string> images;
  for (const PartInfo& p : list_) {
    if (p.Shown && p.DevKind == DeviceKind::kImage) images.push_back(p.DevicePath);
  }
  const auto onImage = [&](const PartInfo& p) {
    return std::find(images.begin(), images.end(), p.DevicePath) != images.end();
  };
  for (const PartInfo& p : list_) {
    if (!p.Shown || !IsRecordKind(p.DevKind)) continue;
    CCtrlTile* tile = nullptr;
    // An image itself gets a disk-style tile; any non-disk kind on an image's path gets a
    // partition tile in the images section.
    if (p.DevKind == DeviceKind::kImage || (p.DevKind != DeviceKind::kDisk && onImage(p))) {
      CCtrlGroup& g = *groups[CCtrlGroup::kImages];
      tile = p.DevKind == DeviceKind::kImage ? static_cast<CCtrlTile*>(g.AddTile<CCtrlDiskInfo>())
                                             : static_cast<CCtrlTile*>(g.AddTile<CCtrlPartInfo>());
    } else if (p.DevKind == DeviceKind::kVolume) {
      tile = groups[CCtrlGroup::kVolumes]->AddTile<CCtrlPartInfo>();
    } else if (p.DevKind == DeviceKind::kDisk) {
      tile = groups[CCtrlGroup::kDisks]->AddTile<CCtrlDiskInfo>();
    } else {
      tile = groups[CCtrlGroup::kOther]->AddTile<CCtrlPartInfo>();
    }
    tile->key = TileKey(p);
    tile->record = p;
  }
  // The images section is hidden when it has no tiles, which also keeps it out of FocusOrder and
  // VisibleTiles.
  groups[CCtrlGroup::kImages]->SetVisible(!groups[CCtrlGroup::kImages]->Tiles().empty());

  for (CCtrlGroup* g : Groups()) {
    auto was = open.find(g->Kind());
    // Groups start open; a section that was closed before the rebuild is toggled shut again. New
    // kinds, with no entry in the map, stay open.
    if (was != open.end() && !was->second) g->Header()->Toggle();
    for (CCtrlTile* t : g->Tiles()) {
      auto* action = dynamic_cast<CCtrlBtnInfo*>(t);
      if (action != nullptr) {
        auto kept = targets.find(action->Kind());
        if (kept != targets.end()) {
          action->target = kept->second.first;
          action->record = kept->second.second;
        }
        // An action tile is matched by kind, a device tile by its key; if neither matches,
        // selectedId_ stays 0 and nothing is selected.
        if (selectedAction == action->Kind()) selectedId_ = t->Id();
      } else if (!selectedKey.empty() && t->key == selectedKey) {
        selectedId_ = t->Id();
      }
    }
  }
  // Records an action made stay in the list until they are made again.
  for (CCtrlTile* t : VisibleTiles()) {
    if (dynamic_cast<CCtrlBtnInfo*>(t) != nullptr && t->record) PutRecord(*t->record);
  }
  if (selectedId_ != 0) SelectById(selectedId_);
  // Only a root that already has a size in this range is laid out here; otherwise layout waits for
  // the window's Relayout.
  if (rect_.width() >= 1 && rect_.width() <= 999998 && rect_.height() >= 1 && rect_.height() <= 999998) {
    Layout(rect_);
  }
  Invalidate(rect_);
}

// Replaces the first list entry of the same DevKind, else appends, so one entry per kind is kept
// for the records actions make.
void CCtrlDev::PutRecord(PartInfo record) {
  for (PartInfo& p : list_) {
    if (p.DevKind == record.DevKind) {
      p = std::move(record);
      return;
    }
  }
  list_.push_back(std::move(record));
}

void CCtrlDev::Select(int id) {
  // Re-selecting the current id skips the repaint pass, but an action tile still runs its action
  // on each click.
  if (id != selectedId_) {
    selectedId_ = id;
    SelectById(id);
  }
  if (auto* action = dynamic_cast<CCtrlBtnInfo*>(TileById(id))) RunAction(*action);
}

void CCtrlDev::RunAction(CCtrlBtnInfo& tile) {
  // Both helpers tolerate unset hooks: a missing message hook shows nothing, and a missing chooser
  // yields an empty path, which the cases below treat as cancel.
  const auto message = [this](const char* key) {
    if (actions_.message) actions_.message(key);
  };
  const auto ask = [](const std::function<QString()>& f) { return f ? f() : QString(); };
  const int id = tile.Id();
  switch (tile.Kind()) {
    case CCtrlTile::kSavedScan: {
      const QString path = ask(actions_.chooseSavedScan);
      // An empty path leaves the tile, target and selection state unchanged.
      if (path.isEmpty()) return;
      tile.target = path;
      tile.Invalidate(tile.Rect());
      if (post) post(kChosen, id);
      return;
    }
    case CCtrlTile::kImage: {
      const QString path = ask(actions_.chooseImage);
      if (path.isEmpty()) return;
      // The page loads it once this click is over: loading rebuilds the panel.
      tile.target = path;
      chosePosted_ = true;
      if (post) post(kChosen, id);
      return;
    }
    case CCtrlTile::kFolder:
    case CCtrlTile::kRecycleBin:
    case CCtrlTile::kDesktop: {
      const int kind = tile.Kind();
      // The recycle bin needs no dialog and uses the fixed kAllRecycleBins path; the desktop path
      // comes from a hook.
      QString path = kind == CCtrlTile::kFolder    ? ask(actions_.chooseFolder)
                     : kind == CCtrlTile::kDesktop ? ask(actions_.desktopFolder)
                                                   : QString::fromLatin1(kAllRecycleBins);
      // A cancelled folder dialog stops here; an empty desktop path still goes on to
      // MakeFolderRecord.
      if (path.isEmpty() && kind == CCtrlTile::kFolder) return;
      PartInfo record;
      const std::string trash = ask(actions_.trashFolder).toStdString();
      // The record is built against the current list and the trash folder from its hook; a failure
      // shows the "SelInvalidScanDir" message and leaves the tile as it was.
      if (!MakeFolderRecord(path.toStdString(), list_, record, trash)) {
        message("SelInvalidScanDir");
        return;
      }
      // The record's DevKind is the action kind cast to DeviceKind; PutRecord then replaces an
      // earlier record of that kind.
      record.DevKind = static_cast<DeviceKind>(kind);
      record.SourcePath = path.toStdString();
      if (kind == CCtrlTile::kRecycleBin) record.DisplayName = ToU16(UiText("RecycleBin"));
      if (kind == CCtrlTile::kDesktop) record.DisplayName = ToU16(UiText("Desktop"));
      if (kind == CCtrlTile::kFolder) record.DisplayName = ToU16(path);
      record.Shown = 1;
      // The tile keeps its own copy of the record, which BuildDevicePanel carries over and
      // GetSelection returns.
      tile.record = record;
      tile.target = path;
      PutRecord(std::move(record));
      tile.Invalidate(tile.Rect());
      // Only a chosen folder posts kChosen; the recycle bin and desktop tiles just record their
      // selection.
      if (kind == CCtrlTile::kFolder) {
        chosePosted_ = true;
        if (post) post(kChosen, id);
      }
      return;
    }
    default: return;
  }
}

// Returns the record behind the selected tile; false when nothing is selected, a saved scan has no
// target or fails to load, or no list entry matches.
bool CCtrlDev::GetSelection(PartInfo& out) {
  CCtrlTile* tile = TileById(selectedId_);
  if (tile == nullptr) return false;
  if (auto* action = dynamic_cast<CCtrlBtnInfo*>(tile)) {
    // A saved scan is loaded anew on each call through the loadSavedScan hook; a failure shows
    // "LoadScanSaveFailed".
    if (action->Kind() == CCtrlTile::kSavedScan) {
      if (action->target.isEmpty()) return false;
      std::optional<PartInfo> loaded;
      if (actions_.loadSavedScan) loaded = actions_.loadSavedScan(action->target);
      if (!loaded) {
        if (actions_.message) actions_.message("LoadScanSaveFailed");
        return false;
      }
      out = *loaded;
      return true;
    }
    if (!action->record) return false;
    out = *action->record;
    return true;
  }
  // A device tile is found again in the list by recomputing TileKey; the first entry of a record
  // kind with that key wins.
  for (const PartInfo& p : list_) {
    if (IsRecordKind(p.DevKind) && TileKey(p) == tile->key) {
      out = p;
      return true;
    }
  }
  return false;
}

void CCtrlDev::Notify(int code, int id) {
  switch (code) {
    // A single click selects, and for an action tile runs it.
    case kClick: Select(id); break;
    case kStart:
      // A second click of a double click: the first already chose.
      if (id != selectedId_) {
        chosePosted_ = false;
        Select(id);
        // A folder, image or saved scan chosen just now starts by itself.
        if (chosePosted_) break;
      }
      // Also reached when the element was already selected, so a double click on it only posts
      // start without running its action again.
      if (post) post(kStart, id);
      break;
    // The root lays out at its current size; the window then resizes itself to the new height
    // through post.
    case kRelayout:
      Layout(rect_);
      if (post) post(kRelayout, id);
      break;
    default: break;
  }
}

// ---- Accessibility ----------------------------------------------------------

namespace {

// Accessible node for one header or tile; it holds only the window and element id and looks the
// element up on each call, so a rebuild makes it invalid rather than pointing at freed memory.
class ElementAccessible final : public QAccessibleInterface {
 public:
  ElementAccessible(CDevWnd* wnd, int id) : wnd_(wnd), id_(id) {}
  // Valid only while an element with this id still exists in the window's tree.
  bool isValid() const override { return Element() != nullptr; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return wnd_ ? wnd_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(wnd_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QVector<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
    return {};
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    const CCtrlBase* e = Element();
    if (e == nullptr) return {};
    if (t == QAccessible::Name) return CDevWnd::AccessibleName(*e);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const CCtrlBase* e = Element();
    if (e == nullptr) return {};
    return QRect(wnd_->mapToGlobal(e->Rect().topLeft()), e->Rect().size());
  }
  QAccessible::Role role() const override {
    const CCtrlBase* e = Element();
    if (dynamic_cast<const CCtrlShowDevBtn*>(e) != nullptr) return QAccessible::Heading;
    if (dynamic_cast<const CCtrlBtnInfo*>(e) != nullptr) return QAccessible::Button;
    return QAccessible::ListItem;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    const CCtrlBase* e = Element();
    if (e == nullptr) {
      s.invalid = true;
      return s;
    }
    s.focusable = true;
    s.focused = wnd_->hasFocus() && wnd_->FocusElement() == e;
    if (const auto* h = dynamic_cast<const CCtrlShowDevBtn*>(e)) {
      s.expandable = true;
      s.expanded = h->Open();
      s.collapsed = !h->Open();
    } else {
      s.selectable = true;
      s.selected = e->Selected();
    }
    return s;
  }

 private:
  const CCtrlBase* Element() const { return wnd_ ? wnd_->Root().ElementById(id_) : nullptr; }
  QPointer<CDevWnd> wnd_;
  int id_;
};

class DevWndAccessible final : public QAccessibleWidget {
 public:
  explicit DevWndAccessible(CDevWnd* wnd) : QAccessibleWidget(wnd, QAccessible::List) {}
  // Children are the elements of FocusOrder, recomputed on each call, so the count follows
  // sections opening and closing.
  int childCount() const override { return static_cast<int>(Wnd()->Root().FocusOrder().size()); }
  QAccessibleInterface* child(int index) const override {
    const std::vector<CCtrlBase*> order = Wnd()->Root().FocusOrder();
    if (index < 0 || index >= static_cast<int>(order.size())) return nullptr;
    return For(order[static_cast<std::size_t>(index)]->Id());
  }
  // Works by identity because For returns the one cached interface per element id.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* focusChild() const override {
    const CCtrlBase* e = Wnd()->FocusElement();
    return e != nullptr && Wnd()->hasFocus() ? For(e->Id()) : nullptr;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint at = Wnd()->mapFromGlobal(QPoint(x, y));
    for (CCtrlBase* e : Wnd()->Root().FocusOrder()) {
      if (e->Rect().contains(at)) return For(e->Id());
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return UiText("DevPanelName");
    return QAccessibleWidget::text(t);
  }

 private:
  CDevWnd* Wnd() const { return static_cast<CDevWnd*>(widget()); }
  // One interface per element id, registered with QAccessible the first time it is asked for and
  // looked up by its registered id afterwards.
  QAccessibleInterface* For(int elementId) const {
    auto it = ids_.find(elementId);
    if (it != ids_.end()) return QAccessible::accessibleInterface(it->second);
    auto* iface = new ElementAccessible(Wnd(), elementId);
    ids_[elementId] = QAccessible::registerAccessibleInterface(iface);
    return iface;
  }
  mutable std::map<int, QAccessible::Id> ids_;
};

// Matches only CDevWnd widgets by their Qt class name; any other object gets the default
// interface.
QAccessibleInterface* DevWndFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("solvane::CDevWnd") && object != nullptr && object->isWidgetType()) {
    return new DevWndAccessible(static_cast<CDevWnd*>(object));
  }
  return nullptr;
}

}  // namespace

// ---- CDevWnd ----------------------------------------------------------------

CDevWnd::CDevWnd(QWidget* parent) : QWidget(parent), root_(this) {
  // The static initialiser runs once per process, so the factory is installed once however many
  // panels are created.
  static const bool installed = [] {
    QAccessible::installFactory(DevWndFactory);
    return true;
  }();
  (void)installed;
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, false);
  // Relayout is handled at once; start and chosen are emitted from the event loop after the
  // current mouse or key event returns.
  root_.post = [this](int code, int id) {
    (void)id;
    if (code == CCtrlBase::kRelayout) {
      Relayout();
      return;
    }
    // The page's start shows questions: after this mouse or key event.
    QTimer::singleShot(0, this, [this, code] {
      if (code == CCtrlBase::kStart) Q_EMIT startRequested();
      if (code == CCtrlBase::kChosen) Q_EMIT chosen();
    });
  };
}

CDevWnd::~CDevWnd() = default;

// Headers report their title, tiles their own name; other elements have no name.
QString CDevWnd::AccessibleName(const CCtrlBase& element) {
  if (const auto* h = dynamic_cast<const CCtrlShowDevBtn*>(&element)) return h->Title();
  if (const auto* t = dynamic_cast<const CCtrlTile*>(&element)) return t->AccessibleName();
  return {};
}

// Focus is remembered by key or action kind because the rebuild gives elements new ids and the old
// focusId_ would point at nothing.
void CDevWnd::BuildDevicePanel(const PartInfoList& list, int recoveryMode) {
  const CCtrlBase* focused = FocusElement();
  std::string focusKey;
  int focusAction = 0;
  if (const auto* t = dynamic_cast<const CCtrlTile*>(focused)) {
    if (dynamic_cast<const CCtrlBtnInfo*>(t) != nullptr) {
      focusAction = t->Kind();
    } else {
      focusKey = t->key;
    }
  }
  // Gives the root a size of at least 1 by 1 first, so the rebuild inside lays out its tiles at
  // once.
  root_.Layout(QRect(0, 0, std::max(1, width()), std::max(1, height())));
  root_.BuildDevicePanel(list, recoveryMode);
  // Focus falls back to the selected tile; a visible tile matching the remembered key or action
  // kind overrides it below.
  focusId_ = root_.SelectedId();
  // If several tiles match, the last one in VisibleTiles wins.
  for (CCtrlTile* t : root_.VisibleTiles()) {
    const bool action = dynamic_cast<CCtrlBtnInfo*>(t) != nullptr;
    if ((action && t->Kind() == focusAction) || (!action && !focusKey.empty() && t->key == focusKey)) {
      focusId_ = t->Id();
    }
  }
  Relayout();
  // ObjectReorder tells screen readers the child list changed.
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
  }
}

std::optional<PartInfo> CDevWnd::Selected() const {
  PartInfo out;
  if (!root_.GetSelection(out)) return std::nullopt;
  return out;
}

CCtrlBase* CDevWnd::FocusElement() const { return root_.ElementById(focusId_); }

// Unknown ids are ignored; otherwise both the old and the new element are repainted so the focus
// frame moves.
void CDevWnd::SetFocusElement(int id) {
  if (root_.ElementById(id) == nullptr) return;
  const int old = focusId_;
  focusId_ = id;
  root_.InvalidateById(old);
  root_.InvalidateById(id);
  // Expects the widget to sit in a scroll area's viewport: the parent is the viewport, its parent
  // the QScrollArea.
  if (const CCtrlBase* e = FocusElement()) {
    // Inside a scroll area: the element is scrolled into view.
    QWidget* viewport = parentWidget();
    if (auto* area = viewport != nullptr ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr) {
      // Margins of half the element plus 4 pixels bring the whole element and a small border into
      // view.
      area->ensureVisible(e->Rect().center().x(), e->Rect().center().y(), e->Rect().width() / 2 + 4,
                          e->Rect().height() / 2 + 4);
    }
  }
  AnnounceFocus();
}

// Only device tiles in visible sections can be selected by key; action tiles are skipped even when
// their key matches.
bool CDevWnd::SelectKey(const std::string& key) {
  for (CCtrlTile* t : root_.VisibleTiles()) {
    if (dynamic_cast<CCtrlBtnInfo*>(t) != nullptr || t->key != key) continue;
    root_.Notify(CCtrlBase::kClick, t->Id());
    SetFocusElement(t->Id());
    return true;
  }
  return false;
}

// An empty QRect when no visible tile has that key.
QRect CDevWnd::TileRect(const std::string& key) const {
  for (CCtrlTile* t : root_.VisibleTiles()) {
    if (t->key == key) return t->Rect();
  }
  return {};
}

int CDevWnd::heightForWidth(int width) const { return root_.MeasuredHeight(width); }

// Wide enough for three tile columns plus 24 pixels, at the height those columns need.
QSize CDevWnd::sizeHint() const {
  return QSize(3 * CCtrlTile::kWidth + 24, heightForWidth(3 * CCtrlTile::kWidth + 24));
}

// The minimum height follows the content so an enclosing scroll area scrolls; the root is laid out
// at least as tall as needed.
void CDevWnd::Relayout() {
  const int needed = root_.MeasuredHeight(width());
  if (minimumHeight() != needed) setMinimumHeight(needed);
  root_.Layout(QRect(0, 0, width(), std::max(height(), needed)));
  updateGeometry();
  update();
}

void CDevWnd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  root_.Draw(painter);
  const CCtrlBase* e = FocusElement();
  // The dotted focus frame is drawn 2 pixels inside the element, only while the widget has focus
  // and the element is shown.
  if (hasFocus() && e != nullptr && e->Visible()) {
    QPen pen(QColor(0x10, 0x60, 0xB0));
    pen.setStyle(Qt::DotLine);
    pen.setWidth(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(e->Rect().adjusted(2, 2, -2, -2));
  }
}

void CDevWnd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Skipped at zero width, where no column fits.
  if (width() >= 1) Relayout();
}

void CDevWnd::mouseMoveEvent(QMouseEvent* event) {
  root_.OnMouse(CCtrlBase::kMouseMove, event->position().toPoint().x(), event->position().toPoint().y());
}

// Every focusable element under the pointer takes focus; headers and tiles do not overlap, so at
// most one does.
void CDevWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  for (CCtrlBase* e : root_.FocusOrder()) {
    if (e->Rect().contains(at)) SetFocusElement(e->Id());
  }
  // A press without a move before it (a test's click, a touch) still goes
  // through the over state.
  root_.OnMouse(CCtrlBase::kMouseMove, at.x(), at.y());
  root_.OnMouse(CCtrlBase::kButtonDown, at.x(), at.y());
}

void CDevWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  root_.OnMouse(CCtrlBase::kButtonUp, event->position().toPoint().x(), event->position().toPoint().y());
}

void CDevWnd::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  root_.OnMouse(CCtrlBase::kDoubleClick, event->position().toPoint().x(), event->position().toPoint().y());
}

// Tooltips show a tile's whole accessible name, since DrawLine elides long lines.
bool CDevWnd::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // The whole text of a tile whose lines were cut short.
    const QPoint at = static_cast<QHelpEvent*>(event)->pos();
    for (CCtrlTile* t : root_.VisibleTiles()) {
      if (t->Rect().contains(at)) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), t->AccessibleName(), this, t->Rect());
        return true;
      }
    }
    // Outside any tile the tip is hidden and the event is still taken here, so the default tooltip
    // handling does not run.
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  return QWidget::event(event);
}

// Coordinates outside every element reset each hover state to normal.
void CDevWnd::leaveEvent(QEvent*) { root_.OnMouse(CCtrlBase::kMouseMove, -1, -1); }

// Gaining focus with no focused element picks the first tile in FocusOrder, else the first header.
void CDevWnd::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (FocusElement() == nullptr) {
    const std::vector<CCtrlBase*> order = root_.FocusOrder();
    // The first tile, else the first header.
    for (CCtrlBase* e : order) {
      if (dynamic_cast<CCtrlTile*>(e) != nullptr) {
        focusId_ = e->Id();
        break;
      }
    }
    if (FocusElement() == nullptr && !order.empty()) focusId_ = order.front()->Id();
  }
  update();
  AnnounceFocus();
}

void CDevWnd::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// The child index sent is the element's position in FocusOrder, matching DevWndAccessible's child
// numbering.
void CDevWnd::AnnounceFocus() {
  if (!QAccessible::isActive() || !hasFocus()) return;
  const std::vector<CCtrlBase*> order = root_.FocusOrder();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i]->Id() != focusId_) continue;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(static_cast<int>(i));
    QAccessible::updateAccessibility(&event);
  }
}

// Left and right step one element in FocusOrder; up and down jump a row inside a section's grid;
// Home and End go to the ends.
void CDevWnd::MoveFocus(int key) {
  const std::vector<CCtrlBase*> order = root_.FocusOrder();
  if (order.empty()) return;
  auto at = std::find(order.begin(), order.end(), FocusElement());
  int index = at == order.end() ? -1 : static_cast<int>(at - order.begin());
  int step = 1;
  if (key == Qt::Key_Up || key == Qt::Key_Down) {
    // Up and down keep the column inside a section's grid.
    if (auto* tile = dynamic_cast<CCtrlTile*>(FocusElement())) {
      for (CCtrlGroup* g : root_.Groups()) {
        const std::vector<CCtrlTile*> tiles = g->Tiles();
        auto pos = std::find(tiles.begin(), tiles.end(), tile);
        if (pos == tiles.end()) continue;
        const int i = static_cast<int>(pos - tiles.begin());
        const int c = g->Columns();
        // Example with 5 tiles in 3 columns: Down from tile 1 reaches tile 4 (step 3); Down from
        // tile 3 overshoots, so step 2 passes tile 4 to the next section's header; Up from tile 1
        // uses step 2 and lands on this section's header.
        const int target = key == Qt::Key_Down ? i + c : i - c;
        if (target >= 0 && target < static_cast<int>(tiles.size()))
          step = c;
        else if (key == Qt::Key_Down)
          step = static_cast<int>(tiles.size()) - i;  // on to the next section
        else
          step = i + 1;  // up to the header
      }
    }
  }
  // The index is clamped to the list, so moving past either end stays on the first or last
  // element.
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Up: index = std::max(0, index - step); break;
    case Qt::Key_Right:
    case Qt::Key_Down: index = std::min(static_cast<int>(order.size()) - 1, index + step); break;
    case Qt::Key_Home: index = 0; break;
    case Qt::Key_End: index = static_cast<int>(order.size()) - 1; break;
    default: return;
  }
  CCtrlBase* next = order[static_cast<std::size_t>(index)];
  SetFocusElement(next->Id());
  // Moving onto a record selects it; an action waits for Space or Enter.
  auto* tile = dynamic_cast<CCtrlTile*>(next);
  if (tile != nullptr && dynamic_cast<CCtrlBtnInfo*>(tile) == nullptr) root_.Notify(CCtrlBase::kClick, tile->Id());
}

// On a header, Space and Enter both toggle the section; on a tile, Space clicks it and Enter
// starts it.
void CDevWnd::Activate(bool start) {
  CCtrlBase* e = FocusElement();
  if (e == nullptr) return;
  if (auto* header = dynamic_cast<CCtrlShowDevBtn*>(e)) {
    header->Toggle();
    root_.Notify(CCtrlBase::kRelayout, header->Id());
    return;
  }
  root_.Notify(start ? CCtrlBase::kStart : CCtrlBase::kClick, e->Id());
}

// Keys not handled here, such as Tab, go to QWidget so focus can leave the panel.
void CDevWnd::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End: MoveFocus(event->key()); return;
    case Qt::Key_Space: Activate(false); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: Activate(true); return;
    default: QWidget::keyPressEvent(event);
  }
}

}  // namespace solvane
