// The crash handler, seen from outside: a child program crashes on purpose
// and the test reads the report it left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crashhandler.h"

namespace solvane {
namespace {

using ::testing::HasSubstr;

// A fresh folder under /tmp serves as the child's XDG_STATE_HOME and is removed with everything in
// it on destruction; an empty path means mkdtemp failed, which each test asserts against. Folder
// is the solvane folder inside it, where the child leaves reports and its log.
class TempStateHome {
 public:
  TempStateHome() {
    char pattern[] = "/tmp/solvane-crash-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~TempStateHome() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }
  std::string Folder() const { return path_ + "/solvane"; }

 private:
  std::string path_;
};

// Runs the child with XDG_STATE_HOME set; answers its wait status.
int RunChild(const std::string& stateHome, const char* mode) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Core dumps are turned off so a crashing child leaves only its own report, and stderr goes to
    // /dev/null to keep crash output out of the test log.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, 2);
    execl(SOLVANE_CRASH_CHILD_PATH, SOLVANE_CRASH_CHILD_PATH, mode, static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the forked copy of the test's atexit handlers and
    // buffers.
    _exit(127);
  }
  int status = 0;
  // The raw wait status is returned so callers can tell a death by signal from a normal exit.
  waitpid(pid, &status, 0);
  return status;
}

// Only names longer than four characters that end in ".dmp" count; a missing folder gives an empty
// list.
std::vector<std::string> Reports(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CrashCase {
  const char* mode;
  int signal;
  const char* signalLine;
  const char* extra;  // further text the report must hold ("" for none)
};

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

// The child must die by the expected signal after leaving exactly one report, readable by its
// owner only (0600), naming the crash and a frame of crash_child, while the log gets both the
// child's own line and "Exit exception".
TEST_P(CrashReportTest, ChildLeavesReportAndDiesBySignal) {
  const CrashCase& c = GetParam();
  TempStateHome home;
  ASSERT_FALSE(home.Path().empty());
  const int status = RunChild(home.Path(), c.mode);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::vector<std::string> reports = Reports(home.Folder());
  ASSERT_EQ(reports.size(), 1u);
  // "<build><brand><edition>_<version>_<tag>_HHMM.dmp", unsafe characters replaced.
  EXPECT_THAT(reports[0], ::testing::MatchesRegex("7Brand_x101_V1\\.0_test_[0-9]{4}\\.dmp"));
  const std::string report = ReadText(home.Folder() + "/" + reports[0]);
  EXPECT_THAT(report, HasSubstr("Solvane crash report"));
  EXPECT_THAT(report, HasSubstr(c.signalLine));
  EXPECT_THAT(report, HasSubstr("backtrace:"));
  EXPECT_THAT(report, HasSubstr("crash_child"));  // a frame of the crashing program
  EXPECT_THAT(report, HasSubstr(c.extra));
  struct stat st {};
  ASSERT_EQ(stat((home.Folder() + "/" + reports[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string log = ReadText(home.Folder() + "/solvane.log");
  EXPECT_THAT(log, HasSubstr("crash child starts"));
  EXPECT_THAT(log, HasSubstr("Exit exception"));
}

// An uncaught exception ends in std::terminate and so SIGABRT; the stack overflow runs in a worker
// thread and shows as SIGSEGV; each case is named by its mode.
INSTANTIATE_TEST_SUITE_P(Modes, CrashReportTest,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "signal: 11 SIGSEGV", "address: 0x"},
                                           CrashCase{"abort", SIGABRT, "signal: 6 SIGABRT", ""},
                                           CrashCase{"throw", SIGABRT, "signal: 6 SIGABRT",
                                                     "boom from the crash child"},
                                           CrashCase{"overflow", SIGSEGV, "signal: 11 SIGSEGV", ""}),
                         [](const auto& param) { return std::string(param.param.mode); });

// Eight old reports are aged 1000, 2000, ... 8000 seconds, so old0 is the newest; after a normal
// start only the five newest remain, and a file that is not a report is left alone.
TEST(CrashReportCleanup, StartKeepsOnlyTheNewestReports) {
  TempStateHome home;
  ASSERT_FALSE(home.Path().empty());
  ASSERT_EQ(mkdir(home.Folder().c_str(), 0700), 0);
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 8; ++i) {
    const std::string path = home.Folder() + "/old" + std::to_string(i) + ".dmp";
    std::ofstream(path) << "old report " << i;
    // Both the access and the modification time are set back, so the age holds whichever of the
    // two the cleanup compares.
    const timespec times[2] = {{now - 1000 * (i + 1), 0}, {now - 1000 * (i + 1), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  std::ofstream(home.Folder() + "/notes.txt") << "not a report";

  const int status = RunChild(home.Path(), "ok");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> left = Reports(home.Folder());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"old0.dmp", "old1.dmp", "old2.dmp", "old3.dmp", "old4.dmp"}));
  EXPECT_EQ(access((home.Folder() + "/notes.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace solvane
