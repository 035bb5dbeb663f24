// solvane-gui: the desktop program.
#include <QApplication>
#include <QIcon>

#include "app/appstart.h"
#include "dialogs/guistart.h"

int main(int argc, char** argv) {
  solvane::StartDiagnostics();
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("solvane-gui"));
  QApplication::setDesktopFileName(QStringLiteral("solvane-gui"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/solvane/solvane.png")));
  solvane::CGuiApp gui;
  const int early = gui.Start();
  if (early >= 0) return early;
  const int code = QApplication::exec();
  gui.Finish();
  return code;
}
