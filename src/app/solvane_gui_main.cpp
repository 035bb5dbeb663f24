// solvane-gui: the desktop program.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <string_view>

#include "app/appstart.h"
#include "app/gui/guistart.h"

namespace {

// Laid out like the command line's help, which the manual page is made from.
constexpr const char* kHelp =
    "solvane-gui: find and recover lost files, read-only (the desktop program)\n"
    "Usage: solvane-gui [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n"
    "\n"
    "Choose a recovery mode, then a disk, one of its volumes or a disk-image file, and scan it; check\n"
    "the files found and recover them into a folder on another drive. The source is only ever read.\n"
    "Reading a disk needs root or membership of the disk group: when the program may not read the\n"
    "chosen device it offers to start again through pkexec, and `pkexec solvane-gui` starts it so.\n"
    "Qt's own options (-platform NAME, -style NAME, ...) are passed on to Qt.\n";

// --help and --version are answered before Qt starts, so they work without a
// display. Answers the exit code, or -1 to go on.
int AnswerInfoOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("solvane-gui " SOLVANE_VERSION);
      return 0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = AnswerInfoOptions(argc, argv); code >= 0) return code;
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
