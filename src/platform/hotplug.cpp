/*
 * Watches for block devices being added, removed or changed, and calls back once per burst of
 * events. Two UeventSource kinds feed it: the kernel's netlink uevent broadcast and a libudev
 * monitor filtered to block devices, with PipeUeventSource letting tests inject messages in the
 * kernel's format. BlockDeviceWatcher polls the descriptor of each open source on its own thread,
 * turns each message into a Uevent, and merges a run of changes into one onChange call. A source
 * that failed to open reports Fd -1 and is skipped.
 */
#include "platform/hotplug.h"

#include <libudev.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace solvane::platform {

namespace {

constexpr std::size_t kMaxMessage = 8192;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

class KernelUeventSource final : public UeventSource {
 public:
  KernelUeventSource() {
    // Nonblocking, so Receive after poll never stalls; on any failure fd_ stays -1.
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd_ < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's broadcast group
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KernelUeventSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  KernelUeventSource(const KernelUeventSource&) = delete;
  KernelUeventSource& operator=(const KernelUeventSource&) = delete;
  int Fd() const override { return fd_; }
  std::optional<Uevent> Receive() override {
    // A message longer than the buffer is cut to its length.
    std::array<char, kMaxMessage> buffer{};
    sockaddr_nl from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return std::nullopt;
    // Only the kernel (port 0) is believed; other processes may send too.
    if (from.nl_pid != 0) return std::nullopt;
    return ParseUevent(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }

 private:
  int fd_ = -1;
};

class UdevUeventSource final : public UeventSource {
 public:
  UdevUeventSource() {
    udev_ = udev_new();
    if (!udev_) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_) return;
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
    // When any step fails fd_ stays -1; the destructor releases whatever was created.
    if (udev_monitor_enable_receiving(monitor_) < 0) return;
    fd_ = udev_monitor_get_fd(monitor_);
  }
  ~UdevUeventSource() override {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
  }
  UdevUeventSource(const UdevUeventSource&) = delete;
  UdevUeventSource& operator=(const UdevUeventSource&) = delete;
  int Fd() const override { return fd_; }
  std::optional<Uevent> Receive() override {
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) return std::nullopt;
    Uevent e;
    // libudev's null strings become empty strings.
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    e.action = text(udev_device_get_action(dev));
    e.subsystem = text(udev_device_get_subsystem(dev));
    e.devType = text(udev_device_get_devtype(dev));
    e.devName = text(udev_device_get_sysname(dev));
    e.devPath = text(udev_device_get_devpath(dev));
    udev_device_unref(dev);
    // An event with no action is dropped, as ParseUevent does.
    if (e.action.empty()) return std::nullopt;
    return e;
  }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int fd_ = -1;
};

}  // namespace

// Fields are NUL-separated; "add@/devices/x/sdb\0SUBSYSTEM=block\0DEVNAME=/dev/sdb\0" gives action
// add, devPath /devices/x/sdb, subsystem block and devName sdb. Later ACTION or DEVPATH fields
// replace the header's values.
std::optional<Uevent> ParseUevent(std::string_view message) {
  Uevent e;
  std::size_t at = 0;
  bool first = true;
  while (at < message.size()) {
    std::size_t end = message.find('\0', at);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view field = message.substr(at, end - at);
    // For the last field end is message.size(), so at passes the end and the loop stops.
    at = end + 1;
    if (first) {
      first = false;
      // The kernel's header "action@devpath"; udevd's begins "libudev".
      const std::size_t sign = field.find('@');
      // Taken as a header only with '@' and no '=', so a first field "KEY=a@b" is still read as a
      // key.
      if (sign != std::string_view::npos && field.find('=') == std::string_view::npos) {
        e.action = std::string(field.substr(0, sign));
        e.devPath = std::string(field.substr(sign + 1));
        continue;
      }
    }
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    if (key == "ACTION")
      e.action = std::string(value);
    else if (key == "SUBSYSTEM")
      e.subsystem = std::string(value);
    else if (key == "DEVTYPE")
      e.devType = std::string(value);
    else if (key == "DEVNAME")
      e.devName = std::string(value);
    else if (key == "DEVPATH")
      e.devPath = std::string(value);
  }
  if (e.action.empty()) return std::nullopt;
  // DEVNAME may be a full path; "/dev/sdb" becomes "sdb".
  if (StartsWith(e.devName, "/dev/")) e.devName.erase(0, 5);
  return e;
}

