/*
 * Builds, and on request creates, the diagnostics folder path. It uses XDG_STATE_HOME when that is
 * absolute; otherwise it takes the home folder from HOME or the password database and adds
 * /.local/state. Trailing slashes are trimmed before /solvane is appended.
 */
#include "base/statedir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace solvane {

namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

bool MakeFolders(const std::string& path) {
  // Calls mkdir on every prefix that ends before a slash and then on the full path, accepting
  // EEXIST; the final stat rejects a path that exists as a non-directory.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DiagStateFolder(bool create) {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/solvane";
  if (create && !MakeFolders(folder)) return {};
  return folder;
}

}  // namespace solvane
