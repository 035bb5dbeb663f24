// A source that cannot be opened ends `solvane partitions` with one line on
// standard error and exit code 2, and prints nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

constexpr int kExitCannotOpen = 2;

void ExpectOneErrorLine(const CommandResult& r, const std::string& mentions) {
  EXPECT_EQ(r.exitCode, kExitCannotOpen) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
}

TEST(PartitionsErrors, MissingPath) {
  const std::string path = "/nonexistent-solvane-test/disk.img";
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "partitions", path});
  ExpectOneErrorLine(r, path);
  EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
  // --json changes nothing for errors.
  ExpectOneErrorLine(RunCommand({SOLVANE_CLI_PATH, "partitions", path, "--json"}), path);
}

TEST(PartitionsErrors, Folder) {
  const std::string path = std::filesystem::temp_directory_path().string();
  ExpectOneErrorLine(RunCommand({SOLVANE_CLI_PATH, "partitions", path}), path);
}

// A temporary folder anyone may enter, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/solvane-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An image only its owner (root) may read, opened by an ordinary user.
TEST(PartitionsErrors, PermissionDenied) {
  SOLVANE_REQUIRE_ROOT();
  SOLVANE_REQUIRE_TOOL("setpriv");
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string image = folder.path() + "/private.img";
  {
    std::ofstream out(image, std::ios::binary);
    out.seekp(1024 * 1024 - 1);
    out.put('\0');
  }
  ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};

  // The user must be able to run the program at all (the build tree may lie
  // in a folder only root can enter).
  std::vector<std::string> help = asNobody;
  help.insert(help.end(), {SOLVANE_CLI_PATH, "--help"});
  const CommandResult canRun = RunCommand(help);
  if (canRun.exitCode != 0) GTEST_SKIP() << "user nobody cannot run " << SOLVANE_CLI_PATH << ": " << canRun.err;

  std::vector<std::string> args = asNobody;
  args.insert(args.end(), {SOLVANE_CLI_PATH, "partitions", image});
  const CommandResult r = RunCommand(args);
  ExpectOneErrorLine(r, image);
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("root"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("disk"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace solvane::clitest
