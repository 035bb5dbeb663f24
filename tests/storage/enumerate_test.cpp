/*
 * Tests device enumeration against a made-up machine. The fixture builds a sysfs tree, device
 * nodes as sparse image files and a mountinfo file under a temporary folder, and points SysPaths
 * at them. Each test runs GetAllPartInfoThread first. GetDiskList, GetPartList, FilterDevices and
 * ListVolumesInRange take no paths, so they read the results that run leaves behind. Separate
 * tests check the filter chosen for each scan mode, the stored scan mode codes, and the size
 * limits of LoadImageFile.
 */
#include "storage/enumerate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/scaninfo.h"
#include "storage/devhandle.h"
#include "storage/disk_builder.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, so a nested attribute such as sda/sda1/partition takes one call.
void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << '\n';
}

// Writes sectors into a sparse image file at their LBAs.
void WriteSectors(const fs::path& image, u64 sectorCount, const std::map<u64, testing::Sector>& sectors) {
  { std::ofstream create(image, std::ios::binary); }
  // Gives the file its full length (4,000,000 sectors make 2,048,000,000 bytes) without writing
  // it, so every sector not in the map reads as zeros.
  fs::resize_file(image, sectorCount * 512);
  // Opened with in as well as out so the stream does not truncate the file that resize_file just
  // sized.
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [lba, s] : sectors) {
    out.seekp(static_cast<std::streamoff>(lba * 512));
    out.write(reinterpret_cast<const char*>(s.data()), 512);
  }
}

// A made-up machine: sda, a non-USB disk of 4,000,000 sectors with a mounted
// FAT32 partition, a hidden NTFS partition and free space; sdb, a USB stick
// formatted without a partition table and mounted; a loop device without
// backing and a RAM disk, which are skipped.
class EnumerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and remove_all clears what an aborted
    // run left behind.
    root = fs::temp_directory_path() / ("solvane-enum-" + std::to_string(::getpid()));
    fs::remove_all(root);
    paths.sysRoot = (root / "sys").string();
    paths.devRoot = (root / "dev").string();
    paths.mountInfo = (root / "mountinfo").string();
    fs::create_directories(root / "dev");

    // Sizes and starts are in 512-byte sectors; each partition is a subfolder holding a partition
    // file, its start, its size and its major:minor.
    const fs::path sda = root / "sys/block/sda";
    WriteText(sda / "size", "4000000");
    WriteText(sda / "dev", "8:0");
    WriteText(sda / "queue/rotational", "1");
    WriteText(sda / "device/vendor", "ATA     ");
    WriteText(sda / "device/model", "Spinning Disk   ");
    WriteText(sda / "sda1/partition", "1");
    WriteText(sda / "sda1/start", "2048");
    WriteText(sda / "sda1/size", "1000000");
    WriteText(sda / "sda1/dev", "8:1");
    WriteText(sda / "sda2/partition", "2");
    WriteText(sda / "sda2/start", "1200000");
    WriteText(sda / "sda2/size", "500000");
    WriteText(sda / "sda2/dev", "8:2");
    std::map<u64, testing::Sector> diskSectors;
    // The MBR entries repeat the sysfs starts and sizes, so the table on disk and the kernel's
    // view agree.
    testing::PutEntry(diskSectors[0], 0, 0x0C, 2048, 1'000'000);
    testing::PutEntry(diskSectors[0], 1, 0x07, 1'200'000, 500'000);
    diskSectors[2048] = testing::FatBoot(true, 1'000'000, "PHOTOS     ");
    diskSectors[1'200'000] = testing::NtfsBoot(500'000);
    WriteSectors(root / "dev/sda", 4'000'000, diskSectors);
    // The partition node begins at the partition, so the FAT32 boot sector written at disk LBA
    // 2048 sits at its LBA 0.
    std::map<u64, testing::Sector> partSectors{{0, diskSectors[2048]}};
    WriteSectors(root / "dev/sda1", 1'000'000, partSectors);

    // The USB stick: sysfs links its block folder under a usb controller.
    const fs::path usbDev = root / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/host6/block/sdb";
    WriteText(usbDev / "size", "500000");
    WriteText(usbDev / "dev", "8:16");
    WriteText(usbDev / "queue/rotational", "0");
    WriteText(usbDev / "device/vendor", "USB     ");
    WriteText(usbDev / "device/model", "Flash Drive     ");
    WriteText(usbDev / "removable", "1");
    fs::create_directory_symlink(usbDev, root / "sys/block/sdb");
    WriteSectors(root / "dev/sdb", 500'000, {{0, testing::ExfatBoot(500'000)}});

    WriteText(root / "sys/block/loop0/size", "0");
    WriteText(root / "sys/block/ram0/size", "8192");

    // The major:minor field ties each mount to a device (8:1 is sda1, 8:16 is sdb); \040 is the
    // escaped space that must come back as "/media/my stick"; the proc line matches no device.
    WriteText(root / "mountinfo",
              "22 1 8:1 / /media/PHOTOS rw,relatime shared:1 - vfat /dev/sda1 rw\n"
              "23 1 8:16 / /media/my\\040stick rw - exfat /dev/sdb rw\n"
              "24 1 0:5 / /proc rw - proc proc rw");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  platform::SysPaths paths;
};

