// Block devices coming, going and changing (a USB stick plugged in, a card
// changed, a loop device attached): the kernel's own uevents (netlink), and
// udevd's when it runs. A watcher thread reads every source it is given and
// calls back once per burst of block-device events, after a short delay.
// Tests hand in a source they write messages to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::platform {

// One uevent of the block subsystem, as far as the watcher needs it.
struct Uevent {
  std::string action;     // "add", "remove", "change", ...
  std::string subsystem;  // "block"
  std::string devType;    // "disk", "partition"
  std::string devName;    // "sdb1", "loop3"
  std::string devPath;    // "/devices/.../block/sdb/sdb1"
};

// Parses one kernel uevent message ("add@/devices/...\0ACTION=add\0..."),
// or one udevd message's properties when given in the same KEY=value form.
// Nothing when the text names no action.
std::optional<Uevent> ParseUevent(std::string_view message);

// The events the device list cares about: add, remove and change of block
// devices.
bool IsBlockDeviceChange(const Uevent& event);

// A readable descriptor that yields uevents.
class UeventSource {
 public:
  virtual ~UeventSource() = default;
  // Polled for input; -1 when the source could not be opened.
  virtual int Fd() const = 0;
  // Reads one message after poll said the descriptor is readable.
  virtual std::optional<Uevent> Receive() = 0;
};

// The kernel's uevents (NETLINK_KOBJECT_UEVENT, group 1): no daemon needed.
std::unique_ptr<UeventSource> OpenKernelUevents();
// udevd's processed events of block devices; Fd() is -1 without udevd.
std::unique_ptr<UeventSource> OpenUdevEvents();

// A source fed by hand: messages written to WriteFd() in the kernel's form
// come out of Receive(). For tests and tools.
class PipeUeventSource final : public UeventSource {
 public:
  PipeUeventSource();
  ~PipeUeventSource() override;
  PipeUeventSource(const PipeUeventSource&) = delete;
  PipeUeventSource& operator=(const PipeUeventSource&) = delete;
  int Fd() const override { return fds_[0]; }
  std::optional<Uevent> Receive() override;
  // Sends "<action>@<devpath>\0ACTION=...\0SUBSYSTEM=block\0DEVNAME=...\0DEVTYPE=...".
  bool Send(const std::string& action, const std::string& devName, const std::string& devType = "disk");

 private:
  int fds_[2] = {-1, -1};  // a datagram socket pair: one message per read
};

// Runs a thread over the sources; after a block-device event it waits
// delayMs for the burst to end (each new event restarts the wait, up to
// twice the delay in all), then calls onChange on that thread.
class BlockDeviceWatcher {
 public:
  BlockDeviceWatcher(std::vector<std::unique_ptr<UeventSource>> sources, std::function<void()> onChange,
                     int delayMs = 500);
  ~BlockDeviceWatcher();
  BlockDeviceWatcher(const BlockDeviceWatcher&) = delete;
  BlockDeviceWatcher& operator=(const BlockDeviceWatcher&) = delete;
  // How many of the sources could be opened.
  int OpenSources() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The watcher over the kernel's and udevd's events.
std::unique_ptr<BlockDeviceWatcher> WatchBlockDevices(std::function<void()> onChange, int delayMs = 500);

}  // namespace solvane::platform
