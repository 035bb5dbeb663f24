/*
 * Renders scan snapshots, messages and the engine's questions on a terminal. On a TTY the progress
 * line is redrawn in place with a carriage return and erase-to-end, and lineOpen_ records that it
 * must be cleared before other output. On a pipe or log, a line is printed at most every ten
 * seconds. In JSON mode, each snapshot becomes one JSON object. DeviceLost only parks the prompt,
 * and the main thread asks it later in ServicePrompts. Output and the parked prompt are guarded by
 * console_.
 */
#include "cli/terminal_frontend.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/jsontext.h"
#include "cli/terminal.h"
#include "config/langtext.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/scanprogress.h"

namespace solvane::cli {

namespace {

constexpr unsigned long long kPlainLineEveryMs = 10000;

std::string Text(std::string_view key) { return ToUtf8(GetLangText(key)); }

std::string ScanningLine(const ScanProgress& p, DiskScan& scan) {
  // Clamped so the shown processed figure never exceeds the total; shifting right by 11 divides by
  // 2048, so 4096 shows as 2(MB).
  const u64 processed = std::min(p.processed, p.total);
  std::string line = Text("ScanRange") + ": " + std::to_string(processed >> 11) + "(MB)/" +
                     std::to_string(p.total >> 11) + "(MB)     " + Text("FindFileNum") + ": " +
                     std::to_string(p.counters.files) + "     ";
  line += ToUtf8(scan.FormatScanProgress(p.processed, p.total));
  char counts[160];
  std::snprintf(counts, sizeof counts, "   Ebr: %u  Fat dbr: %u  Ntfs dbr: %u  Exfat dbr: %u", p.counters.ebrs,
                p.counters.fatBoots, p.counters.ntfsBoots, p.counters.exfatBoots);
  return line + counts;
}

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(TerminalOptions options, const ScanStateCell& state)
    : options_(options), state_(state), stdoutTty_(::isatty(STDOUT_FILENO) == 1) {}

void TerminalFrontEnd::ClearLineLocked() {
  // Only a TTY progress line is ever left open; the carriage return plus ESC[K blanks it so the
  // next output starts at column zero.
  if (!lineOpen_) return;
  std::fputs("\r\x1b[K", stdout);
  std::fflush(stdout);
  lineOpen_ = false;
}

void TerminalFrontEnd::FinishLine() {
  std::lock_guard lock(console_);
  // A closed line gets nothing, so repeated calls print no blank lines.
  if (lineOpen_) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    lineOpen_ = false;
  }
}

void TerminalFrontEnd::FinishScan(DiskScan& scan) {
  {
    std::lock_guard lock(console_);
    // JSON mode and a scan whose total sector count is zero get no final line.
    if (!options_.json && scan.TotalSectors() != 0) {
      const std::string line =
          ScanningLine(ScanProgress{scan.TotalSectors(), scan.ProcessedSectors(), scan.Counters()}, scan);
      if (stdoutTty_) {
        // One column is kept free so the line never fills the whole row.
        std::printf("\r%s\x1b[K", FitWidth(line, TerminalWidth() - 1).c_str());
        lineOpen_ = true;
      } else if (scan.ProcessedSectors() != shownProcessed_ || !(scan.Counters() == shownCounters_)) {
        std::printf("%s\n", line.c_str());
      }
      std::fflush(stdout);
    }
  }
  FinishLine();
}

void TerminalFrontEnd::PrintEventLocked(const char* event) {
  if (!options_.json) return;
  std::printf("%s\n", JsonLine(nlohmann::ordered_json{{"event", event}}).c_str());
  std::fflush(stdout);
}

void TerminalFrontEnd::ResultsPending() {
  std::lock_guard lock(console_);
  PrintEventLocked("results-pending");
}

void TerminalFrontEnd::ResultsReady() {
  std::lock_guard lock(console_);
  PrintEventLocked("results-ready");
}

void TerminalFrontEnd::DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) {
  std::lock_guard lock(console_);
  // Only parks the prompt for ServicePrompts; a newer prompt replaces one not yet asked.
  pendingLost_ = std::move(prompt);
}

void TerminalFrontEnd::ShowMessage(const std::u16string& text) {
  std::lock_guard lock(console_);
  ClearLineLocked();
  if (options_.json) {
    nlohmann::ordered_json j;
    PutText(j, "message", text);
    std::printf("%s\n", JsonLine(j).c_str());
    std::fflush(stdout);
  }
  // The message goes to stderr in every mode, after the JSON copy on stdout.
  std::fprintf(stderr, "solvane: %s\n", EscapeMessageForTerminal(text).c_str());
}

std::optional<std::string> TerminalFrontEnd::ReadAnswerLocked() {
  std::string line;
  for (;;) {
    char c = 0;
    // Raw one-byte reads let a Ctrl-C interrupt the wait with EINTR, because the scope sets no
    // SA_RESTART, and consume nothing past the newline.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      // An interruption that marked the scan stopped ends the question; any other interruption
      // resumes reading.
      if (StopRequested(state_)) return std::nullopt;
      continue;
    }
    return std::nullopt;  // end of input or an error
  }
}

