/*
 * Shows the scan and recovery engines' messages, questions and dialogs on the window's thread.
 * RunOnUiThread carries a call from an engine thread to that thread and blocks until it returns,
 * so a caller can read back an answer. AskButtons is the shared message box behind every question
 * and notice. QtRecoveryFrontEnd asks for a folder through CSaveDlg and runs the job on its own
 * thread while CRecoverProgressDlg polls its progress. It collects failures as they come, then
 * shows them in the summary.
 */
#include "dialogs/qtfrontend.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

#include "base/text.h"
#include "dialogs/uitext.h"
#include "recovery/savefolder.h"
#include "storage/devhandle.h"

namespace solvane {

namespace {

// Progress refresh interval in milliseconds for the recovery progress dialog.
constexpr int kPollMs = 200;

QString SizeText(u64 bytes) { return QString::fromStdString(FormatSize(bytes)); }

}  // namespace

// When the caller is already on the context's thread, fn runs directly, because a
// BlockingQueuedConnection to one's own thread would deadlock. Otherwise the call blocks until fn
// has run there, which is why callers may capture locals by reference.
void RunOnUiThread(QObject* context, const std::function<void()>& fn) {
  if (QThread::currentThread() == context->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

int AskButtons(QWidget* parent, const QString& text, const QStringList& buttons, int defaultButton) {
  QMessageBox box(parent);
  box.setObjectName(QStringLiteral("messageBox"));
  box.setWindowTitle(UiText("Message"));
  box.setText(text);
  // Several buttons make it a question; a single button makes it a notice.
  box.setIcon(buttons.size() > 1 ? QMessageBox::Question : QMessageBox::Information);
  std::vector<QPushButton*> made;
  for (int i = 0; i < buttons.size(); ++i) {
    // Only the first button takes the accept role and all the others the reject role, so index 0
    // is always the affirmative answer.
    QPushButton* b = box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    b->setObjectName(QStringLiteral("msgButton%1").arg(i));
    made.push_back(b);
  }
  // An out-of-range index, such as -1, leaves the box without a chosen default button.
  if (defaultButton >= 0 && defaultButton < buttons.size())
    box.setDefaultButton(made[static_cast<std::size_t>(defaultButton)]);
  box.exec();
  // The answer is the index of the clicked button among those made here. Any other way of closing
  // the box gives -1.
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (box.clickedButton() == made[i]) return static_cast<int>(i);
  }
  return -1;
}

void ShowInfo(QWidget* parent, const QString& text) { AskButtons(parent, text, {UiText("OK")}); }

// ---------------------------------------------------------------------------

QtScanFrontEnd::QtScanFrontEnd(QWidget* window) : QObject(window), window_(window) {}

void QtScanFrontEnd::DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) {
  // Not blocking: the question is asked on the window's thread and answered
  // from there; a withdrawn question answers nothing.
  QMetaObject::invokeMethod(
      window_,
      [this, prompt] {
        // A prompt withdrawn before the queued call runs gets no box and no answer.
        if (prompt->Withdrawn()) return;
        const int answer = AskButtons(window_, FromU16(prompt->Text()), {UiText("Retry"), UiText("Cancel")});
        // Retry is index 0, so Cancel or closing the box (-1) both answer false.
        prompt->Answer(answer == 0);
      },
      Qt::QueuedConnection);
}

void QtScanFrontEnd::ShowMessage(const std::u16string& text) {
  RunOnUiThread(window_, [this, &text] { ShowInfo(window_, FromU16(text)); });
}

bool QtScanFrontEnd::AskYesNo(const std::u16string& text, const std::u16string& yes, const std::u16string& no) {
  bool result = false;
  // Yes is button 0, so only that button gives true; No or closing the box gives false.
  RunOnUiThread(window_, [&] { result = AskButtons(window_, FromU16(text), {FromU16(yes), FromU16(no)}) == 0; });
  return result;
}

// ---------------------------------------------------------------------------

CSaveDlg::CSaveDlg(QWidget* parent, u64 byteTotal) : QDialog(parent), byteTotal_(byteTotal) {
  setObjectName(QStringLiteral("saveDialog"));
  setWindowTitle(UiText("RecoverFile"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(UiText("SelSaveDir")));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(UiText("SaveTo")));
  folder_ = new QLineEdit(QString::fromStdString(LastChosenSaveFolder()));
  folder_->setObjectName(QStringLiteral("saveFolderEdit"));
  folder_->setMinimumWidth(360);
  row->addWidget(folder_, 1);
  auto* browse = new QPushButton(UiText("Browse"));
  browse->setObjectName(QStringLiteral("saveBrowseButton"));
  row->addWidget(browse);
  layout->addLayout(row);
  auto* note = new QLabel(UiText("SaveOtherPart"));
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox;
  QPushButton* ok = buttons->addButton(UiText("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("saveOkButton"));
  ok->setDefault(true);
  buttons->addButton(UiText("Cancel"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("saveCancelButton"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSaveDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, UiText("SelDir"), folder_->text());
    if (!dir.isEmpty()) folder_->setText(dir);
  });
}

SaveDialogResult CSaveDlg::Result() const {
  SaveDialogResult r;
  // Surrounding blanks in the typed folder are dropped. The other two choices are fixed here and
  // are not offered in the dialog.
  r.folder = folder_->text().trimmed().toStdString();
  r.existingChoice = kExistingOverwrite;
  r.readErrorChoice = ReadErrorChoice::kKeepPart;
  return r;
}

void CSaveDlg::accept() {
  const SaveDialogResult r = Result();
  // The folder is checked against the byte total and the current device before the dialog may
  // close.
  const SaveFolderVerdict verdict = CheckSaveFolder(r.folder, byteTotal_, CurrDevice());
  if (verdict != SaveFolderVerdict::kOk) {
    // On refusal the reason is shown and the dialog stays open with its text untouched.
    ShowInfo(this, UiText(SaveFolderTextKey(verdict)));
    return;
  }
  // Only an accepted folder is remembered, and a later CSaveDlg starts with it.
  RememberChosenSaveFolder(r.folder);
  QDialog::accept();
}

// ---------------------------------------------------------------------------

CRecoverProgressDlg::CRecoverProgressDlg(QWidget* parent, SaveRequest& request, const std::atomic<bool>& done)
    : QDialog(parent), request_(request), done_(done) {
  setObjectName(QStringLiteral("recoverProgressDialog"));
  setWindowTitle(UiText("RecoverFile"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(UiText("WaitRecoverData")));
  file_ = new QLabel;
  file_->setMinimumWidth(420);
  counts_ = new QLabel;
  bar_ = new QProgressBar;
  bar_->setRange(0, 1000);
  layout->addWidget(file_);
  layout->addWidget(counts_);
  layout->addWidget(bar_);
  auto* stop = new QPushButton(UiText("Stop"));
  stop->setObjectName(QStringLiteral("recoverStopButton"));
  layout->addWidget(stop, 0, Qt::AlignRight);
  connect(stop, &QPushButton::clicked, this, [this] { request_.state = kScanStopped; });
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CRecoverProgressDlg::Poll);
  timer_->start(kPollMs);
}

void CRecoverProgressDlg::Poll() {
  ScanInfo info;
  // Takes one snapshot from the mailbox per tick and draws it only when it belongs to the recover
  // phase.
  if (GlobalScanInfo().Take(info) && info.Phase() == kPhaseRecover) {
    const RecoverProgress p = ReadRecoverSnapshot(info);
    file_->setText(FromU16(p.fileName));
    counts_->setText(QStringLiteral("%1 / %2    %3 / %4")
                         .arg(p.filesDone)
                         .arg(p.totalFiles)
                         .arg(SizeText(p.bytesDone), SizeText(p.totalBytes)));
    // Per-mille of bytes written. For example, 250 of 1000 bytes gives 250 on the 0..1000 bar. A
    // zero total shows 0 instead of dividing by zero.
    bar_->setValue(p.totalBytes == 0 ? 0 : static_cast<int>(p.bytesDone * 1000 / p.totalBytes));
  }
  // Closing here ends dlg.exec() in RunWithProgress once the worker has set done.
  if (done_.load()) accept();
}

// ---------------------------------------------------------------------------

void QtRecoveryFrontEnd::ShowMessage(const std::u16string& text) {
  RunOnUiThread(window_, [this, &text] { ShowInfo(window_, FromU16(text)); });
}

bool QtRecoveryFrontEnd::AskSaveFolder(u32 /*fileCount*/, u64 byteTotal, SaveDialogResult& out) {
  bool ok = false;
  RunOnUiThread(window_, [&] {
    CSaveDlg dlg(window_, byteTotal);
    if (dlg.exec() == QDialog::Accepted) {
      out = dlg.Result();
      ok = true;
    }
  });
  return ok;
}

void QtRecoveryFrontEnd::RunWithProgress(SaveRequest& request, const std::function<void()>& work) {
  {
    std::lock_guard lock(failuresMutex_);
    // Failures from an earlier job are cleared before the new job can add any.
    failures_.clear();
  }
  std::atomic<bool> done{false};
  // Clears the mailbox so the dialog does not draw a snapshot left over from an earlier job.
  GlobalScanInfo().Clear();
  // The worker captures done, request and work by reference. It stays valid because this function
  // does not return before join.
  std::thread worker([&] {
    work();
    done = true;
  });
  CRecoverProgressDlg dlg(window_, request, done);
  dlg.exec();
  // Closed by hand (Escape): the job is asked to stop and waited for.
  if (!done.load()) request.state = kScanStopped;
  while (!done.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  worker.join();
}

void QtRecoveryFrontEnd::FileFailed(const std::string& path, const std::string& reason) {
  std::lock_guard lock(failuresMutex_);
  // The lock lets this run on the worker thread while the window thread reads the list. Only the
  // first 20 failures are kept and later ones are dropped.
  if (failures_.size() < 20) failures_.push_back(path + ": " + reason);
}

void QtRecoveryFrontEnd::ShowSummary(const RecoverSummary& summary) {
  summary_ = summary;
  QString text;
  // Any error text comes first, separated from the rest by a blank line. Then come the summary,
  // each kept failure on its own line, and the folder last.
  if (!summary.errorText.empty()) text += FromU16(summary.errorText) + QStringLiteral("\n\n");
  text += FromU16(summary.text);
  {
    std::lock_guard lock(failuresMutex_);
    for (const std::string& f : failures_) text += QStringLiteral("\n") + QString::fromStdString(f);
  }
  text += QStringLiteral("\n") + QString::fromStdString(summary.folder);
  const int answer = AskButtons(window_, text, {UiText("OK"), UiText("GoRecoveryFolder")});
  // Button 1 is the go-to-folder choice. OK or closing the box does nothing more.
  if (answer == 1) ShowFolder(summary.folder);
}

}  // namespace solvane