TEST_F(EnumerateTest, ListsDisksVolumesHiddenPartitionsAndGaps) {
  std::atomic<u32> state{0};
  GetAllPartInfoThread(state, paths);
  // 3 is the state after a run that found disks; compare NoDiskEndsWithState2.
  ASSERT_EQ(state, 3u);
  const PartInfoList disks = GetDiskList();
  // Only sda and sdb count: loop0 and ram0 are left out.
  ASSERT_EQ(disks.size(), 2u);
  // Vendor and model are trimmed of padding and joined by a space: "ATA     " and "Spinning Disk
  // " give "ATA Spinning Disk".
  EXPECT_EQ(disks[0].ModelName, u"ATA Spinning Disk");
  EXPECT_EQ(disks[0].DevSectors, 4'000'000u);
  // SeekPenalty follows queue/rotational, which is 1 for sda.
  EXPECT_EQ(disks[0].SeekPenalty, 1u);
  EXPECT_EQ(disks[0].IsUsb, 0u);
  EXPECT_EQ(disks[1].ModelName, u"USB Flash Drive");
  EXPECT_EQ(disks[1].IsUsb, 1u);

  const PartInfoList parts = GetPartList();
  ASSERT_GE(parts.size(), 2u);
  // Mounted volumes first, in disk order.
  EXPECT_EQ(parts[0].DevKind, DeviceKind::kVolume);
  EXPECT_EQ(parts[0].VolumePath, "/media/PHOTOS");
  EXPECT_EQ(parts[0].DiskStartLba, 2048u);
  EXPECT_EQ(parts[0].FsKind, FileSystemKind::kFat32);
  EXPECT_EQ(parts[0].VolumeLabel, u"PHOTOS");
  // The display name joins the label, the mount path and the file system name.
  EXPECT_EQ(parts[0].DisplayName, u"PHOTOS (/media/PHOTOS: FAT32)");
  EXPECT_EQ(parts[1].VolumePath, "/media/my stick");
  EXPECT_EQ(parts[1].FsKind, FileSystemKind::kExfat);
  EXPECT_EQ(parts[1].IsUsb, 1u);

  // sda: the walk finds the hidden NTFS partition in the gap after sda1 and
  // keeps the free space on either side of it.
  std::vector<std::tuple<DeviceKind, u64, u64, FileSystemKind>> rest;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    rest.emplace_back(parts[i].DevKind, parts[i].StartLba, parts[i].SectorCount, parts[i].FsKind);
  }
  // sda1 ends at 2,048 + 1,000,000 = 1,002,048, leaving 197,952 sectors before the NTFS partition.
  // That partition ends at 1,700,000, leaving 2,300,000 to the end of the disk. The 2,048 sectors
  // before sda1 are under the 102,400-sector minimum the walk tests use, so no record appears for
  // them.
  const std::vector<std::tuple<DeviceKind, u64, u64, FileSystemKind>> want{
      {DeviceKind::kRegion, 1'002'048, 197'952, FileSystemKind::kNone},
      {DeviceKind::kPartition, 1'200'000, 500'000, FileSystemKind::kNtfs},
      {DeviceKind::kRegion, 1'700'000, 2'300'000, FileSystemKind::kNone},
  };
  EXPECT_EQ(rest, want);
  EXPECT_TRUE(DevInfoReady());

  ScanInfo info;
  // The run leaves a record in the global scan info that Take hands over, with phase 5.
  ASSERT_TRUE(GlobalScanInfo().Take(info));
  EXPECT_EQ(info.Phase(), 5u);
}

// A card formatted without a partition table and not mounted is listed once,
// as the volume it holds; a disk with a partition under 50 MiB that holds a
// file system lists that partition.
TEST_F(EnumerateTest, UnmountedVolumeWithoutTableOnceAndSmallPartitionsWithAFileSystem) {
  // sdc has no vendor file, no removable flag, no partition table and no mount line.
  const fs::path card = root / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-2/host7/block/sdc";
  WriteText(card / "size", "30000");
  WriteText(card / "dev", "8:32");
  WriteText(card / "device/model", "Card Reader     ");
  fs::create_directory_symlink(card, root / "sys/block/sdc");
  testing::Sector fat12 = testing::FatBoot(false, 30000, "CAMERA     ");
  PutU16(fat12, 24, 32);  // the geometry a camera writes
  PutU16(fat12, 26, 2);
  WriteSectors(root / "dev/sdc", 30000, {{0, fat12}});

  WriteText(root / "sys/block/sdd/size", "300000");
  WriteText(root / "sys/block/sdd/dev", "8:48");
  std::map<u64, testing::Sector> sdd;
  // 40,960 sectors are 20 MiB, under the 50 MiB the test name refers to.
  testing::PutEntry(sdd[0], 0, 0x06, 2048, 40960);
  sdd[2048] = testing::FatBoot(false, 40960, "SMALL      ");
  WriteSectors(root / "dev/sdd", 300000, sdd);

  std::atomic<u32> state{0};
  GetAllPartInfoThread(state, paths);
  ASSERT_EQ(state, 3u);
  const PartInfoList disks = GetDiskList();
  ASSERT_EQ(disks.size(), 4u);
  std::vector<std::tuple<std::string, DeviceKind, u64, u64, FileSystemKind>> got;
  for (const PartInfo& p : GetPartList()) {
    // Disk numbers follow disk order: sda is 0 and sdb is 1, so sdc and sdd are 2 and 3.
    if (p.DiskNumber < 2) continue;  // sda and sdb, as above
    got.emplace_back(p.DevicePath.substr(p.DevicePath.rfind('/') + 1), p.DevKind, p.StartLba, p.SectorCount, p.FsKind);
  }
  // Both boot sectors carry the FAT16 type string, yet sdc is expected as FAT12. The card has
  // about 30,000 / 8 = 3,750 clusters, under the 4,085 at which the FAT standard starts FAT16,
  // while sdd's 40,960 / 8 = 5,120 clusters stay FAT16. sdd's free space runs from 2,048 + 40,960
  // = 43,008 for 300,000 − 43,008 = 256,992 sectors. The whole of sdd is also expected as one
  // region record.
  const std::vector<std::tuple<std::string, DeviceKind, u64, u64, FileSystemKind>> want{
      {"sdc", DeviceKind::kPartition, 0, 30000, FileSystemKind::kFat12},
      {"sdd", DeviceKind::kPartition, 2048, 40960, FileSystemKind::kFat16},
      {"sdd", DeviceKind::kRegion, 43008, 256992, FileSystemKind::kNone},
      {"sdd", DeviceKind::kRegion, 0, 300000, FileSystemKind::kNone},
  };
  EXPECT_EQ(got, want);
}

TEST_F(EnumerateTest, FiltersByVolumePathAndUsb) {
  std::atomic<u32> state{0};
  GetAllPartInfoThread(state, paths);
  // Counts the records FilterDevices marks as shown for a given filter type.
  auto shown = [](int type) {
    PartInfoList list;
    FilterDevices(type, list);
    std::size_t n = 0;
    for (const PartInfo& p : list) n += p.Shown;
    return n;
  };
  EXPECT_EQ(shown(1), 2u);  // the two mounted volumes
  EXPECT_EQ(shown(2), 5u);  // three records of sda without a mount, and both disks
  EXPECT_EQ(shown(3), 2u);  // the stick's volume and the stick
  EXPECT_EQ(shown(0), 5u);  // every record of the part list
  PartInfoList crash;
  // With the third argument true, exactly one record stays shown.
  FilterDevices(0, crash, true);
  EXPECT_EQ(std::count_if(crash.begin(), crash.end(), [](const PartInfo& p) { return p.Shown != 0; }), 1);
}

TEST_F(EnumerateTest, VolumesInARangeOfTheScannedDisk) {
  std::atomic<u32> state{0};
  GetAllPartInfoThread(state, paths);
  // ListVolumesInRange works on the current device, so SetCurrDevice must come first. Here the
  // current device is sda.
  SetCurrDevice(GetDiskList()[0]);
  PartInfoList in;
  ListVolumesInRange(0, 0, 4'000'000, in);
  // Only PHOTOS is expected: sda's NTFS partition has no mount, so it has no volume path.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].VolumePath, "/media/PHOTOS");
  in.clear();
  ListVolumesInRange(0, 3000, 100, in);
  EXPECT_TRUE(in.empty());
}

TEST_F(EnumerateTest, NoDiskEndsWithState2) {
  // Pointing sysRoot at a folder that does not exist leaves no block devices, and the run ends in
  // state 2 instead of 3.
  platform::SysPaths empty = paths;
  empty.sysRoot = (root / "nothing").string();
  std::atomic<u32> state{0};
  GetAllPartInfoThread(state, empty);
  EXPECT_EQ(state, 2u);
}

TEST(FilterType, ByRecoveryMode) {
  // Modes for removable media and imaging give filter 3, lost partitions give 2, and deep scan and
  // an unassigned code give 0.
  EXPECT_EQ(FilterTypeForMode(ScanMode::kUsbCard, false), 3);
  EXPECT_EQ(FilterTypeForMode(ScanMode::kCameraVideo, false), 3);
  EXPECT_EQ(FilterTypeForMode(ScanMode::kImaging, false), 3);
  EXPECT_EQ(FilterTypeForMode(ScanMode::kLostPartitions, false), 2);
  EXPECT_EQ(FilterTypeForMode(static_cast<ScanMode>(7), false), 0);
  EXPECT_EQ(FilterTypeForMode(ScanMode::kDeepScan, false), 0);
  EXPECT_EQ(FilterTypeForMode(ScanMode::kDeletedFiles, false), 1);
  // The second argument moves deleted-file recovery from filter 1 to filter 3.
  EXPECT_EQ(FilterTypeForMode(ScanMode::kDeletedFiles, true), 3);
}

// Saved scans and settings keep a mode by its code: the codes never change,
// and a code no mode has is refused.
TEST(ScanModeCode, StoredCodesStayAndUnknownOnesAreRefused) {
  // Code 7 is left out of the table, and the refused codes below test it.
  const struct {
    ScanMode mode;
    u32 code;
  } modes[] = {
      {ScanMode::kDeepScan, 1},       {ScanMode::kDeletedFiles, 2}, {ScanMode::kFormatted, 3},
      {ScanMode::kUsbCard, 4},        {ScanMode::kRecycleBin, 5},   {ScanMode::kLostPartitions, 6},
      {ScanMode::kRecycleListing, 8}, {ScanMode::kCameraVideo, 9},  {ScanMode::kBootDisk, 10},
      {ScanMode::kImaging, 11},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.code);
    EXPECT_EQ(ScanModeCode(m.mode), m.code);
    EXPECT_EQ(ScanModeFromCode(m.code), m.mode);
  }
  // Zero, the gap at 7, one past the last code, and the largest u32 are all refused.
  for (u32 unknown : {0u, 7u, 12u, 0xFFFFFFFFu}) EXPECT_EQ(ScanModeFromCode(unknown), std::nullopt) << unknown;
}

