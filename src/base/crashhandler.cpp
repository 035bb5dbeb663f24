/*
 * Installs and runs the fatal-signal handler. InstallCrashHandler runs its body once per process.
 * It prepares everything the handler reads in static buffers: report folder, file-name prefix and
 * UTC offset. It also trims old reports, warms up backtrace, and sets the alternate stack, the
 * terminate hook and the sigaction for each fatal signal. On a signal, CrashSignalHandler lets
 * only the first thread write. It builds the file name with Line, writes the report to a file or
 * standard error, notes it in the log file, then restores the default action and re-raises.
 * RecordingTerminate keeps an uncaught exception's text for the report.
 */
#include "base/crashhandler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/statedir.h"

namespace solvane {

namespace {

// How many of the newest reports CleanOldCrashReports keeps at install.
constexpr int kKeptReports = 5;
// Seconds given to alarm(); the default SIGALRM action ends the process if writing the report
// hangs.
constexpr unsigned kWriteTimeLimitSeconds = 10;
// 256 KiB per thread, mapped by EnsureAltSignalStack.
constexpr std::size_t kAltStackBytes = 256 * 1024;
constexpr int kMaxFrames = 64;
constexpr const char kReportSuffix[] = ".dmp";

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler reads is prepared beforehand in fixed buffers.
char reportFolder[1024];
// Two prefix buffers: SetCrashReportNaming fills the one not in use, then flips namePrefixIndex,
// so the handler never reads a half-written prefix.
char namePrefix[2][256];
std::atomic<int> namePrefixIndex{0};
// Cached at install because localtime is not async-signal-safe.
std::atomic<long> utcOffsetSeconds{0};
char exceptionText[512];
std::atomic<bool> exceptionTextSet{false};
// 0 while no thread is crashing; the first handler to run stores its kernel thread id here.
std::atomic<pid_t> crashingThread{0};
std::terminate_handler previousTerminate = nullptr;

// Async-signal-safe text building into a fixed buffer.
struct Line {
  // Appends stop one byte short of the end to keep the terminator; text past 511 bytes is dropped.
  char text[512];
  std::size_t size = 0;

