// The device panel on its own under Xvfb: its geometry and texts, the action
// tiles per language and mode, the keyboard and screen-reader names, and the
// device page over a made-up sysfs tree whose devices come and go through an
// injected event source. With SOLVANE_SCREENSHOT_DIR set, the page is saved
// there in English and Chinese.
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "ckctrl/devicelistctrl.h"
#include "config/softcfg.h"
#include "dialogs/devseldlg.h"
#include "platform/hotplug.h"
#include "storage/enumerate.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls done() every 20 ms through QTest::qWait, so queued signals, timers and repaints keep
// running between checks. It returns false only once the limit has passed with done() still false.
// done() is checked before the clock, so a condition that already holds returns true even with a
// zero limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

// Builds a shown volume record keyed by its mount point. The device path comes from the length of
// the mount point: "/mnt/v3" has 7 characters, so it gets "/dev/sdq7", and all seven "/mnt/vN"
// records share that path. The display name widens each byte on its own, so only ASCII mount
// points come out as written.
PartInfo Volume(const std::string& mountPoint, u64 sectors, u64 freeSectors) {
  PartInfo p;
  p.DevKind = DeviceKind::kVolume;
  p.VolumePath = mountPoint;
  p.DevicePath = "/dev/sdq" + std::to_string(mountPoint.size());
  p.SectorCount = sectors;
  p.FreeSectors = freeSectors;
  p.DisplayName = u"DATA (" + std::u16string(mountPoint.begin(), mountPoint.end()) + u": NTFS)";
  p.Shown = 1;
  return p;
}

// Each test gets its own temporary folder holding a program folder and a config folder.
// XDG_CONFIG_HOME points at that config folder, and the configuration starts in English.
class DevicePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent runs of this binary apart. remove_all
    // clears anything left by an earlier run that had the same id.
    dir = fs::temp_directory_path() / ("solvane-panel-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "program");
    fs::create_directories(dir / "config");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    LoadConfig("EN");
  }
  // Undoes SetUp in reverse: the loaded configuration and the program folder are cleared before
  // the folder they pointed into is deleted.
  void TearDown() override {
    ResetConfigForTesting();
    SetProgramFolder({});
    fs::remove_all(dir);
  }
  // Copies Recovery.dat unchanged and Base.dat line by line, with any line starting with
  // "language=" rewritten to the given language. It then points the program folder at the copy and
  // reinitialises the configuration. Tests call it again to switch languages, which is why the
  // copy overwrites the file SetUp already placed.
  void LoadConfig(const std::string& language) {
    fs::copy_file(fs::path(SOLVANE_PROGRAM_DIR) / "Recovery.dat", dir / "program" / "Recovery.dat",
                  fs::copy_options::overwrite_existing);
    std::ifstream in(fs::path(SOLVANE_PROGRAM_DIR) / "Base.dat");
    std::ofstream out(dir / "program" / "Base.dat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("language=", 0) == 0) line = "language=" + language;
      out << line << "\n";
    }
    // Closing flushes Base.dat to disk before InitSoftCfg reads it.
    out.close();
    SetProgramFolder((dir / "program").string());
    ResetConfigForTesting();
    std::string error;
    // A failed ASSERT here returns only from this helper; callers that must stop wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(InitSoftCfg(error)) << error;
    language_ = language;
  }
  // Does nothing unless SOLVANE_SCREENSHOT_DIR is set and non-empty. It waits 100 ms so the widget
  // can paint, then saves "<page>-zh.png" for CN and "<page>-en.png" for any other language.
  void Shot(QWidget* w, const std::string& page) {
    const char* to = std::getenv("SOLVANE_SCREENSHOT_DIR");
    if (to == nullptr || *to == '\0') return;
    QTest::qWait(100);
    w->grab().save(
        QString::fromStdString(std::string(to) + "/" + page + "-" + (language_ == "CN" ? "zh" : "en") + ".png"));
  }
  fs::path dir;
  std::string language_;
};

