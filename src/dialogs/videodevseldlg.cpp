/*
 * Builds a modal choice of camera and video format from two fixed lists, with OK and Cancel
 * buttons. After OK the caller reads Format, parsed from the shown format text, and Camera as the
 * shown text.
 */
#include "dialogs/videodevseldlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialogs/uitext.h"

namespace solvane {

CVideoDevSelDlg::CVideoDevSelDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("videoDevSelDialog"));
  setWindowTitle(QString::fromUtf8("选择相机型号及视频格式"));
  auto* layout = new QVBoxLayout(this);
  camera_ = new QComboBox;
  camera_->setObjectName(QStringLiteral("cameraList"));
  // A fixed list of eight camera names; the choice is only returned by Camera.
  for (const char* name : {"佳能", "尼康", "大疆", "松下", "索尼", "GoPro", "富士", "其他"}) {
    camera_->addItem(QString::fromUtf8(name));
  }
  format_ = new QComboBox;
  format_->setObjectName(QStringLiteral("videoFormatList"));
  for (const char* name : {"mov", "mp4", "mts"}) format_->addItem(QString::fromLatin1(name));
  auto* lists = new QHBoxLayout;
  // The camera list takes the spare width (stretch 1), while the format list keeps its natural
  // size.
  lists->addWidget(camera_, 1);
  lists->addWidget(format_);
  layout->addLayout(lists);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(UiText("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(UiText("Cancel"), QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

VideoFormat CVideoDevSelDlg::Format() const {
  // A text that ParseVideoFormat does not accept gives kMov.
  return ParseVideoFormat(format_->currentText().toStdString()).value_or(VideoFormat::kMov);
}

QString CVideoDevSelDlg::Camera() const { return camera_->currentText(); }

}  // namespace solvane