TEST(LoadImage, SizeLimitsAndUsbFlag) {
  const fs::path dir = fs::temp_directory_path() / ("solvane-img-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    u64 bytes;
    bool automatic;
    bool ok;
    const char* message;
    u32 usb;
  } cases[] = {
      {7ull << 20, false, false, "ImgTooSmall", 0},
      {8ull << 20, false, true, "", 1},
      {100ull << 20, true, false, "ImgTooSmall", 0},
      {16ull << 30, false, true, "", 1},
      {200ull << 30, false, true, "", 0},
  };
  for (const Case& c : cases) {
    const fs::path image = dir / "disk.img";
    { std::ofstream create(image); }
    fs::resize_file(image, c.bytes);  // sparse
    PartInfo p;
    std::string message;
    EXPECT_EQ(LoadImageFile(image.string(), p, message, c.automatic), c.ok) << c.bytes;
    EXPECT_EQ(message, c.message) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(p.DevKind, DeviceKind::kImage);
      // An image record takes disk number 99 and only the file name as its display name.
      EXPECT_EQ(p.DiskNumber, 99u);
      EXPECT_EQ(p.DisplayName, u"disk.img");
      // For example, 8 MiB is 8,388,608 / 512 = 16,384 sectors.
      EXPECT_EQ(p.SectorCount, c.bytes / 512);
      EXPECT_EQ(p.IsUsb, c.usb) << c.bytes;
    }
  }
  PartInfo p;
  std::string message;
  // A missing file fails at open, so the message is OpenFileFailed and not a size message.
  EXPECT_FALSE(LoadImageFile((dir / "missing.img").string(), p, message));
  EXPECT_EQ(message, "OpenFileFailed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace solvane
