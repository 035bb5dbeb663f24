// Imaging over the fault-injecting source: zeros exactly at the sectors that
// cannot be read, everything else copied, and a GNU ddrescue mapfile that
// marks exactly those sectors.
#include "parsediskfile/diskclone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/fixture_paths.h"
#include "parsediskfile/diskscan.h"
#include "platform/source.h"
#include "storage/rescuemap.h"

namespace solvane {
namespace {

// Sectors per chunk. With sectors = 3 * C + 100 the disk spans four chunks, the last holding only
// 100 sectors, which is where blocksTotal == 4 comes from.
constexpr u64 C = kChunkSectors;

// Turns down a device-lost prompt, ignores messages and answers no to every question, so a scan
// never waits on a user.
class NullFrontEnd : public ScanFrontEnd {
 public:
  void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) override { prompt->Answer(false); }
  void ShowMessage(const std::u16string&) override {}
  bool AskYesNo(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

// Every sector holds its LBA and a pattern, so a zero sector is a bad one.
std::vector<u8> PatternDisk(u64 sectors) {
  // Each byte is (lba * 7 + i + 1) cut to eight bits. The first eight bytes are then overwritten
  // with lba + 1, which is never zero, so a sector read back as all zeros can only be a failed
  // one.
  std::vector<u8> bytes(sectors * kSectorBytes);
  for (u64 lba = 0; lba < sectors; ++lba) {
    for (std::size_t i = 0; i < kSectorBytes; ++i) bytes[lba * kSectorBytes + i] = static_cast<u8>(lba * 7 + i + 1);
    PutU64(std::span<u8>(bytes), lba * kSectorBytes, lba + 1);
  }
  return bytes;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects the command's standard output. status is what pclose returns, or -1 when popen fails,
// so comparing it with 0 means the command exited with 0.
std::string RunShell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

class DiskCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the closing flag before each test; the directory name carries the process id so
    // concurrent runs do not share files.
    SetProgramClosing(false);
    dir = std::filesystem::temp_directory_path() / ("solvane-clone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // Passing nullptr unregisters the memory source so the next test registers its own.
    platform::RegisterTestSource(path, nullptr);
    std::filesystem::remove_all(dir);
  }

  // Images part of a pattern disk of `sectors` sectors whose bad sectors
  // are the (lba, count) runs.
  CloneOutcome Image(u64 sectors, const std::vector<std::pair<u64, u64>>& bad, u64 start, u64 count) {
    disk = std::make_shared<std::vector<u8>>(PatternDisk(sectors));
    platform::FaultPlan plan;
    // FaultPlan byte ranges include their last byte, hence the -1: a run (lba, n) fails bytes lba
    // * kSectorBytes up to (lba + n) * kSectorBytes - 1.
    for (const auto& [lba, n] : bad) plan.badBytes.emplace_back(lba * kSectorBytes, (lba + n) * kSectorBytes - 1);
    // The factory captures the shared pointer and the plan, so every open of path builds a faulty
    // source over this pattern disk with these bad ranges.
    auto d = disk;
    platform::RegisterTestSource(path, [d, plan] {
      return platform::OpenResult{std::make_unique<platform::FaultySource>(platform::MakeMemorySource(*d), plan), 0};
    });
    PartInfo part;
    part.DevicePath = path;
    part.DisplayName = u"Failing disk";
    part.StartLba = start;
    part.SectorCount = count;
    part.DevSectors = sectors;
    // A range starting at sector 0 is imaged as a whole disk, any other start as a partition.
    part.DevKind = start == 0 ? DeviceKind::kDisk : DeviceKind::kPartition;
    SetCurrDevice(part, true);

    imagePath = (dir / "disk.img").string();
    mapPath = (dir / "disk.map").string();
    auto job = std::make_shared<DiskCloneJob>(imagePath, mapPath);
    int error = 0;
    EXPECT_TRUE(job->Create(error)) << error;
    ScanSetup setup;
    setup.mode = ScanMode::kImaging;
    setup.param.Options = DefaultScanOptions(ScanMode::kImaging);
    setup.assemblyDelay = std::chrono::milliseconds(0);
    // The scan runs the clone job's hand thread as its imaging worker.
    setup.plugins.imagingWorker = [job](DiskScan& scan) { job->DiskCloneHandThread(scan); };
    ScanStateCell state{kScanRunning};
    DiskScan scan(state, std::move(setup), &frontEnd, mailbox);
    scan.Start();
    // Polled as the window polls it: the last snapshot shows the end.
    ScanInfo info;
    int snapshots = 0;
    // Drains every waiting snapshot, each of which must report the imaging phase, and keeps only
    // the last one.
    const auto take = [&] {
      while (mailbox.Take(info)) {
        EXPECT_EQ(info.Phase(), kPhaseImaging);
        lastSnapshot = ReadCloneSnapshot(info);
        ++snapshots;
      }
    };
    while (!scan.Done()) {
      take();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    scan.Join();
    // One more drain after Join picks up a snapshot posted after the final poll, so lastSnapshot
    // shows the finished state.
    take();
    EXPECT_GE(snapshots, 1);
    EXPECT_EQ(state.load(), kScanFinished);
    return job->Outcome();
  }

  const std::string path = "mem:clone-test";
  std::filesystem::path dir;
  std::shared_ptr<std::vector<u8>> disk;
  NullFrontEnd frontEnd;
  ScanInfoMailbox mailbox;
  std::string imagePath;
  std::string mapPath;
  CloneProgress lastSnapshot;
};

TEST_F(DiskCloneTest, ZerosExactlyAtFailingSectorsAndAMapMarkingThem) {
  const u64 sectors = 3 * C + 100;
  // One sector in the first block, a run across a block edge, a sector in
  // the middle of the third block, and the very last sector.
  const std::vector<std::pair<u64, u64>> bad = {{100, 1}, {2 * C - 3, 7}, {2 * C + 5000, 1}, {sectors - 1, 1}};
  const CloneOutcome out = Image(sectors, bad, 0, sectors);

  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.writeFailed);
  // The runs add up to 1 + 7 + 1 + 1 = 10 sectors.
  EXPECT_EQ(out.progress.badSectors, 10u);
  EXPECT_EQ(out.progress.sectorsDone, sectors);
  EXPECT_EQ(out.progress.blocksTotal, 4u);
  // The 7-sector run covers 2C - 3 through 2C + 3, so it touches both the second and the third
  // chunk. Together with sector 100 and the last sector, every one of the four chunks sees a
  // failure.
  EXPECT_EQ(out.progress.blocksFailed, 4u);  // each block holds one bad area
  // The run across the chunk edge comes back as one run, in the same (lba, count) form as the
  // plan.
  EXPECT_EQ(out.badRuns, bad);
  EXPECT_EQ(lastSnapshot.badSectors, 10u);
  EXPECT_EQ(lastSnapshot.sectorsDone, sectors);

  const std::string image = ReadAll(imagePath);
  ASSERT_EQ(image.size(), sectors * kSectorBytes);
  std::set<u64> badSet;
  for (const auto& [lba, n] : bad) {
    for (u64 i = 0; i < n; ++i) badSet.insert(lba + i);
  }
  u64 mismatches = 0;
  for (u64 lba = 0; lba < sectors; ++lba) {
    const char* got = image.data() + lba * kSectorBytes;
    // A bad sector must be all zeros in the image, and every other sector must match the source
    // byte for byte.
    if (badSet.count(lba) != 0) {
      mismatches += std::any_of(got, got + kSectorBytes, [](char c) { return c != 0; }) ? 1 : 0;
    } else {
      mismatches += std::memcmp(got, disk->data() + lba * kSectorBytes, kSectorBytes) != 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);

  std::vector<RescueArea> areas;
  std::string error;
  ASSERT_TRUE(LoadRescueMapFile(mapPath, areas, error)) << error;
  std::vector<std::pair<u64, u64>> mapBad;
  for (const RescueArea& a : areas) {
    // The whole disk was tried, so only finished ('+') and bad ('-') areas may appear. The '-'
    // areas, turned back into sector runs, must equal the plan, and the last area must end at the
    // disk's end.
    EXPECT_TRUE(a.status == '+' || a.status == '-');
    if (a.status == '-') mapBad.emplace_back(a.pos / kSectorBytes, a.size / kSectorBytes);
  }
  EXPECT_EQ(mapBad, bad);
  EXPECT_EQ(areas.back().pos + areas.back().size, sectors * kSectorBytes);

  // Without ddrescuelog the checks above still count; only the cross-check against the external
  // tool is skipped.
  if (!fixtures::HaveTool("ddrescuelog"))
    GTEST_SKIP() << "ddrescuelog not installed (scripts/setup installs gddrescue)";
  int status = 0;
  // ddrescuelog must accept the mapfile; if it does not, the map's text is printed with the
  // failure.
  RunShell("ddrescuelog -t '" + mapPath + "' >/dev/null 2>&1", status);
  EXPECT_EQ(status, 0) << ReadAll(mapPath);
  // The bad-sector areas as ddrescuelog lists them, one block number a line.
  const std::string listed = RunShell("ddrescuelog -b512 -l- '" + mapPath + "'", status);
  EXPECT_EQ(status, 0);
  std::string expected;
  // std::set iterates in ascending order, matching the sorted one-per-line listing expected from
  // ddrescuelog.
  for (const u64 lba : badSet) expected += std::to_string(lba) + "\n";
  EXPECT_EQ(listed, expected);
}

TEST_F(DiskCloneTest, APartitionLandsAtItsOwnPositionWithTheRestUntried) {
  const u64 sectors = 2 * C;
  // A 10000-sector partition at sector 2048. The image is sized to its end, 12048 sectors, so the
  // partition sits at its own offset. The 2048 sectors in front stay zero and are marked untried
  // ('?').
  const CloneOutcome out = Image(sectors, {}, 2048, 10000);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.progress.badSectors, 0u);
  const std::string image = ReadAll(imagePath);
  ASSERT_EQ(image.size(), (2048 + 10000) * kSectorBytes);
  EXPECT_TRUE(std::all_of(image.begin(), image.begin() + 2048 * kSectorBytes, [](char c) { return c == 0; }));
  EXPECT_EQ(std::memcmp(image.data() + 2048 * kSectorBytes, disk->data() + 2048 * kSectorBytes, 10000 * kSectorBytes),
            0);
  std::vector<RescueArea> areas;
  std::string error;
  ASSERT_TRUE(LoadRescueMapFile(mapPath, areas, error)) << error;
  const std::vector<RescueArea> expected = {{0, 2048 * kSectorBytes, '?'},
                                            {2048 * kSectorBytes, 10000 * kSectorBytes, '+'}};
  EXPECT_EQ(areas, expected);
}

TEST(RescueMapAreas, StoppedCopiesLeaveUntriedAreas) {
  // Handled runs out of order (the reader's priority chunks first) and bad
  // runs at the edges of handled ones.
  const std::vector<RescueArea> areas =
      DiskCloneJob::MapAreas(0, 4 * C, {{0, C}, {2 * C, C}}, {{0, 2}, {3 * C - 1, 1}});
  const u64 S = kSectorBytes;
  const std::vector<RescueArea> expected = {{0, 2 * S, '-'},           {2 * S, (C - 2) * S, '+'},
                                            {C * S, C * S, '?'},       {2 * C * S, (C - 1) * S, '+'},
                                            {(3 * C - 1) * S, S, '-'}, {3 * C * S, C * S, '?'}};
  EXPECT_EQ(areas, expected);
}

TEST(RescueMapText, RoundTripsAndRefusesWhatIsNotAMapfile) {
  const std::vector<RescueArea> areas = {{0, 4096, '+'}, {4096, 512, '-'}, {4608, 1024, '?'}};
  std::vector<RescueArea> parsed;
  std::string error;
  ASSERT_TRUE(ParseRescueMap(FormatRescueMap(areas, {"Command line: test"}), parsed, error)) << error;
  EXPECT_EQ(parsed, areas);
  // The '-' area (4096, 512) and the '?' area (4608, 1024) together give one inclusive byte range,
  // 4096 to 4608 + 1024 - 1 = 5631.
  EXPECT_EQ(UnrescuedByteRanges(parsed), (std::vector<std::pair<u64, u64>>{{4096, 5631}}));

  // ddrescue's own form, with a pass number and decimal numbers.
  ASSERT_TRUE(ParseRescueMap("# Mapfile\n0x00000000  ?  1\n0  512  +\n512  0x200  /\n", parsed, error)) << error;
  EXPECT_EQ(parsed.size(), 2u);

  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"", "no status line"},
      {"0x0 +\n0x0 0x200\n", "area without status"},
      {"0x0 +\n0x0 0x200 X\n", "unknown status"},
      {"0x0 +\n0x0 0x0 +\n", "empty area"},
      {"0x0 +\n0x0 0x200 +\n0x400 0x200 -\n", "gap between areas"},
      {"0x0 +\n0x0 0x200 +\n0x100 0x200 -\n", "overlap"},
      {"0x0 +\n0xFFFFFFFFFFFFFF00 0x200 +\n", "overflow"},
      {"0x0 +\n0xZZ 0x200 +\n", "not a number"},
      {"zero plus\n", "status line not a number"},
  };
  // Each malformed text must be refused. In the overflow case, 0xFFFFFFFFFFFFFF00 + 0x200 wraps
  // past 2^64.
  for (const auto& c : bad) EXPECT_FALSE(ParseRescueMap(c.text, parsed, error)) << c.why;
}

}  // namespace
}  // namespace solvane