TEST_F(DevicePanel, SizesAsTheTilesShowThem) {
  // In these cases 2048 sectors make one MB (100 MB is 204800 sectors). The unit changes at
  // 0x200000 for GB and at 1<<31 for TB. Counts just below a boundary stay in the smaller unit, so
  // they show 1023.00(MB) and 1024.00(GB).
  const std::pair<u64, const char*> cases[] = {
      {1000, "0.00(MB)"},        {2048 * 100 + 5, "100.00(MB)"},
      {0x1FFFFF, "1023.00(MB)"}, {0x200000, "1.00(GB)"},
      {0x300000, "1.50(GB)"},    {(1ULL << 31) - 2048, "1024.00(GB)"},  // 1023.999 in single precision
      {1ULL << 31, "1.00(TB)"},  {3ULL << 31, "3.00(TB)"},
  };
  for (const auto& [sectors, text] : cases) EXPECT_EQ(SectorsText(sectors), text) << sectors;
}

TEST_F(DevicePanel, GroupGeometryAndTheHeaderToggle) {
  CDevWnd panel;
  panel.resize(1000, 700);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  PartInfoList list;
  for (int i = 0; i < 7; ++i) list.push_back(Volume("/mnt/v" + std::to_string(i), 4000000, 1000000));
  panel.BuildDevicePanel(list, 1);
  CCtrlGroup* volumes = panel.Root().Groups().front();
  EXPECT_EQ(volumes->Kind(), CCtrlGroup::kVolumes);
  // Seven tiles in three columns fill three rows. The height is 30 for the header plus 3 × 60 for
  // the rows, which gives 210.
  EXPECT_EQ(volumes->Columns(), 3);
  EXPECT_EQ(volumes->GetSize().height(), 210);
  // Tile 4 of the grid: second row, second column.
  const QRect fourth = volumes->Tiles()[4]->Rect();
  // Index 4 in a three-wide grid sits in row 1, column 1 (4 = 1·3 + 1). It is therefore one tile
  // width (253) right of and one row height (60) below the first tile's origin.
  EXPECT_EQ(fourth, QRect(3 + 18 + 253, 3 + 30 + 60, 253, 60));
  // Each record once, its key the mount point.
  EXPECT_EQ(volumes->Tiles().size(), 7u);
  EXPECT_EQ(volumes->Tiles()[2]->key, "/mnt/v2");
  // A click on the header closes it; the sections below move up.
  const int below = panel.Root().Groups()[1]->Rect().top();
  QTest::mouseClick(&panel, Qt::LeftButton, {}, volumes->Header()->Rect().center());
  EXPECT_EQ(volumes->GetSize().height(), 30);
  // The next section moves up by the 180 px of tile rows: 210 open minus 30 closed.
  EXPECT_EQ(panel.Root().Groups()[1]->Rect().top(), below - 180);
  // A click on a tile of another section selects its record.
  panel.BuildDevicePanel(list, 1);  // the closed section stays closed
  volumes = panel.Root().Groups().front();
  EXPECT_EQ(volumes->GetSize().height(), 30);
  // The header is clicked again to reopen the section, so that the tile of /mnt/v5 is laid out and
  // can be clicked.
  QTest::mouseClick(&panel, Qt::LeftButton, {}, volumes->Header()->Rect().center());
  QTest::mouseClick(&panel, Qt::LeftButton, {}, panel.TileRect("/mnt/v5").center());
  ASSERT_TRUE(panel.Selected().has_value());
  EXPECT_EQ(panel.Selected()->VolumePath, "/mnt/v5");
  // A double click selects and asks to start.
  QSignalSpy start(&panel, &CDevWnd::startRequested);
  QTest::mouseDClick(&panel, Qt::LeftButton, {}, panel.TileRect("/mnt/v6").center());
  // The signal is awaited while events are served rather than counted straight after the double
  // click.
  ASSERT_TRUE(WaitFor([&] { return start.count() == 1; }, 2s));
  EXPECT_EQ(panel.Selected()->VolumePath, "/mnt/v6");
}

