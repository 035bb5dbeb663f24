// The program's log: plain lines handed to one sink.
//
// The sink doubles every "%" of a line, so a line can be handed on as a
// format later without being read as one. It keeps the most recent lines in
// memory and, once OpenLogFile has been called, appends every line (with the
// local time in front) to a log file the user can attach to a support
// request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane {

// Hands one line to the log sink.
void LogLine(std::string_view line);

// printf-style convenience; the formatted text goes to LogLine.
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The common "text, second text, number" line: "%s   %s   %llu".
void LogTextNum(std::string_view text, std::string_view second, u64 number);

// The most recent lines kept in memory (oldest first), as the sink stored
// them ("%" doubled).
std::vector<std::string> RecentLogLines();

// Every "%" doubled.
std::string EscapePercent(std::string_view line);

// Appends from now on to the file at path (created 0600 when missing). A
// file that has grown past a few MiB is first moved aside to path + ".1".
// False when it cannot be opened; the sink then keeps lines in memory only.
bool OpenLogFile(const std::string& path);
// Opens "solvane.log" in the diagnostics folder (see statedir.h).
bool OpenDefaultLogFile();
// Stops writing to the file.
void CloseLogFile();
// The open log file's descriptor, or -1. Safe to read from a signal handler;
// only the crash handler writes to it directly.
int LogFileDescriptor();

}  // namespace solvane
