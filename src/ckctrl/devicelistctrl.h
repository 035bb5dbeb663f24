// The device panel of the device page: one custom-drawn window with a
// section per kind of object — mounted volumes, other partitions and free
// regions, loaded image files with their volumes, disks — each a header that
// opens and closes and a grid of tiles, and a last section of action tiles
// (a folder, the desktop, the recycle bins, a disk image, a saved scan).
// A click selects a tile, a double click (or Enter) selects it and asks to
// start. The tiles are drawn with the skin images of the configuration.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/partinfo.h"

class QPainter;

namespace solvane {

// Sizes as "%0.2f(MB)", "(GB)" or "(TB)" of a sector count: whole MiB below
// 1 GiB, GiB below 1 TiB (of whole MiB), else TiB (of whole GiB).
std::string SectorsText(u64 sectors);

// The text key by which a record tile finds its record again.
std::string TileKey(const PartInfo& part);

class CCtrlDev;

// One element of the panel: a rectangle with children, drawn and fed with
// mouse messages by its parent.
class CCtrlBase {
 public:
  enum Message { kMouseMove = 512, kButtonDown = 513, kButtonUp = 514, kDoubleClick = 515 };
  enum NotifyCode { kClick = 1145, kStart = 1146, kRelayout = 1147, kChosen = 1148 };
  enum State { kNormal = 0, kOver = 1, kPressed = 2 };

  explicit CCtrlBase(CCtrlBase* parent, int id = 0) : parent_(parent), id_(id) {}
  virtual ~CCtrlBase() = default;
  CCtrlBase(const CCtrlBase&) = delete;
  CCtrlBase& operator=(const CCtrlBase&) = delete;

  virtual void Draw(QPainter& painter);
  virtual void OnMouse(int message, int x, int y);
  virtual void Notify(int code, int id);
  virtual void SelectById(int id);
  virtual void Measure(int width) { (void)width; }
  virtual void SetVisible(bool visible) { visible_ = visible; }
  virtual QSize GetSize() const { return visible_ ? size_ : QSize(0, 0); }
  virtual void Layout(const QRect& rect) { rect_ = rect; }
  virtual void InvalidateById(int id);
  virtual void Invalidate(const QRect& rect);
  void ClearChildren() { children_.clear(); }
  virtual void SetKind(int kind) { kind_ = kind; }

  int Id() const { return id_; }
  int Kind() const { return kind_; }
  const QRect& Rect() const { return rect_; }
  bool Visible() const { return visible_; }
  bool Selected() const { return selected_; }
  int HoverState() const { return hover_; }
  const std::vector<std::unique_ptr<CCtrlBase>>& Children() const { return children_; }

 protected:
  void SetHover(int state);
  CCtrlDev* Root();

  bool visible_ = true;
  CCtrlBase* parent_;
  int id_;
  QRect rect_;
  int hover_ = kNormal;
  bool selected_ = false;
  QSize size_;
  std::vector<std::unique_ptr<CCtrlBase>> children_;
  int kind_ = 0;
};

// A tile: one record, or an action (kinds 6 to 10).
class CCtrlTile : public CCtrlBase {
 public:
  enum ActionKind { kSavedScan = 6, kFolder = 7, kImage = 8, kRecycleBin = 9, kDesktop = 10 };
  static constexpr int kWidth = 253;
  static constexpr int kHeight = 60;

  CCtrlTile(CCtrlBase* parent, int id) : CCtrlBase(parent, id) { size_ = QSize(kWidth, kHeight); }
  void OnMouse(int message, int x, int y) override;
  void SelectById(int id) override;

  // The record tile's key, or the action tile's chosen target.
  std::string key;
  std::optional<PartInfo> record;  // the record shown, or the one an action made
  // What a screen reader says for the tile.
  virtual QString AccessibleName() const = 0;

 protected:
  void DrawBackground(QPainter& painter, const char* iconName) const;
};

class CCtrlPartInfo final : public CCtrlTile {
 public:
  using CCtrlTile::CCtrlTile;
  void Draw(QPainter& painter) override;
  QString AccessibleName() const override;
  QString Title() const;
  QString SecondLine() const;
};

class CCtrlDiskInfo final : public CCtrlTile {
 public:
  using CCtrlTile::CCtrlTile;
  void Draw(QPainter& painter) override;
  QString AccessibleName() const override;
  QString SecondLine() const;
};

class CCtrlBtnInfo final : public CCtrlTile {
 public:
  using CCtrlTile::CCtrlTile;
  void Draw(QPainter& painter) override;
  QString AccessibleName() const override;
  QString Title() const;
  QString target;  // the chosen folder, image or saved scan
};

// A section's header: its title and the open/closed toggle.
class CCtrlShowDevBtn final : public CCtrlBase {
 public:
  static constexpr int kHeight = 27;
  CCtrlShowDevBtn(CCtrlBase* parent, int id, QString title);
  void Draw(QPainter& painter) override;
  void OnMouse(int message, int x, int y) override;
  void Measure(int width) override { size_ = QSize(width, kHeight); }
  bool Open() const { return open_; }
  void Toggle();
  const QString& Title() const { return title_; }

