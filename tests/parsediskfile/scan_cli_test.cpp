// solvane scan run as a program on small image files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_command.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using clitest::RunCommand;

// Each test gets its own directory under the system temp path, named by the process id so that
// parallel runs do not collide. TearDown removes it with every image in it.
class ScanCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("solvane-scan-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes a single 0x42 byte, then resizes the file to the asked size, so the rest reads as
  // zeros. With 0 bytes the image ends empty.
  std::string MakeImage(const std::string& name, std::uint64_t bytes) {
    const fs::path p = dir / name;
    std::ofstream out(p, std::ios::binary);
    out.put('\x42');
    out.close();
    fs::resize_file(p, bytes);
    return p.string();
  }

  // Each non-empty line of output must be one JSON value; a line that is not JSON makes parse
  // throw and fails the test.
  static std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  fs::path dir;
};

TEST_F(ScanCliTest, ScansAnImageToItsEndAndSummarises) {
  // Three chunks and one sector: four reads, the last one sector long.
  const std::string image = MakeImage("small.img", (3 * 16384 + 1) * 512ull);
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--json", "--no"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<nlohmann::json> lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  const nlohmann::json& summary = lines.back().at("summary");
  EXPECT_EQ(summary.at("state"), "finished");
  // The total is in sectors: 3 * 16384 + 1 = 49153. Processed counts whole chunks, so the
  // one-sector tail adds a full chunk: 4 * 16384 = 65536.
  EXPECT_EQ(summary.at("total"), 3 * 16384 + 1);
  EXPECT_EQ(summary.at("processed"), 4 * 16384);
  EXPECT_EQ(summary.at("blocksRead"), 3);
  EXPECT_EQ(summary.at("blocksFailed"), 0);
  bool pending = false;
  bool ready = false;
  for (const auto& j : lines) {
    if (j.contains("event")) {
      pending |= j["event"] == "results-pending";
      ready |= j["event"] == "results-ready";
    }
    // No phase 2 progress line may report more than the four chunks the summary ends with.
    if (j.contains("phase") && j["phase"] == 2) {
      EXPECT_LE(j["processed"].get<std::uint64_t>(), 4u * 16384);
    }
  }
  EXPECT_TRUE(pending);
  EXPECT_TRUE(ready);
}

// On a log or a pipe the progress line is written only now and then; the
// last one shows what the scan ended with.
TEST_F(ScanCliTest, TheLastProgressLineOnAPipeShowsTheFinalCounts) {
  // Four chunks of 16384 sectors of 512 bytes make 32 MiB, the "32(MB)/32(MB)" the last line must
  // show.
  const std::string image = MakeImage("riff.img", 4 * 16384 * 512ull);
  {
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    for (int k = 0; k < 5; ++k) {
      // A WAVE header of a 1008-byte file: a file found by its signature.
      const char header[] = {'R', 'I', 'F', 'F', '\xE8', '\x03', 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
      // The headers land at sectors 1000, 4000, 7000, 10000 and 13000, one per signature hit.
      out.seekp(static_cast<std::streamoff>((1000 + k * 3000) * 512));
      out.write(header, sizeof header);
    }
  }
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--no"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string last;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Keeps only the last line carrying "(MB)/", the final progress line.
    if (line.find("(MB)/") != std::string::npos) last = line;
  }
  EXPECT_NE(last.find("32(MB)/32(MB)"), std::string::npos) << r.out;
  // The found-files counter in that line must read 5, one per written header.
  EXPECT_NE(last.find(": 5 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("files by signature 5"), std::string::npos) << r.out;
}

TEST_F(ScanCliTest, RangeOptionsFollowTheParameterRules) {
  const std::string image = MakeImage("range.img", 8 * 16384 * 512ull);
  // A scan size of 9999 sectors is under the 10000 minimum, so the command exits with 1 and a
  // "solvane: " message.
  auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--sectors", "9999"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("solvane: "), std::string::npos);

  r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--start", "32768", "--sectors", "16384",
                  "--priority-start", "0", "--priority-sectors", "100", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json summary = JsonLines(r.out).back().at("summary");
  // Start 32768 is the first sector of chunk 2, and 16384 sectors fill that chunk exactly.
  EXPECT_EQ(summary.at("start"), 32768);
  EXPECT_EQ(summary.at("sectors"), 16384);
  // Chunks 2 and 3: the range's chunk and the one at its end.
  EXPECT_EQ(summary.at("processed"), 2 * 16384);
}

TEST_F(ScanCliTest, AZeroSizedImageFailsWithAMessage) {
  const std::string image = MakeImage("empty.img", 0);
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("solvane: "), std::string::npos) << r.err;
  // Even a failed scan reports on stdout that it stopped.
  EXPECT_NE(r.out.find("scan stopped"), std::string::npos) << r.out;
}

// A target that cannot take the files is refused before the scan starts, not
// after an hour of scanning.
TEST_F(ScanCliTest, MissingTargetIsRefusedBeforeScanning) {
  const std::string image = MakeImage("to.img", 4 * 16384 * 512ull);
  // The --to directory does not exist; it must not be created, and no scan may finish.
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--to", (dir / "out").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("scan finished"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(ScanCliTest, UnknownModesAndMissingVolumesAreRefused) {
  const std::string image = MakeImage("modes.img", 4 * 16384 * 512ull);
  // "fast" is no mode the command accepts; only a non-zero exit is required here.
  EXPECT_NE(RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "fast"}).exitCode, 0);
  const auto r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--volume", "3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no volume 3"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace solvane
