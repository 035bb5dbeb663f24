#include "dialogs/bitmenudlg.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/uitext.h"
#include "parsediskfile/scanparam.h"

namespace solvane {

namespace {

struct ModeButton {
  int code;
  const char* key;
  const char* descKey;
  const char* objectName;
};

constexpr ModeButton kModes[] = {
    {kModeDeepScan, "ModeDeep", "ModeDeepDesc", "modeDeepScan"},
    {kModeDeletedFiles, "ModeDeleted", "ModeDeletedDesc", "modeDeletedFiles"},
    {kModeFormatted, "ModeFormatted", "ModeFormattedDesc", "modeFormatted"},
    {kModeUsbCard, "ModeUsb", "ModeUsbDesc", "modeUsbCard"},
    {kModeRecycleBin, "ModeRecycle", "ModeRecycleDesc", "modeRecycleBin"},
    {kModeLostPartitions, "ModeLostPart", "ModeLostPartDesc", "modeLostPartitions"},
    {kModeCameraVideo, "ModeVideo", "ModeVideoDesc", "modeCameraVideo"},
    {kModeImaging, "ModeImaging", "ModeImagingDesc", "modeImaging"},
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
    group_->addButton(b, m.code);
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
  connect(group_, &QButtonGroup::idClicked, this, &CBitMenuDlg::Marked);
  connect(start_, &QPushButton::clicked, this, [this] { Q_EMIT startMode(MarkedMode()); });
  MarkMode(kModeDeepScan);
}

int CBitMenuDlg::MarkedMode() const { return group_->checkedId() > 0 ? group_->checkedId() : kModeDeepScan; }

void CBitMenuDlg::MarkMode(int code) {
  if (QAbstractButton* b = group_->button(code)) b->setChecked(true);
  Marked(code);
}

void CBitMenuDlg::Marked(int code) {
  start_->setText(code == kModeImaging ? UiText("StartClone") : UiText("StartRecover"));
  for (const ModeButton& m : kModes) {
    if (m.code == code) description_->setText(UiText(m.descKey));
  }
}

}  // namespace solvane