  Line& Add(const char* s) {
    while (*s != '\0' && size + 1 < sizeof text) text[size++] = *s++;
    text[size] = '\0';
    return *this;
  }
  // Digits are collected least significant first, then copied reversed; minDigits pads with zeros,
  // e.g. Dec(7, 2) gives "07".
  Line& Dec(unsigned long long value, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 24);
    while (n < minDigits && n < 24) digits[n++] = '0';
    while (n > 0 && size + 1 < sizeof text) text[size++] = digits[--n];
    text[size] = '\0';
    return *this;
  }
  Line& Signed(long long value) {
    if (value < 0) {
      Add("-");
      // Negating in unsigned arithmetic also handles the most negative value without overflow.
      return Dec(0ULL - static_cast<unsigned long long>(value));
    }
    return Dec(static_cast<unsigned long long>(value));
  }
  Line& Hex(unsigned long long value) {
    Add("0x");
    // Always 16 hex digits, e.g. 31 gives "0x000000000000001f".
    for (int shift = 60; shift >= 0; shift -= 4) {
      if (size + 1 >= sizeof text) break;
      text[size++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    text[size] = '\0';
    return *this;
  }
};

// Retries on EINTR and after partial writes; any other error ends the write silently.
void WriteFd(int fd, const char* data, std::size_t size) {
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

void WriteLine(int fd, const Line& line) { WriteFd(fd, line.text, line.size); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// Copies with open, read and write only, in 4 KiB chunks, so it can run inside the handler.
void CopyFile(const char* path, int outFd) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteFd(outFd, buffer, static_cast<std::size_t>(n));
  }
  ::close(in);
}

void WriteReport(int fd, int sig, const siginfo_t* info, pid_t tid) {
  WriteLine(fd, Line().Add("Solvane crash report\n"));
  WriteLine(fd, Line().Add("signal: ").Dec(static_cast<unsigned>(sig)).Add(" ").Add(SignalName(sig)).Add("\n"));
  if (info != nullptr) {
    WriteLine(fd, Line().Add("code: ").Signed(info->si_code).Add("\n"));
    WriteLine(fd, Line().Add("address: ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Add("\n"));
  }
  WriteLine(fd, Line()
                    .Add("process: ")
                    .Dec(static_cast<unsigned>(getpid()))
                    .Add("  thread: ")
                    .Dec(static_cast<unsigned>(tid))
                    .Add("\n"));
  if (exceptionTextSet.load()) WriteLine(fd, Line().Add("uncaught exception: ").Add(exceptionText).Add("\n"));
  WriteLine(fd, Line().Add("backtrace:\n"));
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // backtrace_symbols_fd writes the symbols straight to fd without allocating.
  backtrace_symbols_fd(frames, count, fd);
  WriteLine(fd, Line().Add("memory map:\n"));
  CopyFile("/proc/self/maps", fd);
}

void DieBySignal(int sig) {
  struct sigaction dfl {};
  // Restoring the default action lets the re-raised signal end the process as it would without the
  // handler.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // pending until the handler returns; a fault simply recurs
}

void CrashSignalHandler(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t expected = 0;
  // Only the first thread to swap 0 for its id writes a report.
  if (!crashingThread.compare_exchange_strong(expected, tid)) {
    // The same id means a fault inside this thread's own handler: it dies at once rather than
    // writing again.
    if (expected != tid) {
      // Another thread is writing its report and will end the process.
      for (;;) {
        struct timespec pauseTime {
          1, 0
        };
        nanosleep(&pauseTime, nullptr);
      }
    }
    DieBySignal(sig);  // a fault inside the handler itself
    return;
  }
  alarm(kWriteTimeLimitSeconds);

  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + utcOffsetSeconds.load();
  // The double modulo keeps the result in 0..86399 for negative values; e.g. 3725 s past local
  // midnight gives hour 1, minute 2, "_0102.dmp".
  const long long secondOfDay = ((local % 86400) + 86400) % 86400;

  int fd = -1;
  Line path;
  // Without a folder, or when the file cannot be opened, the report goes to standard error.
  if (reportFolder[0] != '\0') {
    path.Add(reportFolder).Add("/").Add(namePrefix[namePrefixIndex.load()]).Add("_");
    path.Dec(static_cast<unsigned long long>(secondOfDay / 3600), 2);
    path.Dec(static_cast<unsigned long long>(secondOfDay % 3600 / 60), 2).Add(kReportSuffix);
    // O_NOFOLLOW refuses a symbolic link at the path; O_TRUNC overwrites a report of the same
    // name, i.e. one from the same minute.
    fd = ::open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd >= 0) {
    WriteReport(fd, sig, info, tid);
    ::close(fd);
    WriteLine(
        2, Line().Add("solvane: crashed (").Add(SignalName(sig)).Add("); report written to ").Add(path.text).Add("\n"));
  } else {
    WriteLine(2, Line().Add("solvane: crashed (").Add(SignalName(sig)).Add(")\n"));
    WriteReport(2, sig, info, tid);
  }
  // Written directly to the descriptor, not through LogLine, which takes a mutex and allocates.
  const int logFd = LogFileDescriptor();
  if (logFd >= 0) WriteLine(logFd, Line().Add("Exit exception\n"));
  errno = savedErrno;
  DieBySignal(sig);
}

void RecordingTerminate() {
  // Only the first recorded text is kept.
  if (!exceptionTextSet.load()) {
    std::string text = "unknown";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        // Rethrowing the current exception is the way to learn its type.
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        text = std::string(typeid(e).name()) + ": " + e.what();
      } catch (...) {
        text = "not a std::exception";
      }
    }
    std::strncpy(exceptionText, text.c_str(), sizeof exceptionText - 1);
    exceptionTextSet.store(true);
  }
  // The previous handler runs first; its abort raises SIGABRT, whose report then carries the
  // recorded text. abort ends the process should it return.
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

long LocalUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Seconds east of UTC, e.g. 3600 for UTC+1.
  return local.tm_gmtoff;
}

std::string SafeNamePart(std::string_view text) {
  std::string out;
  // At most the first 40 characters are used.
  for (char c : text.substr(0, 40)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Thread-local owner of the mapped stack; at thread end its destructor disables the alternate
// stack and unmaps it.
struct ThreadAltStack {
  void* memory = nullptr;
  ~ThreadAltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kAltStackBytes);
  }
};

thread_local ThreadAltStack threadAltStack;

}  // namespace

void EnsureAltSignalStack() {
  stack_t current{};
  // A thread that already has an enabled alternate stack keeps it, and nothing is recorded to
  // free.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackBytes);
    return;
  }
  // Recorded only after sigaltstack succeeded, so the destructor frees only a stack that was
  // installed.
  threadAltStack.memory = memory;
}

void SetCrashReportNaming(u32 build, std::string_view brand, u32 edition, std::string_view version,
                          std::string_view tag) {
  // The mutex serializes writers only; the handler reads without locking, through the atomic
  // index.
  static std::mutex namingMutex;
  std::lock_guard lock(namingMutex);
  const std::string prefix = std::to_string(build) + SafeNamePart(brand) + std::to_string(edition) + "_" +
                             SafeNamePart(version) + "_" + SafeNamePart(tag);
  // E.g. with index 0 the prefix is written into buffer 1, then index 1 is published.
  const int next = 1 - namePrefixIndex.load();
  std::strncpy(namePrefix[next], prefix.c_str(), sizeof namePrefix[next] - 1);
  namePrefix[next][sizeof namePrefix[next] - 1] = '\0';
  namePrefixIndex.store(next);
}

std::string CrashReportFolder() { return reportFolder; }

int CleanOldCrashReports(const std::string& folder, int keep) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::pair<std::time_t, std::string>> reports;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const std::size_t suffix = sizeof kReportSuffix - 1;
    // Names must end in ".dmp" and be longer than the suffix.
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kReportSuffix) != 0) continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    // lstat with S_ISREG skips symbolic links and anything but regular files.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    reports.emplace_back(st.st_mtime, path);
  }
  closedir(dir);
  // Newest first by modification time; entries from index keep on are deleted, and a negative keep
  // deletes all.
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  int removed = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < reports.size(); ++i) {
    if (::unlink(reports[i].second.c_str()) == 0) ++removed;
  }
  return removed;
}

