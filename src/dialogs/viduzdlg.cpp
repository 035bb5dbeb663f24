/*
 * Lays out the results page and turns its button clicks into its own signals, which the main
 * window handles; the tree shows a CFoundTreeModel over the volume list. SetState turns the action
 * buttons off while a scan or a result update runs. Reload and the model's checksChanged signal
 * keep the checked-files line up to date.
 */
#include "dialogs/viduzdlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "base/text.h"
#include "ckctrl/foundtreemodel.h"
#include "config/langtext.h"
#include "dialogs/scanprogressdlg.h"
#include "dialogs/uitext.h"

namespace solvane {

CViduzDlg::CViduzDlg(VolumeList& list, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("resultsPage"));
  auto* layout = new QVBoxLayout(this);
  progress_ = new CScanProgressDlg;
  layout->addWidget(progress_);
  auto* views = new QHBoxLayout;
  paths_ = new QPushButton(UiText("SortFilePath"));
  paths_->setObjectName(QStringLiteral("pathViewButton"));
  search_ = new QPushButton(UiText("FileSearch"));
  search_->setObjectName(QStringLiteral("searchButton"));
  views->addWidget(paths_);
  views->addWidget(search_);
  views->addStretch(1);
  layout->addLayout(views);
  model_ = new CFoundTreeModel(list, this);
  model_->SetHeaders({UiText("Name"), UiText("Size")});
  tree_ = new QTreeView;
  tree_->setObjectName(QStringLiteral("resultsTree"));
  tree_->setModel(model_);
  tree_->setUniformRowHeights(true);
  tree_->setAlternatingRowColors(true);
  tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tree_->header()->setStretchLastSection(false);
  layout->addWidget(tree_, 1);
  auto* row = new QHBoxLayout;
  back_ = new QPushButton(UiText("Back"));
  back_->setObjectName(QStringLiteral("resultsBackButton"));
  checked_ = new QLabel;
  checked_->setObjectName(QStringLiteral("checkedLabel"));
  recover_ = new QPushButton(UiText("Recover"));
  recover_->setObjectName(QStringLiteral("recoverButton"));
  recover_->setMinimumHeight(36);
  row->addWidget(back_);
  row->addWidget(checked_, 1);
  row->addWidget(recover_);
  layout->addLayout(row);
  connect(back_, &QPushButton::clicked, this, &CViduzDlg::back);
  connect(recover_, &QPushButton::clicked, this, &CViduzDlg::recover);
  connect(search_, &QPushButton::clicked, this, &CViduzDlg::search);
  connect(paths_, &QPushButton::clicked, this, &CViduzDlg::showPaths);
  connect(model_, &CFoundTreeModel::checksChanged, this, &CViduzDlg::UpdateChecked);
  // Starting in kFinished enables the buttons and fills the checked line before any scan.
  SetState(kFinished);
}

void CViduzDlg::SetState(State state) {
  state_ = state;
  // kRunning and kScanning are the busy states; kStopped and kFinished allow recover, search and
  // the path view.
  const bool busy = state == kRunning || state == kScanning;
  recover_->setEnabled(!busy);
  search_->setEnabled(!busy);
  paths_->setEnabled(!busy);
  // After the page leaves a busy state, the panel stays visible as long as it still reports itself
  // running.
  progress_->setVisible(busy || progress_->Running());
  if (!busy) UpdateChecked();
}

void CViduzDlg::Reload() {
  model_->Reload();
  // Only top-level rows are expanded; the size column then fits its contents, and the first row
  // becomes current when there is one.
  for (int r = 0; r < model_->rowCount(); ++r) tree_->expand(model_->index(r, 0));
  tree_->resizeColumnToContents(1);
  if (model_->rowCount() > 0) tree_->setCurrentIndex(model_->index(0, 0));
  UpdateChecked();
}

void CViduzDlg::UpdateChecked() {
  const u64 files = model_->CheckedFiles();
  // With no checked file, the line shows the hint instead of a count.
  if (files == 0) {
    checked_->setText(UiText("ResultsHint"));
    return;
  }
  checked_->setText(
      FromU16(FormatLangText("SelFileCount", static_cast<u32>(files), FormatSize(model_->CheckedBytes()))));
}

}  // namespace solvane
