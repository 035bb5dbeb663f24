// The scan engine's front end on a terminal: one progress line (or a JSON
// object per snapshot), messages on stderr, and the questions of the engine
// asked on the terminal, or answered by a documented default when no one can
// answer them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/scaninfo.h"
#include "base/scanstate.h"
#include "parsediskfile/frontend.h"
#include "parsediskfile/scanprogress.h"

namespace solvane {
class DiskScan;
}

namespace solvane::cli {

struct TerminalOptions {
  bool json = false;
  // Questions are asked on the terminal (stdin is a terminal and neither
  // --yes nor --no was given).
  bool interactive = false;
  // The answer to yes/no questions when not interactive: --yes gives yes,
  // otherwise no.
  bool defaultYes = false;
};

class TerminalFrontEnd final : public ScanFrontEnd {
 public:
  TerminalFrontEnd(TerminalOptions options, const ScanStateCell& state);

  void ResultsPending() override;
  void ResultsReady() override;
  void ResultsRefresh() override {}
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override;
  void ShowMessage(const std::u16string& text) override;
  bool AskYesNo(const std::u16string& text, const std::u16string& yes, const std::u16string& no) override;

  // Main thread: asks a pending device-lost question (Retry/Cancel on the
  // terminal; Cancel without one).
  void ServicePrompts();
  // Main thread: shows one snapshot of the mailbox.
  void Render(const ScanInfo& info, DiskScan& scan);
  // Ends the progress line so other output starts on a fresh line.
  void FinishLine();
  // Main thread, after the scan's threads have ended: the progress line
  // once more with the scan's final counts (a snapshot may have been
  // dropped, and a log gets a line only now and then), then FinishLine.
  void FinishScan(DiskScan& scan);

 private:
  void PrintEventLocked(const char* event);
  void ClearLineLocked();
  // A line typed on the terminal; nothing at end of input or when the scan
  // was stopped while waiting.
  std::optional<std::string> ReadAnswerLocked();

  TerminalOptions options_;
  const ScanStateCell& state_;
  const bool stdoutTty_;
  std::mutex console_;
  bool lineOpen_ = false;
  unsigned long long lastPlainMs_ = 0;
  // The figures of the last progress line written to a log or a pipe.
  u64 shownProcessed_ = ~u64{0};
  ScanCounters shownCounters_;
  std::shared_ptr<DeviceLostPrompt> pendingLost_;
};

}  // namespace solvane::cli
