// Block-device events (kernel uevent messages, the watcher's bursts) and the
// devices built on others (device-mapper, LUKS, LVM, md) in a made-up sysfs
// tree.
#include "platform/hotplug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/devices.h"

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each field is followed by a NUL, the last one too, so the fields come out NUL-separated and
// NUL-terminated.
std::string Message(std::initializer_list<std::string> fields) {
  std::string m;
  for (const std::string& f : fields) {
    m += f;
    m.push_back('\0');
  }
  return m;
}

TEST(Uevent, MessagesAndWhatCounts) {
  struct Case {
    std::string text;
    bool parsed;
    bool counts;
    std::string devName;
  };
  // Expected outcomes: DEVNAME loses any /dev/ prefix, net and bind events parse but do not count,
  // a first field without '@' does not parse, and neither do empty or all-NUL input.
  const Case cases[] = {
      {Message({"change@/devices/virtual/block/loop0", "ACTION=change", "DEVPATH=/devices/virtual/block/loop0",
                "SUBSYSTEM=block", "MAJOR=7", "MINOR=0", "DEVNAME=loop0", "DEVTYPE=disk"}),
       true, true, "loop0"},
      {Message({"add@/devices/pci0000:00/usb1/block/sdb/sdb1", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=/dev/sdb1",
                "DEVTYPE=partition"}),
       true, true, "sdb1"},
      {Message({"remove@/devices/x/block/sdc", "ACTION=remove", "SUBSYSTEM=block", "DEVNAME=sdc"}), true, true, "sdc"},
      {Message({"add@/devices/x/net/eth1", "ACTION=add", "SUBSYSTEM=net"}), true, false, ""},
      {Message({"bind@/devices/x/usb1", "ACTION=bind", "SUBSYSTEM=block"}), true, false, ""},
      {Message({"libudev", "garbage"}), false, false, ""},
      {std::string("\0\0\0", 3), false, false, ""},
      {std::string(), false, false, ""},
      // A header alone still names the action; without a subsystem it is no
      // block device.
      {"add@/devices/x/block/sdd", true, false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Uevent> e = ParseUevent(c.text);
    EXPECT_EQ(e.has_value(), c.parsed) << c.text;
    if (!e) continue;
    EXPECT_EQ(IsBlockDeviceChange(*e), c.counts) << c.text;
    EXPECT_EQ(e->devName, c.devName);
  }
}

TEST(Uevent, WatcherCallsOncePerBurstOfBlockEvents) {
  // The raw pointer is kept before the source is moved into the watcher, so the test can still
  // feed it afterwards.
  auto source = std::make_unique<PipeUeventSource>();
  PipeUeventSource* feed = source.get();
  std::vector<std::unique_ptr<UeventSource>> sources;
  sources.push_back(std::move(source));
  std::atomic<int> calls{0};
  BlockDeviceWatcher watcher(
      std::move(sources), [&] { ++calls; }, 100);
  // One source was handed over, and one is open.
  EXPECT_EQ(watcher.OpenSources(), 1);
  // A burst: one call.
  ASSERT_TRUE(feed->Send("add", "sdx"));
  ASSERT_TRUE(feed->Send("add", "sdx1", "partition"));
  ASSERT_TRUE(feed->Send("change", "sdx"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // The extra pause gives any second call time to show, so the count of 1 shows the three events
  // became one call.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);
  // Other actions are no change of the list.
  ASSERT_TRUE(feed->Send("bind", "sdx"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(feed->Send("remove", "sdx"));
  while (calls.load() == 1 && std::chrono::steady_clock::now() < until + 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Uevent, KernelSourceOpens) {
  // Netlink uevents need no daemon; a sandbox without netlink gets -1.
  auto source = OpenKernelUevents();
  // A negative Fd means the socket could not be opened, and the test is skipped rather than
  // failed.
  if (source->Fd() < 0) GTEST_SKIP() << "no netlink uevent socket here";
  SUCCEED();
}

class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is named with the process id and removed first, so leftovers from an earlier run do
    // not leak in.
    root = fs::temp_directory_path() / ("solvane-sys-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sys" / "block");
    paths.sysRoot = (root / "sys").string();
    // devRoot is set, so each devPath is expected as "/dev/" followed by the name.
    paths.devRoot = "/dev";
  }
  void TearDown() override { fs::remove_all(root); }
  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // Writes size and a dev of "253:" plus sectors mod 100. For example, 2000000 gives "253:0".
  fs::path Block(const std::string& name, u64 sectors) {
    const fs::path dir = root / "sys" / "block" / name;
    Write(dir / "size", std::to_string(sectors));
    Write(dir / "dev", "253:" + std::to_string(sectors % 100));
    return dir;
  }
  // A symlink under slaves/ marks the device named below as what dir is built on.
  void Slave(const fs::path& dir, const std::string& below) {
    fs::create_directories(dir / "slaves");
    fs::create_symlink(root / "sys" / "block" / below, dir / "slaves" / below);
  }
  fs::path root;
  SysPaths paths;
};

TEST_F(SysTree, StackedDevicesNameWhatTheyAreBuiltOn) {
  Block("sda", 2000000);
  Block("sdb", 2000000);
  const fs::path crypt = Block("dm-0", 1000000);
  Write(crypt / "dm" / "name", "cryptdata");
  // A dm uuid starting "CRYPT-LUKS2" is expected to give the layer "crypt", with the dm name as
  // layerName.
  Write(crypt / "dm" / "uuid", "CRYPT-LUKS2-0123456789abcdef-cryptdata");
  Slave(crypt, "sda");
  const fs::path lvm = Block("dm-1", 500000);
  Write(lvm / "dm" / "name", "vg0-root");
  // A uuid starting "LVM-" is expected to give the layer "lvm".
  Write(lvm / "dm" / "uuid", "LVM-abcdefABCDEF0123456789");
  Slave(lvm, "dm-0");
  const fs::path plain = Block("dm-2", 400000);
  Write(plain / "dm" / "name", "mpatha");
  // A uuid of neither kind gives the plain "dm" layer.
  Write(plain / "dm" / "uuid", "mpath-3600");
  const fs::path md = Block("md0", 1900000);
  // For md the layerName is the RAID level.
  Write(md / "md" / "level", "raid1");
  Slave(md, "sdb");
  Slave(md, "sda");
  // The RAM disks are created so that their exclusion can be checked: 8 devices go in and 6 are
  // listed.
  Block("ram0", 1000);
  Block("zram0", 1000);

  const std::vector<DiskDesc> disks = ListDisks(paths);
  std::map<std::string, DiskDesc> byName;
  for (const DiskDesc& d : disks) byName[d.name] = d;
  ASSERT_EQ(byName.size(), 6u);  // no RAM disks
  struct Want {
    const char* name;
    const char* layer;
    const char* layerName;
    std::vector<std::string> builtOn;
  };
  // md0 expects sda before sdb even though sdb's link is made first.
  const Want wants[] = {
      {"sda", "", "", {}},          {"dm-0", "crypt", "cryptdata", {"sda"}}, {"dm-1", "lvm", "vg0-root", {"dm-0"}},
      {"dm-2", "dm", "mpatha", {}}, {"md0", "md", "raid1", {"sda", "sdb"}},
  };
  for (const Want& w : wants) {
    // The count is checked first so that operator[] does not insert a default entry for a missing
    // name.
    ASSERT_EQ(byName.count(w.name), 1u) << w.name;
    const DiskDesc& d = byName[w.name];
    EXPECT_EQ(d.layer, w.layer) << w.name;
    EXPECT_EQ(d.layerName, w.layerName) << w.name;
    EXPECT_EQ(d.builtOn, w.builtOn) << w.name;
    EXPECT_EQ(d.devPath, std::string("/dev/") + w.name);
  }
}

}  // namespace
}  // namespace solvane::platform
