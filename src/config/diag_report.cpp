/*
 * Builds fixed-size event records and delivers them over TCP, either at once or through one
 * background sender thread. ReportEvent scrubs the text and stamps the machine text. It then
 * either queues the record, which is the path the allocator's sink takes, or checks the target and
 * sends directly. SenderLoop drains the queue and reads the target afresh for each record. The
 * Sender's mutex guards the queue, the flags and the machine text, and its two condition variables
 * wake the loop and tell waiters when it is idle. Queued reports are accepted only between
 * StartEventReportSender and StopEventReportSender.
 */
#include "config/diag_report.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/diagevents.h"
#include "base/log.h"
#include "base/text.h"
#include "config/langtext.h"
#include "config/registry.h"

namespace solvane {

namespace {

// Record layout.
constexpr std::size_t kMagicOffset = 0x000;
constexpr std::size_t kLengthOffset = 0x004;
constexpr std::size_t kVersionOffset = 0x008;
constexpr std::size_t kCodeOffset = 0x00A;
constexpr std::size_t kMachineOffset = 0x00E;  // 65 bytes
constexpr std::size_t kTextOffset = 0x04F;     // 1025 bytes
// These asserts pin the layout. 0x00E + 65 = 0x04F, and 0x04F + 1025 = 1104, so each field plus
// its terminator ends exactly where the next field or the record begins.
static_assert(kTextOffset + kEventTextChars + 1 == kEventRecordBytes);
static_assert(kMachineOffset + kEventMachineIdChars + 1 == kTextOffset);

// Once this many records wait, further queued reports are dropped and ReportEvent returns false.
constexpr std::size_t kMaxQueuedRecords = 256;

// Writes at most maxChars characters and turns bytes outside 0x20..0x7E into "?". The record
// starts zeroed, so the byte after the field stays zero as its terminator.
void PutAscii(EventRecord& record, std::size_t offset, std::string_view text, std::size_t maxChars) {
  const std::size_t n = std::min(text.size(), maxChars);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    record[offset + i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
}

std::u16string_view Trim16(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

// Consent requires the value to be exactly "1". Host and port are read only after consent, so
// without it both stay empty and Usable is false.
EventReportTarget TargetFromSettings() {
  EventReportTarget target;
  const auto joined = ReadAppRegValue(kRegJoinImproveSoft);
  target.joined = joined.has_value() && *joined == u"1";
  if (!target.joined) return target;
  if (const auto host = ReadAppRegValue(kRegReportServer)) target.host = ToUtf8(Trim16(*host));
  if (const auto port = ReadAppRegValue(kRegReportPort)) target.port = ToUtf8(Trim16(*port));
  return target;
}

// Null means targets come from the settings.
std::atomic<EventReportTargetSource> targetSource{nullptr};

EventReportTarget CurrentTarget() {
  const EventReportTargetSource source = targetSource.load();
  return source != nullptr ? source() : TargetFromSettings();
}

// Accepts 1 to 5 decimal digits with a value from 1 to 65535, so "0", "65536" and "+80" are
// refused. Five digits at most keep the value below 100000, with no overflow.
bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Logged only once per process, however many sends fail.
void LogServerAddressError() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string text = GetLangTextUtf8("ServerIpErr");
    LogLine(text.empty() ? "ServerIpErr" : text);
  });
}

// Without a language text, the key name and the code are logged instead.
void LogConnectFailed(int error) {
  const std::u16string text = FormatLangText("ConectFailedCode", error);
  LogLine(text.empty() ? "ConectFailedCode " + std::to_string(error) : ToUtf8(text));
}

// A connected socket or -1 (errorOut set).
int ConnectWithTimeout(const addrinfo* address, int timeoutMs, int& errorOut) {
  // Made non-blocking so that poll can bound the connect by the time-out.
  const int fd =
      ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
  if (fd < 0) {
    errorOut = errno;
    return -1;
  }
  if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      errorOut = errno;
      ::close(fd);
      return -1;
    }
    // Waits for the socket to become writable. An interrupted poll restarts with the full
    // time-out.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready <= 0) {
      errorOut = ready == 0 ? ETIMEDOUT : errno;
      ::close(fd);
      return -1;
    }
    // SO_ERROR holds the outcome of the asynchronous connect, and a non-zero value is the reason
    // it failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      errorOut = soError != 0 ? soError : errno;
      ::close(fd);
      return -1;
    }
  }
  // Blocking from here on, each transfer bounded by the time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Converts milliseconds to a timeval: 7000 ms gives {7, 0} and 1500 ms gives {1, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// running means queued reports are accepted, and stop tells the loop to exit. inFlight marks a
// record that has been popped but not yet sent, so WaitEventQueueEmpty does not report idle
// between the pop and the send.
struct Sender {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<EventRecord> queue;
  bool running = false;
  bool stop = false;
  bool inFlight = false;
  std::thread thread;
  std::string machineId;
};

// Never destroyed: a sender still running at exit must not meet a destroyed
// mutex or a joinable thread's destructor.
Sender& TheSender() {
  static Sender* sender = new Sender;
  return *sender;
}

