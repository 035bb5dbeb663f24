// The camera-video modes of `solvane scan` on cards (FAT32 and exFAT) whose
// recordings were written in interleaved pieces and whose file system was
// then wiped. Each
// reassembled recording is compared with the original by SHA-256; its name
// carries the recording time and the low bits of its first sector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

// Recovered files by name (anywhere below the target).
std::map<std::string, fs::path> FilesByName(const fs::path& to) {
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = e.path();
  }
  return out;
}

struct VideoCase {
  const char* image;
  const char* format;
  const char* extension;
};

TEST(VideoScan, InterleavedRecordingsComeBackWhole) {
  const std::vector<VideoCase> cases = {
      {"video_card", "mov", ".mov"},
      {"video_card", "mp4", ".mp4"},
      {"exfat_video_card", "mov", ".mov"},
      {"mts_card", "mts", ".mts"},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " as " + c.format);
    SOLVANE_FIXTURE_IMAGE(image, c.image);
    const fixtures::Manifest manifest = fixtures::ReadManifest(c.image);
    ASSERT_FALSE(manifest.files.empty());
    // Nothing writes to the card (its size makes a digest dear: its time is
    // compared).
    const auto before = fs::last_write_time(image);
    TempDir to;
    const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "video", "--video-format", c.format,
                                        "--camera", "GoPro", "--no", "--to", to.path().string()});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const std::map<std::string, fs::path> files = FilesByName(to.path());
    for (const fixtures::ManifestFile& f : manifest.files) {
      const std::string name = f.path.substr(1) + c.extension;
      const auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name << " not recovered\n" << r.out;
      EXPECT_EQ(fs::file_size(it->second), f.size) << name;
      EXPECT_EQ(Sha256OfFile(it->second), f.sha256) << name;
    }
    EXPECT_EQ(fs::last_write_time(image), before);
  }
}

// The public GoPro recordings (H.264 with sound and a metadata track, the
// movie atom at the end) written interleaved onto a card built here.
TEST(VideoScan, GoProRecordingsComeBackWhole) {
  const char* given = std::getenv("SOLVANE_PUBLIC_DIR");
  const std::string publicDir = given != nullptr && *given != '\0'
                                    ? std::string(given)
                                    : std::string(SOLVANE_SOURCE_DIR "/../shared/fixtures/public");
  const std::string samples = publicDir + "/samples/gpmf-parser";
  if (!fs::exists(samples + "/karma.mp4") || !fs::exists(samples + "/max-heromode.mp4")) {
    GTEST_SKIP() << "no GoPro samples in " << samples;
  }
  TempDir work;
  const fs::path image = work.path() / "gopro.img";
  const fs::path manifest = work.path() / "gopro.manifest";
  const std::string script = std::string(SOLVANE_SOURCE_DIR) + "/tests/fixtures/images/video_card.sh";
  const std::string recordings = samples + "/karma.mp4 " + samples + "/max-heromode.mp4";
  const CommandResult made =
      RunCommand({"env", "FX_IMG=" + image.string(), "FX_MANIFEST=" + manifest.string(),
                  "FX_WORK=" + work.path().string(), "FX_RECORDINGS=" + recordings, "bash", script});
  if (made.exitCode == 77) GTEST_SKIP() << made.err;
  ASSERT_EQ(made.exitCode, 0) << made.err;
  TempDir to;
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "scan", image.string(), "--mode", "video", "--video-format",
                                      "mp4", "--no", "--to", to.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  const std::map<std::string, fs::path> files = FilesByName(to.path());
  std::ifstream in(manifest);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, start, state, size, sha, path;
    fields >> kind >> start >> state >> size >> sha >> path;
    if (kind != "file") continue;
    const auto it = files.find(path.substr(1) + ".mp4");
    ASSERT_NE(it, files.end()) << path << " not recovered\n" << r.out;
    EXPECT_EQ(Sha256OfFile(it->second), sha) << path;
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(VideoScan, VideoFormatGoesWithTheVideoMode) {
  SOLVANE_FIXTURE_IMAGE(image, "video_card");
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "deep", "--video-format", "mp4"});
  EXPECT_GT(r.exitCode, 100);
  EXPECT_NE(r.err.find("--mode video"), std::string::npos) << r.err;
  const CommandResult bad = RunCommand({SOLVANE_CLI_PATH, "scan", image, "--mode", "video", "--video-format", "avi"});
  EXPECT_GT(bad.exitCode, 100);
}

}  // namespace
}  // namespace solvane::clitest
