/*
 * Runs the desktop program's start and end around its window. Start loads the configuration first.
 * ClaimSingleInstance then probes a per-user local socket: if a copy answers, it is sent "raise"
 * and Start returns exit code 0; otherwise this copy listens on that name and raises its own
 * window whenever another copy writes "raise". Start then starts the engine, run marker, online
 * refresh and window, and defers the event-report question to the event loop. Finish undoes this
 * in reverse, guarded by started_.
 */
#include "app/gui/guistart.h"

#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>

#include "app/appstart.h"
#include "base/log.h"
#include "base/text.h"
#include "config/buildinfo.h"
#include "config/diag_report.h"
#include "config/diag_runstate.h"
#include "config/langtext.h"
#include "config/online.h"
#include "config/registry.h"
#include "config/softcfg.h"
#include "config/startup.h"
#include "dialogs/qtfrontend.h"
#include "dialogs/solvanedlg.h"
#include "dialogs/uitext.h"

namespace solvane {

namespace {

// The whole message a second copy sends; the listener only checks that what it reads starts with
// "raise".
constexpr QByteArrayView kRaiseMessage = "raise\n";
// How long, in milliseconds, the probe waits to connect and then to write before it decides no
// copy is running.
constexpr int kConnectMs = 1000;

}  // namespace

CGuiApp::CGuiApp() = default;

// Finish returns at once when started_ is false, so the destructor after main's own Finish call
// stops nothing twice.
CGuiApp::~CGuiApp() { Finish(); }

QString CGuiApp::InstanceName() {
  // The configured name and version, per user and per settings folder (a
  // test's own settings make another copy).
  QString name = FromU16(GetSoftCfg("SingleRunStr"));
  if (name.isEmpty()) name = QStringLiteral("solvane");
  name += QLatin1Char('-') + QString::fromLatin1(kProgramVersionText);
  // Hashing XDG_CONFIG_HOME gives each settings folder its own name, e.g.
  // "solvane-<version>-1000-<12 hex digits>" for user id 1000.
  const QByteArray where = qgetenv("XDG_CONFIG_HOME");
  name += QLatin1Char('-') + QString::number(::getuid()) + QLatin1Char('-') +
          QString::fromLatin1(QCryptographicHash::hash(where, QCryptographicHash::Sha1).toHex().left(12));
  return name;
}

bool CGuiApp::ClaimSingleInstance() {
  const QString name = InstanceName();
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    // A connection means a running copy owns the name; it is asked to come to the front and this
    // copy ends.
    if (probe.waitForConnected(kConnectMs)) {
      probe.write(kRaiseMessage.data(), kRaiseMessage.size());
      probe.waitForBytesWritten(kConnectMs);
      probe.disconnectFromServer();
      return false;
    }
  }
  // Nobody answers: a socket left by a copy that crashed is taken over.
  QLocalServer::removeServer(name);
  // Parented to this object, so the server is deleted with CGuiApp.
  server_ = new QLocalServer(this);
  // UserAccessOption limits the socket to the current user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    LogLine("Single-copy listener failed: " + server_->errorString().toStdString());
    // A failed listen still returns true: this copy runs, but other copies cannot raise it.
    return true;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // window_ is null before Start creates it and after Finish resets it; a "raise" then does
        // nothing.
        if (socket->readAll().startsWith("raise") && window_) window_->RaiseFromOtherCopy();
        socket->disconnectFromServer();
      });
      // The readyRead handler disconnects, and this then deletes the socket.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

void CGuiApp::AskEventReports() {
  // Asked once: the answer is kept in the settings ("1" or "0").
  if (ReadAppRegValue(kRegJoinImproveSoft).has_value() || !window_) return;
  // Joins only when the first button, "Yes", is chosen.
  const bool join = AskButtons(window_.get(), UiText("JoinImproveAsk"), {UiText("Yes"), UiText("No")}, 1) == 0;
  WriteAppRegValue(kRegJoinImproveSoft, join ? u"1" : u"0");
  if (join) StartEventReportSender();
}

int CGuiApp::Start() {
  StartupConfig config = LoadConfigAtStart();
  if (!config.ok) {
    std::fprintf(stderr, "%s\n", config.userMessage.c_str());
    // No window exists yet, so the message box has no parent.
    AskButtons(nullptr, QString::fromStdString(config.userMessage), {QStringLiteral("OK")});
    return 1;
  }
  if (!ClaimSingleInstance()) {
    std::fprintf(stderr, "%s\n", ToUtf8(FormatLangText("SoftRunning", GetSoftCfg("NormalName"))).c_str());
    // A second copy that raised the first ends with status 0.
    return 0;
  }
  ApplyUiFont();
  StartEngine();
  // Set only after the engine started, so Finish stops the background work and engine only when
  // Start reached this point.
  started_ = true;
  CheckLastRun();
  MarkRun(1);
  StartOnlineRefresh();
  window_ = std::make_unique<CSolvaneDlg>();
  window_->show();
  // A zero-delay timer defers the question until the event loop runs, so the window shows first.
  QTimer::singleShot(0, this, &CGuiApp::AskEventReports);
  // -1 tells main to enter the event loop.
  return -1;
}

void CGuiApp::Finish() {
  if (!started_) return;
  started_ = false;
  // The window goes first, before the background work and the engine it uses are stopped.
  window_.reset();
  StopOnlineRefresh();
  MarkRun(0);
  StopEngine();
}

}  // namespace solvane
