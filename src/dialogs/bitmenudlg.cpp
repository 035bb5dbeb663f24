/*
 * Builds the mode menu page: one checkable button per kModes entry in a four-column grid, a
 * description label and a start button. The exclusive button group gives each button its mode's
 * ScanModeCode as id. Clicks and MarkMode both go through Marked, which rewrites the description
 * and the start button's text. The start button emits startMode with the mode MarkedMode reads
 * back from the group.
 */
#include "dialogs/bitmenudlg.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/uitext.h"

namespace solvane {

namespace {

// key gives the button's text and descKey both its tooltip and the description shown when it is
// marked, each looked up through UiText.
struct ModeButton {
  ScanMode mode;
  const char* key;
  const char* descKey;
  const char* objectName;
};

// The table order is the grid order: entry i goes to row i / 4, column i % 4, so the eight modes
// fill two rows of four.
constexpr ModeButton kModes[] = {
    {ScanMode::kDeepScan, "ModeDeep", "ModeDeepDesc", "modeDeepScan"},
    {ScanMode::kDeletedFiles, "ModeDeleted", "ModeDeletedDesc", "modeDeletedFiles"},
    {ScanMode::kFormatted, "ModeFormatted", "ModeFormattedDesc", "modeFormatted"},
    {ScanMode::kUsbCard, "ModeUsb", "ModeUsbDesc", "modeUsbCard"},
    {ScanMode::kRecycleBin, "ModeRecycle", "ModeRecycleDesc", "modeRecycleBin"},
    {ScanMode::kLostPartitions, "ModeLostPart", "ModeLostPartDesc", "modeLostPartitions"},
    {ScanMode::kCameraVideo, "ModeVideo", "ModeVideoDesc", "modeCameraVideo"},
    {ScanMode::kImaging, "ModeImaging", "ModeImagingDesc", "modeImaging"},
};

}  // namespace

CBitMenuDlg::CBitMenuDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("modeMenuPage"));
  auto* layout = new QVBoxLayout(this);
  auto* hint = new QLabel(UiText("ChooseMode"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  auto* grid = new QGridLayout;
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  int i = 0;
  for (const ModeButton& m : kModes) {
    auto* b = new QToolButton;
    b->setObjectName(QString::fromLatin1(m.objectName));
    b->setText(UiText(m.key));
    b->setToolTip(UiText(m.descKey));
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QFont font = b->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setBold(true);
    b->setFont(font);
    b->setCheckable(true);
    b->setAutoRaise(false);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    b->setMinimumSize(160, 72);
    // The id is the mode's code cast to int. MarkMode and MarkedMode rely on the same mapping to
    // find the button and read it back.
    group_->addButton(b, static_cast<int>(ScanModeCode(m.mode)));
    grid->addWidget(b, i / 4, i % 4);
    ++i;
  }
  layout->addLayout(grid, 1);
  description_ = new QLabel;
  description_->setObjectName(QStringLiteral("modeDescription"));
  description_->setWordWrap(true);
  description_->setMinimumHeight(description_->fontMetrics().height() * 2 + 8);
  layout->addWidget(description_);
  start_ = new QPushButton;
  start_->setObjectName(QStringLiteral("startModeButton"));
  start_->setMinimumHeight(36);
  start_->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(start_);
  layout->addLayout(row);
  connect(group_, &QButtonGroup::idClicked, this,
          [this](int id) { Marked(ScanModeFromCode(static_cast<u32>(id)).value_or(ScanMode::kDeepScan)); });
  connect(start_, &QPushButton::clicked, this, [this] { Q_EMIT startMode(MarkedMode()); });
  // Marking deep scan last gives the page a checked button, a description and a start text before
  // it is shown. Marked uses start_ and description_, which exist only from this point on.
  MarkMode(ScanMode::kDeepScan);
}

ScanMode CBitMenuDlg::MarkedMode() const {
  const int id = group_->checkedId();
  // checkedId is -1 when no button is checked. That case, any id of 0 or less, and any id
  // ScanModeFromCode rejects all give kDeepScan.
  return id > 0 ? ScanModeFromCode(static_cast<u32>(id)).value_or(ScanMode::kDeepScan) : ScanMode::kDeepScan;
}

void CBitMenuDlg::MarkMode(ScanMode mode) {
  // A mode with no button still updates the texts through Marked and leaves the group's checked
  // button as it was.
  if (QAbstractButton* b = group_->button(static_cast<int>(ScanModeCode(mode)))) b->setChecked(true);
  Marked(mode);
}

void CBitMenuDlg::Marked(ScanMode mode) {
  // Only imaging changes the start text; every other mode shows the recovery text.
  start_->setText(mode == ScanMode::kImaging ? UiText("StartClone") : UiText("StartRecover"));
  for (const ModeButton& m : kModes) {
    if (m.mode == mode) description_->setText(UiText(m.descKey));
  }
}

}  // namespace solvane
