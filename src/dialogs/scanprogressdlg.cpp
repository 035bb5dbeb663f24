/*
 * Shows the progress of a running scan or imaging job in a panel that polls the global status
 * mailbox on a timer. Attach binds a DiskScan and starts the timer. Each Poll drains every
 * snapshot queued in the mailbox and draws it according to its phase. Once the scan reports Done,
 * Poll fills the bar, calls Detach (which stops the timer and drops the scan) and emits finished.
 * Pause and stop act on the bound scan and then refresh the buttons' state and captions.
 */
#include "dialogs/scanprogressdlg.h"
#include "base/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "catalogue/views.h"
#include "dialogs/qtfrontend.h"
#include "dialogs/uitext.h"
#include "parsediskfile/diskclone.h"
#include "parsediskfile/diskscan.h"

namespace solvane {

namespace {

// Panel refresh interval in milliseconds.
constexpr int kPollMs = 250;

QString SizeText(u64 bytes) { return QString::fromStdString(FormatSize(bytes)); }

}  // namespace

CScanProgressDlg::CScanProgressDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("scanProgress"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  caption_ = new QLabel;
  caption_->setObjectName(QStringLiteral("progressCaption"));
  QFont bold = caption_->font();
  bold.setBold(true);
  caption_->setFont(bold);
  line_ = new QLabel;
  line_->setObjectName(QStringLiteral("progressLine"));
  counters_ = new QLabel;
  counters_->setObjectName(QStringLiteral("progressCounters"));
  counters_->setWordWrap(true);
  bar_ = new QProgressBar;
  bar_->setRange(0, 1000);
  bar_->setObjectName(QStringLiteral("progressBar"));
  auto* row = new QHBoxLayout;
  row->addWidget(bar_, 1);
  pause_ = new QPushButton(UiText("Pause"));
  pause_->setObjectName(QStringLiteral("pauseButton"));
  stop_ = new QPushButton(UiText("Stop"));
  stop_->setObjectName(QStringLiteral("stopButton"));
  row->addWidget(pause_);
  row->addWidget(stop_);
  layout->addWidget(caption_);
  layout->addLayout(row);
  layout->addWidget(line_);
  layout->addWidget(counters_);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CScanProgressDlg::Poll);
  connect(pause_, &QPushButton::clicked, this, [this] {
    if (scan_ == nullptr) return;
    // Toggles: a paused scan is continued and any other state is paused.
    if (scan_->State().load() == kScanPaused) {
      scan_->Continue();
    } else {
      scan_->Pause();
    }
    UpdateButtons();
  });
  connect(stop_, &QPushButton::clicked, this, [this] {
    if (scan_ == nullptr) return;
    // Stopping a running imaging job first needs a Yes. No or closing the box (-1) leaves the job
    // running. A paused job, or a scan that is not imaging, stops without asking.
    if (imaging_ && scan_->State().load() != kScanPaused &&
        AskButtons(this, UiText("WaitCloneMinute"), {UiText("Yes"), UiText("No")}) != 0) {
      return;
    }
    scan_->Stop();
    UpdateButtons();
  });
  // Starts detached, with the timer stopped and both buttons disabled, until Attach binds a scan.
  Detach();
}

void CScanProgressDlg::Attach(DiskScan* scan, bool imaging) {
  scan_ = scan;
  imaging_ = imaging;
  // Resets the panel's texts and bar so nothing from a previous job shows before the first
  // snapshot arrives.
  caption_->setText(imaging ? UiText("ModeImaging") : UiText("WaitScanData"));
  line_->clear();
  counters_->clear();
  bar_->setValue(0);
  setVisible(true);
  UpdateButtons();
  timer_->start(kPollMs);
}

void CScanProgressDlg::Detach() {
  timer_->stop();
  scan_ = nullptr;
  UpdateButtons();
}

// True only while a scan is bound and has not yet reported Done.
bool CScanProgressDlg::Running() const { return scan_ != nullptr && !scan_->Done(); }

void CScanProgressDlg::UpdateButtons() {
  const bool running = Running();
  pause_->setEnabled(running);
  stop_->setEnabled(running);
  // The pause button reads Continue only while the bound scan is paused.
  pause_->setText(scan_ != nullptr && scan_->State().load() == kScanPaused ? UiText("Continue") : UiText("Pause"));
}

void CScanProgressDlg::Poll() {
  if (scan_ == nullptr) return;
  ScanInfo info;
  // Drains the mailbox. When several snapshots are queued, each overwrites the labels it touches,
  // so the latest one wins.
  while (GlobalScanInfo().Take(info)) {
    switch (info.Phase()) {
      case kPhaseScanning: {
        const ScanProgress p = ReadScanningSnapshot(info);
        // Clamps processed to total so the bar never passes 1000. For example, 1200 processed of
        // 1000 gives done 1000 and a full bar. A zero total shows 0.
        const u64 done = std::min(p.processed, p.total);
        bar_->setValue(p.total == 0 ? 0 : static_cast<int>(done * 1000 / p.total));
        // Progress counts sectors, and they are turned into bytes for display.
        line_->setText(UiText("ScanRange") + QStringLiteral(": ") + SizeText(done * kSectorBytes) +
                       QStringLiteral(" / ") + SizeText(p.total * kSectorBytes) + QStringLiteral("   ") +
                       FromU16(scan_->FormatScanProgress(done, p.total)));
        counters_->setText(UiText("FindFileNum") + QStringLiteral(": %1   NTFS %2   FAT %3   exFAT %4")
                                                       .arg(p.counters.files)
                                                       .arg(p.counters.ntfsBoots)
                                                       .arg(p.counters.fatBoots)
                                                       .arg(p.counters.exfatBoots));
        break;
      }
      case kPhaseStatusText: {
        const StatusText s = ReadStatusSnapshot(info);
        caption_->setText(FromU16(s.caption));
        line_->setText(FromU16(s.text));
        counters_->setText(FromU16(s.detail));
        break;
      }
      case kPhaseViews: {
        const ViewsProgress p = ReadViewsSnapshot(info);
        line_->setText(UiText("WaitSortFile"));
        counters_->setText(QStringLiteral("%1: %2    %3: %4")
                               .arg(UiText("NumberFileSorted"))
                               .arg(p.current)
                               .arg(UiText("TotalFiles"))
                               .arg(p.total));
        break;
      }
      case kPhaseImaging: {
        const CloneProgress p = ReadCloneSnapshot(info);
        bar_->setValue(p.sectorsTotal == 0 ? 0 : static_cast<int>(p.sectorsDone * 1000 / p.sectorsTotal));
        line_->setText(FromU16(FormatCloneProgress(p)));
        // Blocks handled, whether read or failed, against the total.
        counters_->setText(QStringLiteral("%1 / %2").arg(p.blocksOk + p.blocksFailed).arg(p.blocksTotal));
        break;
      }
      default: break;
    }
  }
  UpdateButtons();
  // Detach runs before finished is emitted, so listeners already see Running() as false. With
  // scan_ cleared, later polls return at once, so finished is emitted only once per Attach.
  if (scan_->Done()) {
    bar_->setValue(bar_->maximum());
    Detach();
    Q_EMIT finished();
  }
}

}  // namespace solvane
