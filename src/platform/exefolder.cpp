/*
 * Finds the running executable's folder from /proc/self/exe, and tests whether a path is a regular
 * file.
 */
#include "platform/exefolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace solvane::platform {

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // An executable at the root, such as "/prog", gives "/" rather than an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace solvane::platform