// Holds the lock only while touching the queue. The target read and the network send run unlocked,
// so ReportEvent never waits on the network. stop is tested before the queue, so records left at
// stop are not sent.
void SenderLoop() {
  Sender& s = TheSender();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || !s.queue.empty(); });
    if (s.stop) break;
    // Copied before pop_front, which destroys the queued element.
    const EventRecord record = s.queue.front();
    s.queue.pop_front();
    s.inFlight = true;
    lock.unlock();
    const EventReportTarget target = CurrentTarget();
    if (target.Usable()) SendEventRecord(target, record, nullptr);
    lock.lock();
    s.inFlight = false;
    s.idle.notify_all();
  }
  s.inFlight = false;
  s.idle.notify_all();
}

// The base sink's entry point, which always uses the queue.
void QueueFromBase(u32 code, std::string_view text) { ReportEvent(true, code, text); }

std::string DefaultMachineId() {
  struct utsname name {};
  // Falls back to "Linux" alone if uname fails.
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace

// Splits on space, tab, CR and LF and keeps each separator as it is. For example, "open /tmp/a
// failed" becomes "open <path> failed".
std::string ScrubEventText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r') {
      out.push_back(text[pos++]);
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') {
      ++end;
    }
    const std::string_view word = text.substr(pos, end - pos);
    if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) {
      out += "<path>";
    } else {
      out += word;
    }
    pos = end;
  }
  return out;
}

// Every byte not written here stays zero.
EventRecord BuildEventRecord(u32 code, std::string_view machineId, std::string_view text) {
  EventRecord record{};
  std::memcpy(record.data() + kMagicOffset, "DST ", 4);
  PutU32(record, kLengthOffset, static_cast<u32>(kEventRecordBytes));
  PutU16(record, kVersionOffset, static_cast<u16>(kEventRecordVersion));
  PutU32(record, kCodeOffset, code);
  PutAscii(record, kMachineOffset, machineId, kEventMachineIdChars);
  PutAscii(record, kTextOffset, text, kEventTextChars);
  return record;
}

EventReportTarget ReadEventReportTarget() { return TargetFromSettings(); }

void SetEventReportTargetSourceForTesting(EventReportTargetSource source) { targetSource.store(source); }

void SetEventMachineId(std::string_view machineId) {
  Sender& s = TheSender();
  std::lock_guard lock(s.mutex);
  s.machineId = machineId;
}

std::string EventMachineId() {
  Sender& s = TheSender();
  std::lock_guard lock(s.mutex);
  if (s.machineId.empty()) s.machineId = DefaultMachineId();
  return s.machineId;
}

// Host and port are checked before any lookup. AI_NUMERICSERV applies because ValidPort allows
// only digits.
bool SendEventRecord(const EventReportTarget& target, const EventRecord& record, std::string* reply, int timeoutMs) {
  if (target.host.empty() || !ValidPort(target.port)) {
    LogServerAddressError();
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    LogServerAddressError();
    return false;
  }
  int fd = -1;
  int error = 0;
  // Tries each resolved address in turn until one connects. error keeps the last failure's code.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) fd = ConnectWithTimeout(a, timeoutMs, error);
  ::freeaddrinfo(found);
  if (fd < 0) {
    LogConnectFailed(error);
    return false;
  }
  bool ok = true;
  std::size_t sent = 0;
  while (sent < record.size()) {
    // MSG_NOSIGNAL makes a peer that has closed the connection produce an error instead of
    // SIGPIPE.
    const ssize_t n = ::send(fd, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (ok && reply != nullptr) {
    reply->clear();
    char buffer[kEventReplyMaxBytes];
    // Reads until 100 bytes arrive or the peer closes, fails or times out. The reply may be
    // partial, and the result reflects only the send.
    while (reply->size() < kEventReplyMaxBytes) {
      const ssize_t n = ::recv(fd, buffer, kEventReplyMaxBytes - reply->size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// The text is scrubbed before it goes into the record. On the queued path, consent and the server
// are not checked here.
bool ReportEvent(bool queued, u32 code, std::string_view text) {
  const EventRecord record = BuildEventRecord(code, EventMachineId(), ScrubEventText(text));
  if (queued) {
    // Consent and server are checked by the sender when it sends, so this
    // path stays cheap for the allocator's error reports.
    Sender& s = TheSender();
    std::lock_guard lock(s.mutex);
    // Dropped when the sender is not running or the queue is full.
    if (!s.running || s.queue.size() >= kMaxQueuedRecords) return false;
    s.queue.push_back(record);
    s.wake.notify_one();
    return true;
  }
  const EventReportTarget target = CurrentTarget();
  if (!target.Usable()) return false;
  return SendEventRecord(target, record, nullptr);
}

// The thread starts under the lock, so a concurrent start sees running. The sink is set
// afterwards, so base events arrive only once queueing works.
void StartEventReportSender() {
  Sender& s = TheSender();
  {
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    s.running = true;
    s.stop = false;
    s.thread = std::thread(SenderLoop);
  }
  SetDiagEventSink(QueueFromBase);
}

void StopEventReportSender() {
  // The sink is removed first so no new base events come in. The thread is moved out under the
  // lock and joined outside it, because the loop needs the lock to see stop.
  SetDiagEventSink(nullptr);
  Sender& s = TheSender();
  std::thread thread;
  {
    std::lock_guard lock(s.mutex);
    if (!s.running) return;
    s.stop = true;
    s.running = false;
    s.queue.clear();
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool WaitEventQueueEmpty(int timeoutMs) {
  Sender& s = TheSender();
  std::unique_lock lock(s.mutex);
  // idle is notified after each record and when the loop exits. On time-out the predicate's
  // current value is returned.
  return s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.queue.empty() && !s.inFlight; });
}

}  // namespace solvane