TEST_F(DevicePanel, ActionTilesByLanguageAndMode) {
  using K = CCtrlTile::ActionKind;
  struct Case {
    const char* language;
    int mode;
    std::vector<int> kinds;
  };
  // In English the same five action tiles appear for modes 6 and 11. In Chinese the set depends on
  // the mode, and modes 10 and 11 have none.
  const Case cases[] = {
      {"EN", 6, {K::kDesktop, K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage}},
      {"EN", 11, {K::kDesktop, K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage}},
      {"CN", 6, {K::kSavedScan, K::kImage}},
      {"CN", 9, {K::kSavedScan, K::kImage}},
      {"CN", 11, {}},
      {"CN", 10, {}},
      {"CN", 4, {K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage}},
      {"CN", 1, {K::kDesktop, K::kRecycleBin, K::kFolder, K::kSavedScan, K::kImage}},
  };
  for (const Case& c : cases) {
    LoadConfig(c.language);
    CDevWnd panel;
    panel.resize(800, 600);
    // The panel is built with no records; the actions section is still expected as the last group.
    panel.BuildDevicePanel({}, c.mode);
    const CCtrlGroup* actions = panel.Root().Groups().back();
    ASSERT_EQ(actions->Kind(), CCtrlGroup::kActions);
    std::vector<int> kinds;
    for (const CCtrlTile* t : actions->Tiles()) kinds.push_back(t->Kind());
    EXPECT_EQ(kinds, c.kinds) << c.language << " mode " << c.mode;
  }
}

TEST_F(DevicePanel, DiskTileNamesTheLastCharacterOfItsPath) {
  CDevWnd panel;
  panel.resize(800, 600);
  PartInfo disk;
  disk.DevKind = DeviceKind::kDisk;
  disk.DevicePath = "/dev/PhysicalDrive12";
  disk.DevSectors = disk.SectorCount = 0x300000;
  disk.DisplayName = u"Model X";
  disk.Shown = 1;
  panel.BuildDevicePanel({disk}, 6);
  const auto* tile = dynamic_cast<const CCtrlDiskInfo*>(panel.Root().Groups()[3]->Tiles().at(0));
  ASSERT_NE(tile, nullptr);
  // Only the last character of "/dev/PhysicalDrive12" counts, so the tile reads "Disk 2", not
  // "Disk 12". 0x300000 sectors is 1.50(GB), as in the size cases.
  EXPECT_EQ(tile->SecondLine(), QStringLiteral("Disk 2     1.50(GB)"));
}

TEST_F(DevicePanel, FolderRecordsComeFromTheVolumeThatHoldsThem) {
  const PartInfoList both = {Volume("/", 1000000, 0), Volume("/media/usb", 500000, 0)};
  const PartInfoList noRoot = {Volume("/media/a", 1000000, 0), Volume("/media/b", 500000, 0)};
  struct Case {
    std::string path;
    const PartInfoList* list;
    std::string trash;
    const char* volume;  // nullptr: refused
  };
  // "/media/usbx" goes to "/" and not to "/media/usb", so a mount point must match whole path
  // components. For kAllRecycleBins, the trash path picks its volume; with no trash path it falls
  // back to "/", or to the first volume when no root volume is listed.
  const Case cases[] = {
      {"/media/usb/photos", &both, "", "/media/usb"},
      {"/media/usbx", &both, "", "/"},
      {"/home/me/Desktop", &both, "", "/"},
      {"/m", &both, "", nullptr},
      {"/home/me", &noRoot, "", nullptr},
      {kAllRecycleBins, &both, "/media/usb/.Trash", "/media/usb"},
      {kAllRecycleBins, &both, "", "/"},
      {kAllRecycleBins, &noRoot, "", "/media/a"},
  };
  for (const Case& c : cases) {
    PartInfo out;
    // The trash folder is passed last and is used only by the kAllRecycleBins cases.
    const bool made = MakeFolderRecord(c.path, *c.list, out, c.trash);
    EXPECT_EQ(made, c.volume != nullptr) << c.path;
    if (made) {
      EXPECT_EQ(out.VolumePath, c.volume) << c.path;
    }
  }
}