bool InstallCrashHandler() {
  static std::once_flag once;
  static bool haveFolder = false;
  std::call_once(once, [] {
    utcOffsetSeconds.store(LocalUtcOffset());
    // Default naming when SetCrashReportNaming has not been called yet.
    if (namePrefix[namePrefixIndex.load()][0] == '\0') SetCrashReportNaming(0, "", 0, "", "");
    const std::string folder = DiagStateFolder(true);
    // An empty or overlong folder is not used, and reports then go to standard error.
    if (!folder.empty() && folder.size() < sizeof reportFolder - 64) {
      std::strncpy(reportFolder, folder.c_str(), sizeof reportFolder - 1);
      haveFolder = true;
      CleanOldCrashReports(folder, kKeptReports);
    }
    // backtrace() loads the unwinder on first use; do that now, not in the
    // handler.
    void* frames[2];
    backtrace(frames, 2);
    EnsureAltSignalStack();
    // The previous terminate handler is kept for RecordingTerminate to chain to.
    previousTerminate = std::set_terminate(RecordingTerminate);
    struct sigaction action {};
    action.sa_sigaction = CrashSignalHandler;
    // SA_ONSTACK runs the handler on the alternate stack; SA_RESETHAND restores the default action
    // on entry.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
  });
  // Later calls return the first call's result.
  return haveFolder;
}

}  // namespace solvane
