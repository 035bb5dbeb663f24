#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace solvane {

namespace {

constexpr std::size_t kKeptLines = 1000;

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<std::string>& Lines() {
  static std::deque<std::string> lines;
  return lines;
}

}  // namespace

void LogLine(std::string_view line) {
  std::lock_guard lock(SinkMutex());
  auto& lines = Lines();
  lines.emplace_back(line);
  if (lines.size() > kKeptLines) lines.pop_front();
}

void LogF(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  LogLine(buffer);
}

std::vector<std::string> RecentLogLines() {
  std::lock_guard lock(SinkMutex());
  return {Lines().begin(), Lines().end()};
}

}  // namespace solvane
