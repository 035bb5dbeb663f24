/*
 * Reports the terminal width, trims UTF-8 lines, and routes SIGINT through an InterruptScope; the
 * handler reaches the scope only through three atomics holding the cell to stop, the note and the
 * press count.
 */
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace solvane::cli {

namespace {

std::atomic<ScanStateCell*> gCell{nullptr};
std::atomic<const char*> gNote{nullptr};
std::atomic<int> gPresses{0};

void OnInterrupt(int) {
  // Presses after the first exit at once; fetch_add returns the count from before this press.
  if (gPresses.fetch_add(1) > 0) ::_exit(kExitInterrupted);
  if (ScanStateCell* cell = gCell.load()) cell->store(kScanStopped);
  if (const char* note = gNote.load()) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, std::strlen(note));
  }
}

}  // namespace

std::size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string FitWidth(const std::string& line, std::size_t width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Only bytes that begin a character are counted, so continuation bytes never cause a cut in
    // the middle of a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (chars == width) return line.substr(0, i);
      ++chars;
    }
  }
  return line;
}

InterruptScope::InterruptScope(ScanStateCell& cell, const char* note)
    : outerCell_(gCell.load()), outerNote_(gNote.load()), outerPresses_(gPresses.load()) {
  gPresses = 0;
  gNote = note;
  gCell = &cell;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, &old_);
}

InterruptScope::~InterruptScope() {
  ::sigaction(SIGINT, &old_, nullptr);
  gCell = outerCell_;
  gNote = outerNote_;
  // Presses seen inside this scope are added to the outer count.
  gPresses = outerPresses_ + gPresses.load();
}

bool InterruptScope::Interrupted() const { return gPresses.load() > 0; }

}  // namespace solvane::cli
