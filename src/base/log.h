// The program's log: plain lines handed to one sink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvane {

// Hands one line to the log sink.
void LogLine(std::string_view line);

// printf-style convenience; the formatted text goes to LogLine.
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The most recent lines kept in memory (oldest first).
std::vector<std::string> RecentLogLines();

}  // namespace solvane