bool TerminalFrontEnd::AskYesNo(const std::u16string& text, const std::u16string& yes, const std::u16string& no) {
  std::lock_guard lock(console_);
  ClearLineLocked();
  if (!options_.interactive) {
    std::fprintf(stderr, "solvane: %s -> %s\n", EscapeMessageForTerminal(text).c_str(),
                 EscapeForTerminal(options_.defaultYes ? yes : no).c_str());
    return options_.defaultYes;
  }
  for (;;) {
    std::fprintf(stderr, "%s [y = %s / n = %s] ", EscapeMessageForTerminal(text).c_str(),
                 EscapeForTerminal(yes).c_str(), EscapeForTerminal(no).c_str());
    std::fflush(stderr);
    const std::optional<std::string> answer = ReadAnswerLocked();
    // No answer, from end of input or a stop, counts as no; any other text repeats the question.
    if (!answer) return false;
    if (*answer == "y" || *answer == "Y") return true;
    if (*answer == "n" || *answer == "N") return false;
  }
}

void TerminalFrontEnd::ServicePrompts() {
  std::lock_guard lock(console_);
  // Taking the prompt out of the slot means it is asked at most once; a prompt withdrawn meanwhile
  // is dropped unanswered.
  std::shared_ptr<DeviceLostPrompt> prompt = std::move(pendingLost_);
  pendingLost_.reset();
  if (!prompt || prompt->Withdrawn()) return;
  ClearLineLocked();
  if (options_.json) {
    nlohmann::ordered_json j;
    j["event"] = "device-lost";
    PutText(j, "text", prompt->Text());
    std::printf("%s\n", JsonLine(j).c_str());
    std::fflush(stdout);
  }
  if (!options_.interactive) {
    std::fprintf(stderr, "solvane: %s -> %s\n", EscapeMessageForTerminal(prompt->Text()).c_str(),
                 Text("Cancel").c_str());
    // Without a terminal, the device-lost question is always answered with Cancel.
    prompt->Answer(false);
    return;
  }
  for (;;) {
    std::fprintf(stderr, "%s [r = %s / c = %s] ", EscapeMessageForTerminal(prompt->Text()).c_str(),
                 Text("Retry").c_str(), Text("Cancel").c_str());
    std::fflush(stderr);
    const std::optional<std::string> answer = ReadAnswerLocked();
    if (!answer || *answer == "c" || *answer == "C") {
      prompt->Answer(false);
      return;
    }
    if (*answer == "r" || *answer == "R") {
      prompt->Answer(true);
      return;
    }
  }
}

void TerminalFrontEnd::Render(const ScanInfo& info, DiskScan& scan) {
  std::lock_guard lock(console_);
  const u32 phase = info.Phase();
  if (phase == kPhaseScanning) {
    const ScanProgress p = ReadScanningSnapshot(info);
    if (options_.json) {
      nlohmann::ordered_json j;
      j["phase"] = phase;
      j["total"] = p.total;
      j["processed"] = p.processed;
      j["files"] = p.counters.files;
      j["ebrs"] = p.counters.ebrs;
      j["ntfsBoots"] = p.counters.ntfsBoots;
      j["fatBoots"] = p.counters.fatBoots;
      j["exfatBoots"] = p.counters.exfatBoots;
      j["fileRecords"] = p.counters.fileRecords;
      j["fatDirSectors"] = p.counters.fatDirSectors;
      j["indexRecords"] = p.counters.indexRecords;
      j["exfatDirSectors"] = p.counters.exfatDirSectors;
      j["progress"] = ToUtf8(scan.FormatScanProgress(p.processed, p.total));
      std::printf("%s\n", JsonLine(j).c_str());
      std::fflush(stdout);
      return;
    }
    const std::string line = ScanningLine(p, scan);
    if (stdoutTty_) {
      std::printf("\r%s\x1b[K", FitWidth(line, TerminalWidth() - 1).c_str());
      lineOpen_ = true;
    } else {
      // A log or a pipe gets a line now and then, not one every poll.
      const unsigned long long now = SteadyNowMs();
      // The first line prints at once because lastPlainMs_ is 0. For example, with polls at 1000,
      // 5000 and 12000 ms, only the first and third print.
      if (lastPlainMs_ != 0 && now - lastPlainMs_ < kPlainLineEveryMs) return;
      lastPlainMs_ = now;
      // Records what was printed so FinishScan can tell whether the final counts are new.
      shownProcessed_ = p.processed;
      shownCounters_ = p.counters;
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return;
  }
  if (phase == kPhaseStatusText) {
    const StatusText s = ReadStatusSnapshot(info);
    if (options_.json) {
      nlohmann::ordered_json j;
      j["phase"] = phase;
      PutText(j, "caption", s.caption);
      PutText(j, "text", s.text);
      PutText(j, "detail", s.detail);
      std::printf("%s\n", JsonLine(j).c_str());
    } else {
      // A status line stands on its own, so any open progress line is cleared first; JSON output
      // never opens one.
      ClearLineLocked();
      std::printf("%s: %s%s%s\n", EscapeMessageForTerminal(s.caption).c_str(), EscapeMessageForTerminal(s.text).c_str(),
                  s.detail.empty() ? "" : "  ", EscapeMessageForTerminal(s.detail).c_str());
    }
    std::fflush(stdout);
  }
}

}  // namespace solvane::cli
