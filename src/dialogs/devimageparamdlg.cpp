/*
 * Asks for the folder that receives the device image and how much of the device to copy, and
 * checks the choice on OK. The size list's index maps through kChoiceSectors to a sector count
 * capped at the device's size. accept refuses an empty folder, a path that is not a directory, or
 * a volume without enough free space. Only a choice that passes is stored for Folder and Sectors
 * to return.
 */
#include "dialogs/devimageparamdlg.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/qtfrontend.h"
#include "dialogs/uitext.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// Sector counts for the size list entries, index by index. Entry 0 stands for the whole device and
// is never read from here.
constexpr u64 kChoiceSectors[] = {0, 0x100000, 0x200000, 0x800000, 0x1000000, 0x2000000};

}  // namespace

u64 CDevImageParamDlg::SectorsForChoice(int index, u64 deviceSectors) {
  // An out-of-range index, including -1 from a combo box with nothing selected, copies the whole
  // device. A size larger than the device is cut to it: the last entry on a device of 0x800000
  // sectors gives 0x800000.
  if (index <= 0 || index >= static_cast<int>(std::size(kChoiceSectors))) return deviceSectors;
  return std::min(deviceSectors, kChoiceSectors[index]);
}

CDevImageParamDlg::CDevImageParamDlg(QWidget* parent, u64 deviceSectors)
    : QDialog(parent), deviceSectors_(deviceSectors) {
  setObjectName(QStringLiteral("imageParamDialog"));
  setWindowTitle(UiText("SetCloneParam"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  auto* folderRow = new QHBoxLayout;
  folderEdit_ = new QLineEdit;
  folderEdit_->setObjectName(QStringLiteral("imageFolderEdit"));
  folderEdit_->setMinimumWidth(320);
  auto* browse = new QPushButton(UiText("Browse"));
  folderRow->addWidget(folderEdit_, 1);
  folderRow->addWidget(browse);
  form->addRow(UiText("CloneFolder"), folderRow);
  size_ = new QComboBox;
  size_->setObjectName(QStringLiteral("imageSizeCombo"));
  size_->addItems({UiText("CloneWhole"), QStringLiteral("0.5GB"), QStringLiteral("1GB"), QStringLiteral("4GB"),
                   QStringLiteral("8GB"), QStringLiteral("16GB")});
  form->addRow(UiText("CloneSize"), size_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox;
  QPushButton* ok = buttons->addButton(UiText("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("imageOkButton"));
  ok->setDefault(true);
  buttons->addButton(UiText("Cancel"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("imageCancelButton"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CDevImageParamDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, UiText("SelPath"), folderEdit_->text());
    if (!dir.isEmpty()) folderEdit_->setText(dir);
  });
}

void CDevImageParamDlg::accept() {
  // The text is trimmed first, so a folder made only of spaces counts as empty.
  const std::string folder = folderEdit_->text().trimmed().toStdString();
  if (folder.empty()) {
    ShowInfo(this, UiText("CloneFolderEmpty"));
    return;
  }
  struct stat st {};
  // A path that cannot be stat'ed and a path naming something other than a directory are refused
  // with the same message.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ShowInfo(this, UiText("CloneFolderBad"));
    return;
  }
  const u64 sectors = SectorsForChoice(size_->currentIndex(), deviceSectors_);
  const u64 freeBytes = GetVolumeFreeBytes(folder);
  // The room needed is the copy plus 10 %, computed as sectors / 100 * 110. For example, 0x100000
  // sectors give 1048576 / 100 = 10485, times 110 = 1153350 sectors of free space. A free size of
  // 0 skips the check.
  if (freeBytes != 0 && freeBytes / kSectorBytes < sectors / 100 * 110) {
    ShowInfo(this, UiText("CloneNoRoom"));
    return;
  }
  // The results are set only when every check passes. After a refused OK the dialog stays open,
  // and Folder and Sectors keep their earlier values.
  folder_ = folder;
  sectors_ = sectors;
  QDialog::accept();
}

}  // namespace solvane