TEST_F(DevicePanel, KeyboardReachesEveryTileAndScreenReadersGetNames) {
  CDevWnd panel;
  panel.resize(800, 600);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  PartInfoList list = {Volume("/", 4000000, 1000000), Volume("/media/card", 1000000, 900000)};
  PartInfo region;
  region.DevKind = DeviceKind::kRegion;
  region.DevicePath = "/dev/sdq";
  region.StartLba = 2048;
  region.SectorCount = 300000;
  region.DisplayName = u"/dev/sdq";
  region.Shown = 1;
  list.push_back(region);
  DevPanelActions actions;
  // Gives the desktop action tile a folder; the selected record's SourcePath is checked against it
  // later.
  actions.desktopFolder = [] { return QStringLiteral("/home/me/Desktop"); };
  panel.SetActions(actions);
  panel.BuildDevicePanel(list, 1);
  panel.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
  // Key clicks go to the focused widget, and focus arrives through events, so the test waits for
  // it.
  panel.setFocus();
  ASSERT_TRUE(WaitFor([&] { return panel.hasFocus(); }, 2s));

  const std::vector<CCtrlBase*> order = panel.Root().FocusOrder();
  std::vector<int> visited;
  // Home goes to the first element. Each Right moves one step, and the focused id is recorded
  // before the key, so the walk matches FocusOrder only if Right follows it exactly.
  QTest::keyClick(&panel, Qt::Key_Home);
  for (std::size_t i = 0; i < order.size(); ++i) {
    visited.push_back(panel.FocusElement()->Id());
    QTest::keyClick(&panel, Qt::Key_Right);
  }
  std::vector<int> all;
  for (const CCtrlBase* e : order) all.push_back(e->Id());
  EXPECT_EQ(visited, all);
  // Every tile is in the walk: 3 records, 5 actions, and 5 section headers
  // less the empty image section.
  EXPECT_EQ(order.size(), 3u + 5u + 4u);

  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&panel);
  ASSERT_NE(iface, nullptr);
  // The screen reader sees one child per element of the keyboard walk, and each child must have a
  // name.
  EXPECT_EQ(iface->childCount(), static_cast<int>(order.size()));
  for (int i = 0; i < iface->childCount(); ++i) {
    EXPECT_FALSE(iface->child(i)->text(QAccessible::Name).isEmpty()) << i;
  }
  // Child 4 is the region tile, after the volume header, two volumes and the region header. Its
  // start LBA of 2048 sectors is 1.00(MB), so its name carries that offset.
  const QString region0 = iface->child(4)->text(QAccessible::Name);
  EXPECT_TRUE(region0.contains(QStringLiteral("Free space at 1.00(MB)"))) << region0.toStdString();

  // Enter on a record starts it; moving onto a record selects it.
  QSignalSpy start(&panel, &CDevWnd::startRequested);
  // Home lands on the first header. Two Rights reach the second volume, which shows that moving
  // the focus onto a record selects it.
  QTest::keyClick(&panel, Qt::Key_Home);
  QTest::keyClick(&panel, Qt::Key_Right);
  QTest::keyClick(&panel, Qt::Key_Right);
  ASSERT_TRUE(panel.Selected().has_value());
  EXPECT_EQ(panel.Selected()->VolumePath, "/media/card");
  QTest::keyClick(&panel, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return start.count() == 1; }, 2s));

  // The desktop tile makes a record of the volume holding the desktop and
  // starts on Enter.
  QTest::keyClick(&panel, Qt::Key_End);
  // Steps left from the end until the focus is a button tile of desktop kind. The cast is tested
  // first, so Kind() is checked only on button tiles.
  while (dynamic_cast<CCtrlBtnInfo*>(panel.FocusElement()) == nullptr ||
         panel.FocusElement()->Kind() != CCtrlTile::kDesktop) {
    QTest::keyClick(&panel, Qt::Key_Left);
  }
  QTest::keyClick(&panel, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return start.count() == 2; }, 2s));
  ASSERT_TRUE(panel.Selected().has_value());
  EXPECT_EQ(panel.Selected()->DevKind, DeviceKind::kDesktop);
  // "/home/me/Desktop" lies under "/" only, so that volume holds the desktop record.
  EXPECT_EQ(panel.Selected()->VolumePath, "/");
  EXPECT_EQ(panel.Selected()->SourcePath, "/home/me/Desktop");

  // Space on a header closes its section: its tiles leave the walk.
  QTest::keyClick(&panel, Qt::Key_Home);
  // Home is on the volumes header; Space closes it and removes its two records from the walk.
  QTest::keyClick(&panel, Qt::Key_Space);
  EXPECT_EQ(panel.Root().FocusOrder().size(), order.size() - 2);
}

