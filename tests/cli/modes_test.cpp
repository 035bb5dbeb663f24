// The recovery modes of `solvane scan` on a FAT32 volume where they differ:
// a live file that holds a whole JPEG inside it, a deleted photo, and a
// photo in free space that only its content finds. Each mode's files (by
// their listed names and the SHA-256 of what --to recovers) are compared
// with the fixture's manifest, and the image stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/recovered_files.h"
#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

// The digests of the manifest's files and of its two content-only JPEGs.
struct Digests {
  std::string notes, big, photo, orphan, inner;
};

Digests ReadDigests() {
  Digests d;
  for (const fixtures::ManifestFile& f : fixtures::ReadManifest("mode_cases").files) {
    if (f.path == "/notes.txt") d.notes = f.sha256;
    if (f.path == "/big.bin") d.big = f.sha256;
    if (f.path == "/DCIM/IMG_0001.JPG") d.photo = f.sha256;
  }
  std::ifstream in(fixtures::FixtureManifestPath("mode_cases"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, lba, size, sha, where;
    fields >> kind >> lba >> size >> sha >> where;
    if (kind != "carve") continue;
    (where == "free" ? d.orphan : d.inner) = sha;
  }
  return d;
}

std::vector<std::string> RecoveredDigests(const fs::path& to) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (e.is_regular_file()) out.push_back(Sha256OfFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files the listing of result 1 (the volume's own file system) shows.
std::vector<std::string> ListedFiles(const std::string& out) {
  std::vector<std::string> files;
  bool inVolume = false;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind("result ", 0) == 0) inVolume = line.rfind("result 1:", 0) == 0;
    if (inVolume && line.rfind("  file ", 0) == 0) files.push_back(line.substr(line.rfind(' ') + 1));
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct ModeCase {
  const char* mode;
  bool wholeImage;  // no --volume: the image is scanned as the disk it copies
  bool freeSpaceOnly;
  std::vector<std::string> listed;
  std::vector<std::string Digests::*> recovered;
};

TEST(ScanModes, EachModeFindsItsOwnFiles) {
  SOLVANE_FIXTURE_IMAGE(image, "mode_cases");
  const Digests d = ReadDigests();
  ASSERT_FALSE(d.orphan.empty());
  ASSERT_FALSE(d.inner.empty());
  const std::string before = Sha256OfFile(image);
  const std::vector<std::string> all = {"/DCIM/!MG_0001.JPG", "/big.bin", "/notes.txt"};
  using D = Digests;
  // Deep, formatted and usb read every chunk of what they scan: the volume's
  // files, the deleted photo (listed and by content), the JPEG inside
  // big.bin and the orphan. Deleted shows only the deleted files of the
  // file system, and the deleted photo once: its copy found by content is
  // the same file. On one volume it reads only the chunks with free
  // clusters, so the JPEG inside big.bin (whose chunks are all allocated) is
  // not found.
  const std::vector<std::string D::*> everything = {&D::notes, &D::big, &D::photo, &D::photo, &D::inner, &D::orphan};
  const std::vector<ModeCase> cases = {
      {"deep", false, false, all, everything},
      {"deep", true, false, all, everything},
      {"formatted", false, false, all, everything},
      {"usb", false, false, all, everything},
      {"usb", true, false, all, everything},
      {"deleted", false, true, {"/DCIM/!MG_0001.JPG"}, {&D::photo, &D::orphan}},
      {"deleted", true, false, {"/DCIM/!MG_0001.JPG"}, {&D::photo, &D::inner, &D::orphan}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.wholeImage ? " (whole image)" : " (volume 1)"));
    TempDir to;
    std::vector<std::string> args = {SOLVANE_CLI_PATH, "scan",   image,  "--mode",          c.mode,
                                     "--no",           "--list", "--to", to.path().string()};
    if (!c.wholeImage) args.insert(args.begin() + 2, {"--volume", "1"});
    const CommandResult r = RunCommand(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ListedFiles(r.out), c.listed) << r.out;
    std::vector<std::string> expected;
    for (auto member : c.recovered) expected.push_back(d.*member);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(RecoveredDigests(to.path()), expected) << r.out;
    // The free-space scan reads 10 of the volume's 13 chunks (80 MB).
    const bool readLess = r.out.find("processed 80.00 MB of 80.00 MB") != std::string::npos;
    EXPECT_EQ(readLess, c.freeSpaceOnly) << r.out;
    EXPECT_EQ(Sha256OfFile(image), before);
  }
}

}  // namespace
}  // namespace solvane::clitest