 private:
  QString title_;
  bool open_ = true;
};

// One section: the header, then its tiles in a grid.
class CCtrlGroup final : public CCtrlBase {
 public:
  enum GroupKind { kVolumes = 1, kOther = 2, kImages = 3, kDisks = 4, kActions = 5 };
  CCtrlGroup(CCtrlBase* parent, int id) : CCtrlBase(parent, id) {}
  void Draw(QPainter& painter) override;
  void OnMouse(int message, int x, int y) override;
  void Measure(int width) override;
  void Layout(const QRect& rect) override;
  void SetKind(int kind) override;

  CCtrlShowDevBtn* Header() const;
  std::vector<CCtrlTile*> Tiles() const;
  int Columns() const { return columns_; }
  template <class T>
  T* AddTile() {
    auto tile = std::make_unique<T>(this, NextId());
    T* raw = tile.get();
    children_.push_back(std::move(tile));
    return raw;
  }

 private:
  int NextId();
  int columns_ = 1;
  friend class CCtrlDev;
};

// What the root asks of its host for the action tiles; an empty result is a
// cancelled choice.
struct DevPanelActions {
  std::function<QString()> chooseFolder;
  std::function<QString()> chooseImage;
  std::function<QString()> chooseSavedScan;
  std::function<QString()> desktopFolder;
  std::function<QString()> trashFolder;
  // Loads an image file the image tile chose; false after the page told why.
  std::function<bool(const QString&)> loadImage;
  // The record of a saved scan; nothing when it cannot be loaded.
  std::function<std::optional<PartInfo>(const QString&)> loadSavedScan;
  std::function<void(const char* key)> message;
};

// The root of the panel: the records shown, the selected tile, the groups.
class CCtrlDev final : public CCtrlBase {
 public:
  explicit CCtrlDev(QWidget* window) : CCtrlBase(nullptr), window_(window) {}
  void Draw(QPainter& painter) override;
  void OnMouse(int message, int x, int y) override;
  void Notify(int code, int id) override;
  void Layout(const QRect& rect) override;
  void Invalidate(const QRect& rect) override;
  int MeasuredHeight(int width);

  // Replaces the content by the shown records of list; action tiles by the
  // recovery mode. The selection stays on the same key when it still exists.
  void BuildDevicePanel(const PartInfoList& list, int recoveryMode);
  bool GetSelection(PartInfo& out);
  int SelectedId() const { return selectedId_; }
  void Select(int id);
  CCtrlTile* TileById(int id) const;
  std::vector<CCtrlGroup*> Groups() const;
  // Every visible tile in display order (closed sections left out).
  std::vector<CCtrlTile*> VisibleTiles() const;
  // What the keyboard walks through: each section's header, then its tiles
  // while it is open.
  std::vector<CCtrlBase*> FocusOrder() const;
  CCtrlBase* ElementById(int id) const;
  const PartInfoList& List() const { return list_; }
  void SetActions(DevPanelActions actions) { actions_ = std::move(actions); }
  // Called with 1146 (start) or 1148 (an action chose its target) and the id.
  std::function<void(int code, int id)> post;
  int NewId() { return ++lastId_; }

 private:
  void AddActionTiles(CCtrlGroup& group, int recoveryMode);
  void RunAction(CCtrlBtnInfo& tile);
  void PutRecord(PartInfo record);

  QWidget* window_;
  PartInfoList list_;
  int selectedId_ = 0;
  int lastId_ = 0;
  bool chosePosted_ = false;
  DevPanelActions actions_;
};

// The window that hosts the panel's root: mouse messages, painting, the
// layout over its width, and the keyboard (arrows move between tiles, Space
// chooses, Enter starts).
class CDevWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CDevWnd(QWidget* parent = nullptr);
  ~CDevWnd() override;

  void BuildDevicePanel(const PartInfoList& list, int recoveryMode);
  std::optional<PartInfo> Selected() const;
  void SetActions(DevPanelActions actions) { root_.SetActions(std::move(actions)); }
  CCtrlDev& Root() { return root_; }
  const CCtrlDev& Root() const { return root_; }
  // The element (tile or section header) the keyboard is on, and moving it.
  CCtrlBase* FocusElement() const;
  void SetFocusElement(int id);
  // What a screen reader says for an element.
  static QString AccessibleName(const CCtrlBase& element);
  // Selects the record tile with this key and puts the keyboard on it.
  bool SelectKey(const std::string& key);
  // Where a tile with this key is drawn (for tests and scrolling); empty when none.
  QRect TileRect(const std::string& key) const;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  void startRequested();
  void chosen();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void Relayout();
  void MoveFocus(int key);
  void Activate(bool start);
  void AnnounceFocus();

  mutable CCtrlDev root_;
  int focusId_ = 0;
};

// The device page's list: the panel under its old name.
using CDeviceListCtrl = CDevWnd;

}  // namespace solvane