// A made-up sysfs tree whose disks are image files under a made-up /dev.
class DeviceTree : public DevicePanel {
 protected:
  // Builds empty sys/block and dev folders and an empty mountinfo file, so nothing counts as
  // mounted. It points the device scanner's paths at them.
  void SetUp() override {
    DevicePanel::SetUp();
    fs::create_directories(dir / "sys" / "block");
    fs::create_directories(dir / "dev");
    std::ofstream(dir / "mountinfo").close();
    paths.sysRoot = (dir / "sys").string();
    paths.devRoot = (dir / "dev").string();
    paths.mountInfo = (dir / "mountinfo").string();
  }
  // A disk of 64 MiB holding one FAT file system without a partition table.
  void AddDisk(const std::string& name, const std::string& label, int minor) {
    const fs::path image = dir / "dev" / name;
    std::ofstream(image).close();
    // 64 << 20 bytes is 64 MiB. mkfs.vfat must be runnable, or the assertion fails.
    fs::resize_file(image, 64 << 20);
    const std::string command = "mkfs.vfat -n " + label + " " + image.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path block = dir / "sys" / "block" / name;
    fs::create_directories(block);
    // The size in 512-byte sectors: 64 << 11 = 131072, which is 64 MiB / 512.
    std::ofstream(block / "size") << (64 << 11) << "\n";
    std::ofstream(block / "dev") << "8:" << minor << "\n";
  }
  void RemoveDisk(const std::string& name) {
    fs::remove_all(dir / "sys" / "block" / name);
    fs::remove(dir / "dev" / name);
  }
  // The tiles whose key names the device.
  static std::vector<CCtrlTile*> TilesOf(CDevSelDlg& page, const std::string& devPath) {
    std::vector<CCtrlTile*> tiles;
    for (CCtrlTile* t : page.List()->Root().VisibleTiles()) {
      if (t->key.rfind(devPath, 0) == 0) tiles.push_back(t);
    }
    return tiles;
  }
  platform::SysPaths paths;
};

TEST_F(DeviceTree, PanelFollowsDevicesAndKeepsTheSelection) {
  ASSERT_NO_FATAL_FAILURE(AddDisk("sdz", "PANELONE", 0));
  CDevSelDlg page;
  // A raw pointer is kept before ownership moves into the page, so the test can still send events
  // through it.
  auto source = std::make_unique<platform::PipeUeventSource>();
  platform::PipeUeventSource* feed = source.get();
  std::vector<std::unique_ptr<platform::UeventSource>> sources;
  sources.push_back(std::move(source));
  page.SetDeviceSource(paths, std::move(sources), 500);
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  page.PrepareForMode(ScanMode::kDeepScan);

  const std::string one = paths.devRoot + "/sdz";
  const std::string two = paths.devRoot + "/sdy";
  std::vector<CCtrlTile*> tiles = TilesOf(page, one);
  ASSERT_EQ(tiles.size(), 1u);  // the volume once; deep scan lists no whole disks
  const QString name = tiles[0]->AccessibleName();
  EXPECT_TRUE(name.contains(QStringLiteral("PANELONE"))) << name.toStdString();
  EXPECT_TRUE(name.contains(QStringLiteral("FAT16"))) << name.toStdString();
  EXPECT_TRUE(name.contains(QStringLiteral("64.00(MB)"))) << name.toStdString();

  // A second disk comes: shown within two seconds of its event.
  ASSERT_NO_FATAL_FAILURE(AddDisk("sdy", "PANELTWO", 16));
  // Refreshes are counted before the event, so the test shows that one add causes exactly one
  // refresh.
  int before = page.HotplugRefreshes();
  ASSERT_TRUE(feed->Send("add", "sdy"));
  EXPECT_TRUE(WaitFor([&] { return TilesOf(page, two).size() == 1; }, 2s));
  EXPECT_EQ(TilesOf(page, one).size(), 1u);
  EXPECT_EQ(page.HotplugRefreshes(), before + 1);
  // The new disk is selected, so the removal below can show that the selection survives a refresh.
  ASSERT_TRUE(page.List()->SelectKey(TilesOf(page, two)[0]->key));
  Shot(&page, "8-device-panel");

  // The first goes: the second stays selected.
  RemoveDisk("sdz");
  ASSERT_TRUE(feed->Send("remove", "sdz"));
  EXPECT_TRUE(WaitFor([&] { return TilesOf(page, one).empty(); }, 2s));
  ASSERT_TRUE(page.Selected().has_value());
  EXPECT_EQ(page.Selected()->DevicePath, two);
  // A double click on it asks to start.
  QSignalSpy start(&page, &CDevSelDlg::start);
  QTest::mouseDClick(page.List(), Qt::LeftButton, {}, page.List()->TileRect(TilesOf(page, two)[0]->key).center());
  EXPECT_TRUE(WaitFor([&] { return start.count() == 1; }, 2s));
}

