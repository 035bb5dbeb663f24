// What the commands share about the terminal: its width, fitting a progress
// line into it, and Ctrl-C during a long job.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "base/scanstate.h"

namespace solvane::cli {

inline constexpr int kExitInterrupted = 130;

// Columns of the terminal on standard output; 80 when it is no terminal.
std::size_t TerminalWidth();
// Cuts a UTF-8 line to at most width characters.
std::string FitWidth(const std::string& line, std::size_t width);

// While it lives, the first Ctrl-C stores "stopped" into the job's state
// cell and prints note; a second ends the program at once. Scopes nest: an
// inner one (the recovery after a scan) hands its presses on to the outer.
// No SA_RESTART, so a prompt waiting on the terminal sees EINTR.
class InterruptScope {
 public:
  InterruptScope(ScanStateCell& cell, const char* note);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Ctrl-C was pressed while this scope was the innermost.
  bool Interrupted() const;

 private:
  struct sigaction old_ {};
  ScanStateCell* outerCell_ = nullptr;
  const char* outerNote_ = nullptr;
  int outerPresses_ = 0;
};

}  // namespace solvane::cli
