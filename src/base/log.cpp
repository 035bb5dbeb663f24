/*
 * Implements the log sink. LogLine escapes "%" first, then, under one mutex, writes a timestamped
 * record to the file if one is open. It also keeps the line in a 1000-line ring. OpenLogFile
 * rotates an oversized file, then swaps the descriptor under the same mutex. The descriptor is
 * atomic, so the crash handler can read it without locking.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "base/statedir.h"

namespace solvane {

namespace {

// Past this count the oldest line is dropped.
constexpr std::size_t kKeptLines = 1000;
// Past 4 MiB the file is renamed to ".1" before opening; rename replaces any earlier ".1", so one
// old file is kept.
constexpr off_t kLogFileRotateBytes = 4 * 1024 * 1024;

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<std::string>& Lines() {
  static std::deque<std::string> lines;
  return lines;
}

std::atomic<int> logFd{-1};

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  // Two spaces separate the local time from the line's text.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S  ", &local);
  return std::string(buffer, n);
}

}  // namespace

std::string EscapePercent(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

void LogLine(std::string_view line) {
  // Escaping happens before the lock to keep the locked span short.
  std::string escaped = EscapePercent(line);
  std::lock_guard lock(SinkMutex());
  const int fd = logFd.load();
  if (fd >= 0) {
    std::string record = TimePrefix();
    record += escaped;
    record += '\n';
    WriteAll(fd, record.data(), record.size());
  }
  auto& lines = Lines();
  lines.push_back(std::move(escaped));
  // One line is dropped per push, so the deque never exceeds kKeptLines.
  if (lines.size() > kKeptLines) lines.pop_front();
}

void LogF(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Output longer than 2047 characters is cut.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  LogLine(buffer);
}

void LogTextNum(std::string_view text, std::string_view second, u64 number) {
  std::string line(text);
  line += "   ";
  line += second;
  line += "   ";
  line += std::to_string(number);
  LogLine(line);
}

std::vector<std::string> RecentLogLines() {
  std::lock_guard lock(SinkMutex());
  // Copied under the lock, so a concurrent LogLine cannot change the deque mid-copy.
  return {Lines().begin(), Lines().end()};
}

bool OpenLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogFileRotateBytes) {
    const std::string aside = path + ".1";
    ::rename(path.c_str(), aside.c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::lock_guard lock(SinkMutex());
  // Swapped under the lock, so no LogLine writes to the descriptor being closed.
  const int old = logFd.exchange(fd);
  if (old >= 0) ::close(old);
  return true;
}

bool OpenDefaultLogFile() {
  const std::string folder = DiagStateFolder(true);
  if (folder.empty()) return false;
  return OpenLogFile(folder + "/solvane.log");
}

void CloseLogFile() {
  std::lock_guard lock(SinkMutex());
  const int old = logFd.exchange(-1);
  if (old >= 0) ::close(old);
}

// A relaxed atomic load with no lock, so the crash handler can call it.
int LogFileDescriptor() { return logFd.load(std::memory_order_relaxed); }

}  // namespace solvane