bool IsBlockDeviceChange(const Uevent& event) {
  // Other actions, such as "bind" or "move", do not count as changes.
  return event.subsystem == "block" && (event.action == "add" || event.action == "remove" || event.action == "change");
}

std::unique_ptr<UeventSource> OpenKernelUevents() { return std::make_unique<KernelUeventSource>(); }
std::unique_ptr<UeventSource> OpenUdevEvents() { return std::make_unique<UdevUeventSource>(); }

PipeUeventSource::PipeUeventSource() {
  // fds_[0] is read by Receive and fds_[1] written by Send; on failure both are -1.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
}

PipeUeventSource::~PipeUeventSource() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<Uevent> PipeUeventSource::Receive() {
  std::array<char, kMaxMessage> buffer{};
  // MSG_DONTWAIT makes an empty queue give nullopt instead of blocking.
  const ssize_t n = ::recv(fds_[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return ParseUevent(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

bool PipeUeventSource::Send(const std::string& action, const std::string& devName, const std::string& devType) {
  // Send("add", "sdb", "disk") writes "add@/devices/virtual/block/sdb" and then five KEY=value
  // fields, each ending in NUL, and succeeds only when the whole datagram is sent.
  const std::string devPath = "/devices/virtual/block/" + devName;
  std::string message = action + "@" + devPath;
  message.push_back('\0');
  for (const std::string& field : {"ACTION=" + action, "DEVPATH=" + devPath, std::string("SUBSYSTEM=block"),
                                   "DEVNAME=" + devName, "DEVTYPE=" + devType}) {
    message += field;
    message.push_back('\0');
  }
  return ::send(fds_[1], message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

struct BlockDeviceWatcher::Impl {
  std::vector<std::unique_ptr<UeventSource>> sources;
  std::function<void()> onChange;
  int delayMs = 500;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<pollfd> fds;
    // bySlot[i] is the source whose descriptor is fds[i]; unopened sources get no slot.
    std::vector<UeventSource*> bySlot;
    for (const auto& s : sources) {
      if (s->Fd() < 0) continue;
      fds.push_back({s->Fd(), POLLIN, 0});
      bySlot.push_back(s.get());
    }
    bool pending = false;
    Clock::time_point due{};
    Clock::time_point latest{};
    while (!stop.load()) {
      for (pollfd& p : fds) p.revents = 0;
      // The 100 ms timeout lets the loop see stop and a due callback while no events arrive.
      const int ready = ::poll(fds.data(), fds.size(), 100);
      // EINTR polls again; any other error ends the thread, and onChange is never called after
      // that.
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const std::optional<Uevent> e = bySlot[i]->Receive();
        if (!e || !IsBlockDeviceChange(*e)) continue;
        const auto now = Clock::now();
        // The first event of a burst fixes latest at twice the delay; each later event moves due
        // to now plus delay, but not past latest. With delayMs 500 and events at 0, 400 and 800
        // ms, due becomes 500, 900 and then 1000, so onChange runs near 1000 ms.
        if (!pending) latest = now + std::chrono::milliseconds(2 * delayMs);
        pending = true;
        due = std::min(now + std::chrono::milliseconds(delayMs), latest);
      }
      if (pending && Clock::now() >= due) {
        pending = false;
        // onChange runs on the watcher thread, not on the thread that built the watcher.
        onChange();
      }
    }
  }
};

BlockDeviceWatcher::BlockDeviceWatcher(std::vector<std::unique_ptr<UeventSource>> sources,
                                       std::function<void()> onChange, int delayMs)
    : impl_(std::make_unique<Impl>()) {
  impl_->sources = std::move(sources);
  impl_->onChange = std::move(onChange);
  impl_->delayMs = delayMs;
  // The thread holds a raw Impl pointer; the destructor joins it before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

BlockDeviceWatcher::~BlockDeviceWatcher() {
  impl_->stop = true;
  // The thread sees stop within one poll timeout, or once a running onChange returns.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BlockDeviceWatcher::OpenSources() const {
  int open = 0;
  for (const auto& s : impl_->sources) open += s->Fd() >= 0 ? 1 : 0;
  return open;
}

std::unique_ptr<BlockDeviceWatcher> WatchBlockDevices(std::function<void()> onChange, int delayMs) {
  std::vector<std::unique_ptr<UeventSource>> sources;
  sources.push_back(OpenKernelUevents());
  // One device change may arrive from both sources; the events fall in the same window and give
  // one callback.
  sources.push_back(OpenUdevEvents());
  return std::make_unique<BlockDeviceWatcher>(std::move(sources), std::move(onChange), delayMs);
}

}  // namespace solvane::platform
