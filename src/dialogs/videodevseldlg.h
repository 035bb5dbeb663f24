// The camera-video recovery asks which camera made the recordings and in
// which format they are: the format decides what the scan looks for (MP4
// and MOV movie atoms, or MTS packet runs); the camera is only noted.
#pragma once

#include <QDialog>

#include "base/videoformat.h"

class QComboBox;

namespace solvane {

class CVideoDevSelDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CVideoDevSelDlg(QWidget* parent = nullptr);

  // After OK: the chosen format and camera.
  VideoFormat Format() const;
  QString Camera() const;

  QComboBox* CameraList() const { return camera_; }
  QComboBox* FormatList() const { return format_; }

 private:
  QComboBox* camera_;
  QComboBox* format_;
};

}  // namespace solvane
