// The crash handler. InstallCrashHandler() must be the first call of main()
// in every program: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) it writes a crash report - the signal, its code
// and address, the thread, a backtrace and the memory map - into the
// diagnostics folder ($XDG_STATE_HOME/solvane, see statedir.h), notes
// "Exit exception" in the log file, and lets the signal end the process as
// it would have without the handler (core dump included).
//
// The handler runs on an alternate signal stack, so a thread that ran out of
// stack still gets its report; ThreadBegin gives every worker thread its own
// alternate stack. It uses async-signal-safe calls only, and an alarm ends
// the process should writing the report hang for 10 s.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

// Installs the handler for the process and removes old reports (all but the
// newest few). Safe to call more than once. False when the diagnostics
// folder cannot be made; the handler is then installed all the same and
// writes its report to standard error.
bool InstallCrashHandler();

// Names the report file "<build><brand><edition>_<version>_<tag>_HHMM.dmp"
// (local hour and minute of the crash). Characters other than ASCII letters,
// digits, "." and "-" become "_". Until it is called the parts are the build
// number and empty texts.
void SetCrashReportNaming(u32 build, std::string_view brand, u32 edition, std::string_view version,
                          std::string_view tag);

// Gives the calling thread an alternate signal stack unless it has one; the
// stack is released when the thread ends.
void EnsureAltSignalStack();

// The folder reports go to ("" when unknown).
std::string CrashReportFolder();

// Deletes old reports in folder, keeping the keep newest. Answers how many
// were deleted.
int CleanOldCrashReports(const std::string& folder, int keep);

}  // namespace solvane