TEST_F(DeviceTree, StackedDevicesListedWithWhatTheyAreOn) {
  for (const char* language : {"EN", "CN"}) {
    ASSERT_NO_FATAL_FAILURE(LoadConfig(language));
    ASSERT_NO_FATAL_FAILURE(AddDisk("sdz", "PANELONE", 0));
    ASSERT_NO_FATAL_FAILURE(AddDisk("dm-0", "SECRET", 32));
    ASSERT_NO_FATAL_FAILURE(AddDisk("md0", "MIRROR", 48));
    // dm-0 is given a mapper name, a LUKS uuid and a slaves link to sdz; md0 is given a RAID
    // level. The expected display names are built from these.
    const fs::path crypt = dir / "sys" / "block" / "dm-0";
    fs::create_directories(crypt / "dm");
    fs::create_directories(crypt / "slaves");
    std::ofstream(crypt / "dm" / "name") << "cryptdata\n";
    std::ofstream(crypt / "dm" / "uuid") << "CRYPT-LUKS2-00ff-cryptdata\n";
    fs::create_directory_symlink(dir / "sys" / "block" / "sdz", crypt / "slaves" / "sdz");
    const fs::path md = dir / "sys" / "block" / "md0";
    fs::create_directories(md / "md");
    std::ofstream(md / "md" / "level") << "raid1\n";
    CDevSelDlg page;
    // No event sources are passed; the page reads the tree as it stands.
    page.SetDeviceSource(paths, {}, 500);
    page.resize(900, 640);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.PrepareForMode(ScanMode::kLostPartitions);  // lost partitions: disks and what no volume mounts
    std::map<std::string, QString> disks;
    for (const PartInfo& d : GetDiskList()) disks[d.DevicePath] = QString::fromStdU16String(d.DisplayName);
    const bool english = std::string(language) == "EN";
    EXPECT_EQ(disks[paths.devRoot + "/dm-0"], english ? QStringLiteral("Encrypted volume (LUKS) cryptdata (on sdz)")
                                                      : QStringLiteral("加密卷 (LUKS) cryptdata (位于 sdz)"));
    EXPECT_EQ(disks[paths.devRoot + "/md0"],
              english ? QStringLiteral("RAID array md0 raid1") : QStringLiteral("RAID 阵列 md0 raid1"));
    // Each disk and each volume once.
    for (const char* name : {"sdz", "dm-0", "md0"}) {
      const std::string devPath = paths.devRoot + "/" + name;
      int disksShown = 0;
      int volumesShown = 0;
      for (CCtrlTile* t : page.List()->Root().VisibleTiles()) {
        if (t->key == devPath) ++disksShown;
        // A volume's key is its device path followed by ">0".
        if (t->key == devPath + ">0") ++volumesShown;
      }
      EXPECT_EQ(disksShown, 1) << name;
      EXPECT_EQ(volumesShown, 1) << name;
    }
    Shot(&page, "9-stacked-devices");
    // sys/block is rebuilt empty after each language, so the next pass's AddDisk calls and symlink
    // start from nothing.
    fs::remove_all(dir / "sys" / "block");
    fs::create_directories(dir / "sys" / "block");
  }
}

}  // namespace
}  // namespace solvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
