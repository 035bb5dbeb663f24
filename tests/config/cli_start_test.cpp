// The command-line program loads the configuration before any command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config_fixture.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Merged output of a shell command and its exit status, -1 when it did not exit normally.
struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Runs the command through the shell with 2>&1 appended, so stdout and stderr arrive as one text
// to search for the messages.
RunResult RunCommand(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each test gets a fresh folder with a copy of the program in bin, no data files beside it until
// the test copies them, and a blank 1 MiB image for commands that take one.
class CliStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests apart; remove_all clears
    // whatever an earlier run left.
    root_ = fs::temp_directory_path() / ("solvane-cli-start-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    // The build folder, from which tests copy Base.dat and Recovery.dat.
    built_ = fs::path(SOLVANE_CLI_PATH).parent_path();
    fs::copy_file(SOLVANE_CLI_PATH, root_ / "bin" / "solvane");
    image_ = root_ / "blank.img";
    testing::WriteFile(image_, std::vector<u8>(1 << 20, 0));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Pins XDG_CONFIG_HOME inside the test folder and empties LC_ALL and LC_MESSAGES so the LANG
  // passed in env alone chooses the message language; args is raw shell text, so callers quote the
  // paths in it.
  std::string Command(const std::string& env, const std::string& args) const {
    return "env XDG_CONFIG_HOME='" + (root_ / "xdg").string() + "' LC_ALL= LC_MESSAGES= " + env + " '" +
           (root_ / "bin" / "solvane").string() + "' " + args;
  }

  fs::path root_;
  fs::path built_;
  fs::path image_;
};

// The message expected under an English locale; kChineseFailure is the one expected under zh_CN.
constexpr const char* kEnglishFailure = "Get software configuration failed. Please setup software again!";
constexpr const char* kChineseFailure = "抱歉，获取软件配置失败，请重新安装我们软件！";

TEST_F(CliStartTest, AlteredArchiveStopsEveryCommand) {
  fs::copy_file(built_ / "Base.dat", root_ / "bin" / "Base.dat");
  auto archive = testing::ReadFileBytes(built_ / "Recovery.dat");
  ASSERT_FALSE(archive.empty());
  // Flips bit 0x20 of the byte a third of the way in; the load must detect the change and report
  // error 3.
  archive[archive.size() / 3] ^= 0x20;
  testing::WriteFile(root_ / "bin" / "Recovery.dat", archive);

  // A command without an image and one with an image fail the same way, showing that the check
  // runs before any command.
  for (const std::string& args : std::vector<std::string>{"devices", "partitions '" + image_.string() + "'"}) {
    auto english = RunCommand(Command("LANG=en_US.UTF-8", args));
    EXPECT_NE(english.exitCode, 0) << args;
    EXPECT_NE(english.output.find(kEnglishFailure), std::string::npos) << english.output;
    EXPECT_NE(english.output.find("GetSoftCfgFromFile err 3"), std::string::npos) << english.output;
  }
  auto chinese = RunCommand(Command("LANG=zh_CN.UTF-8", "devices"));
  EXPECT_NE(chinese.exitCode, 0);
  EXPECT_NE(chinese.output.find(kChineseFailure), std::string::npos) << chinese.output;
  EXPECT_NE(chinese.output.find("GetSoftCfgFromFile err 3"), std::string::npos);
}

TEST_F(CliStartTest, MissingFilesStopTheProgramButNotHelp) {
  auto noArchive = RunCommand(Command("LANG=C", "devices"));
  EXPECT_NE(noArchive.exitCode, 0);
  EXPECT_NE(noArchive.output.find("ReadBaseCfg err 1"), std::string::npos) << noArchive.output;

  fs::copy_file(built_ / "Base.dat", root_ / "bin" / "Base.dat");
  auto noRecovery = RunCommand(Command("LANG=C", "devices"));
  EXPECT_NE(noRecovery.exitCode, 0);
  EXPECT_NE(noRecovery.output.find("GetSoftCfgFromFile err 1"), std::string::npos) << noRecovery.output;

  auto help = RunCommand(Command("LANG=C", "--help"));
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.output.find("Get config failed"), std::string::npos);
}

// The data files sit only under share/solvane beside bin, not in bin, and must still be found.
TEST_F(CliStartTest, InstalledLayoutFindsSharedData) {
  fs::create_directories(root_ / "share" / "solvane");
  fs::copy_file(built_ / "Base.dat", root_ / "share" / "solvane" / "Base.dat");
  fs::copy_file(built_ / "Recovery.dat", root_ / "share" / "solvane" / "Recovery.dat");
  auto run = RunCommand(Command("LANG=C", "partitions '" + image_.string() + "'"));
  EXPECT_EQ(run.output.find("Get config failed"), std::string::npos) << run.output;
  // The command line reads its settings and writes none: no key, no run count.
  EXPECT_FALSE(fs::exists(root_ / "xdg" / "Solvane" / "Solvane Data Recovery" / "settings"));
}

}  // namespace
}  // namespace solvane
