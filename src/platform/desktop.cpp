/*
 * Opens files and folders on the desktop by starting xdg-open with posix_spawnp, which searches
 * PATH and passes the path as one argument without a shell. A detached thread reaps xdg-open when
 * it exits, so the caller never waits for it.
 */
#include "platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/log.h"

extern char** environ;

namespace solvane {

namespace {

bool SpawnXdgOpen(const std::string& path) {
  const std::string program = "xdg-open";
  // posix_spawnp takes char* arguments; both strings outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    LogF("xdg-open could not be started for %s", path.c_str());
    return false;
  }
  // The desktop program may live on; only xdg-open itself is waited for.
  std::thread([pid] {
    int status = 0;
    // Retried on EINTR so the child is still reaped when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return true;
}

}  // namespace

bool OpenWithDesktop(const std::string& path) { return SpawnXdgOpen(path); }
bool ShowFolder(const std::string& folder) { return SpawnXdgOpen(folder); }

}  // namespace solvane
