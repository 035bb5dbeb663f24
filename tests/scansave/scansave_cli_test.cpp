// Saved scans through the program: a deep scan stopped partway and saved,
// then continued in a new process, recovers exactly the files an
// uninterrupted scan recovers (also on a copy of the image, re-pointed),
// list and recover open a save's results, damaged saves and saves of
// another device are refused saying why, and the image is never written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

// Digest -> how many recovered files have it.
std::map<std::string, int> RecoveredDigests(const fs::path& to) {
  std::map<std::string, int> out;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (e.is_regular_file()) ++out[Sha256OfFile(e.path())];
  }
  return out;
}

// The file lines of a JSON listing, as they stand.
std::multiset<std::string> FileLines(const std::string& out) {
  std::multiset<std::string> lines;
  for (const std::string& line : SplitLines(out)) {
    if (line.find("\"path\"") != std::string::npos && line.find("\"summary\"") == std::string::npos) {
      lines.insert(line);
    }
  }
  return lines;
}

class ScanSaveCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves and their index go into a folder of the test's own.
    state_ = dir_.path() / "state";
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

  // A new, empty folder below the test's own.
  std::string Folder(const std::string& name) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p);
    return p.string();
  }

  CommandResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), SOLVANE_CLI_PATH);
    return RunCommand(args);
  }

  TempDir dir_;
  fs::path state_;
};

TEST_F(ScanSaveCli, AStoppedScanContinuedFindsWhatAWholeScanFinds) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  const std::string before = Sha256OfFile(image);

  // The yardstick: one uninterrupted scan.
  const fs::path whole = Folder("whole");
  auto r = Run({"scan", image, "--mode", "deep", "--no", "--to", whole.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::map<std::string, int> expected = RecoveredDigests(whole);
  ASSERT_GE(expected.size(), 60u);
  r = Run({"scan", image, "--mode", "deep", "--no", "--list", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::multiset<std::string> expectedList = FileLines(r.out);
  ASSERT_FALSE(expectedList.empty());

  // Stopped after a few of its blocks (files still waiting for their size
  // are carried over), after most of them, and saved; continued in a new
  // process (its mode from the save) and saved again when it ends.
  const std::string save = (dir_.path() / "deep.dat").string();
  const std::string finished = (dir_.path() / "finished.dat").string();
  for (const char* blocks : {"5", "12", "30"}) {
    SCOPED_TRACE(std::string("stopped after ") + blocks + " blocks");
    r = Run({"scan", image, "--mode", "deep", "--save", save, "--stop-after-blocks", blocks});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("scan stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("scan saved to " + save), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(save));

    const fs::path resumed = Folder(std::string("resumed") + blocks);
    r = Run({"scan", image, "--resume", save, "--save", finished, "--to", resumed.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("scan finished"), std::string::npos) << r.out;
    EXPECT_EQ(RecoveredDigests(resumed), expected);
    r = Run({"scan", image, "--resume", save, "--no", "--list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FileLines(r.out), expectedList);
  }

  // The finished save's results, opened by list and recover.
  r = Run({"list", finished, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FileLines(r.out), expectedList);
  const fs::path reopened = Folder("reopened");
  r = Run({"recover", finished, "--to", reopened.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(RecoveredDigests(reopened), expected);

  // A copy of the image under another name is another device to the save
  // (its model is its name) until the save is re-pointed to it.
  const fs::path copy = dir_.path() / "copy-of-disk.img";
  fs::copy_file(image, copy);
  r = Run({"scan", copy.string(), "--resume", save, "--no"});
  // (save: the last stopped scan)
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not a scan of this source"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--repoint"), std::string::npos) << r.err;
  const fs::path repointed = Folder("repointed");
  r = Run({"scan", copy.string(), "--resume", save, "--repoint", "--no", "--to", repointed.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(RecoveredDigests(repointed), expected);

  EXPECT_EQ(Sha256OfFile(image), before);
}

// A camera-video scan stopped partway and saved goes on in a new process
// from its saved pieces (the blocks its chain windows and waiting movie
// atoms still held are read again) and reassembles the same recordings an
// uninterrupted scan does; a save for one format is not continued as
// another.
TEST_F(ScanSaveCli, AStoppedVideoScanContinuedReassemblesTheSameRecordings) {
  struct Case {
    const char* image;
    const char* format;
    std::vector<const char*> stops;
  };
  // The card's recordings lie in its first block, the rest of it is a
  // hole: stopped after one block, that block is read again (its chain
  // window was open); after three, the recordings come from the save alone.
  const std::vector<Case> cases = {
      {"video_card", "mp4", {"1", "3"}},
      {"mts_card", "mts", {"2", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " as " + c.format);
    SOLVANE_FIXTURE_IMAGE(image, c.image);
    const auto before = fs::last_write_time(image);
    const fs::path whole = Folder(std::string("whole-") + c.format);
    auto r = Run({"scan", image, "--mode", "video", "--video-format", c.format, "--no", "--to", whole.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, int> expected = RecoveredDigests(whole);
    ASSERT_GE(expected.size(), 2u);
    const std::string save = (dir_.path() / (std::string(c.format) + ".dat")).string();
    for (const char* blocks : c.stops) {
      SCOPED_TRACE(std::string("stopped after ") + blocks + " blocks");
      r = Run({"scan", image, "--mode", "video", "--video-format", c.format, "--save", save, "--stop-after-blocks",
               blocks});
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find("scan saved to " + save), std::string::npos) << r.err;
      // Continued with its mode and format from the save.
      const fs::path resumed = Folder(std::string("resumed-") + c.format + blocks);
      r = Run({"scan", image, "--resume", save, "--no", "--to", resumed.string()});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(RecoveredDigests(resumed), expected);
    }
    const std::string other = std::string(c.format) == "mts" ? "mp4" : "mts";
    r = Run({"scan", image, "--resume", save, "--mode", "video", "--video-format", other, "--no"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(std::string("--video-format ") + c.format), std::string::npos) << r.err;
    EXPECT_EQ(fs::last_write_time(image), before);
  }
}

// A save is of one device: another image of another size, or the same
// image with other data in a sampled sector, is refused even with --repoint
// when the size differs; a damaged save is refused naming the file.
TEST_F(ScanSaveCli, SavesOfOtherDevicesAndDamagedSavesAreRefused) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  SOLVANE_FIXTURE_IMAGE(other, "fat32_volume");
  const std::string save = (dir_.path() / "deep.dat").string();
  auto r = Run({"scan", image, "--mode", "deep", "--save", save, "--stop-after-blocks", "3"});
  ASSERT_TRUE(fs::exists(save)) << r.err;

  r = Run({"scan", other, "--resume", save, "--repoint", "--no"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("sectors"), std::string::npos) << r.err;

  r = Run({"scan", image, "--mode", "usb", "--resume", save, "--no"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("--mode deep"), std::string::npos) << r.err;

  std::string bytes;
  {
    std::ifstream in(save, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string cut = (dir_.path() / "cut.dat").string();
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"scan", image, "--resume", cut, "--no"}, {"list", cut}, {"recover", cut, "--to", dir_.path().string()}}) {
    r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
  }
}

// A save indexed in the state folder is listed by `saved` and offered when
// the same device is scanned again in the same mode.
TEST_F(ScanSaveCli, IndexedSavesAreListedAndOffered) {
  SOLVANE_FIXTURE_IMAGE(image, "deepscan_mixed");
  auto r = Run({"saved"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("no saved scans"), std::string::npos) << r.out;
  r = Run({"scan", image, "--mode", "deep", "--yes", "--stop-after-blocks", "2", "--ask-save-always"});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  r = Run({"saved", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find("\"mode\":\"deep\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"file\":\"" + state_.string() + "/solvane/ScanSave/Save_"), std::string::npos) << lines[0];

  r = Run({"scan", image, "--mode", "deep", "--yes", "--list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("-> "), std::string::npos) << r.err;  // the offer, answered
  EXPECT_NE(r.out.find("scan finished"), std::string::npos) << r.out;

  // Deleting a save takes its data file and its entry; a number not listed
  // is refused, in text and JSON alike.
  const std::string file = state_.string() + "/solvane/ScanSave/";
  const std::size_t at = lines[0].find("\"file\":\"") + 8;
  const std::string data = lines[0].substr(at, lines[0].find('"', at) - at);
  ASSERT_TRUE(fs::exists(data)) << data;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"saved", "--delete", "2"}, {"saved", "--delete", "2", "--json"}}) {
    r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("there is no saved scan 2"), std::string::npos) << r.err;
  }
  r = Run({"saved", "--delete", "1", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"deleted\":1,\"file\":\"" + data + "\"}\n");
  EXPECT_FALSE(fs::exists(data));
  r = Run({"saved"});
  EXPECT_NE(r.out.find("no saved scans"), std::string::npos) << r.out;
  r = Run({"saved", "--delete", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("there is no saved scan 1"), std::string::npos) << r.err;

  // In text: the number and the file deleted.
  r = Run({"scan", image, "--mode", "deep", "--yes", "--stop-after-blocks", "2", "--ask-save-always"});
  ASSERT_EQ(r.exitCode, 1) << r.err;
  r = Run({"saved", "--delete", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("deleted saved scan 1 (" + file + "Save_", 0), 0u) << r.out;
  r = Run({"saved"});
  EXPECT_NE(r.out.find("no saved scans"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace solvane::clitest
