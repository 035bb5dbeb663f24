// Runs a program and collects its exit code, standard output and error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace solvane::clitest {

// Result of RunCommand: out and err hold all bytes read from the child's standard output and
// standard error, and stay empty when no child could be started.
struct CommandResult {
  int exitCode = -1;  // -1 when it did not end normally (signal, exec failure)
  std::string out;
  std::string err;
};

// Forks, points the child's stdout and stderr at two pipes and its stdin at /dev/null, then execs
// args[0] looked up on PATH. The parent reads both pipes with poll until each is closed, so a
// child that fills one pipe while the other is idle does not stall, and only then reaps the child.
inline CommandResult RunCommand(const std::vector<std::string>& args) {
  CommandResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program; dup2 does not copy the flag, so
  // only descriptors 1 and 2 survive exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends are closed before this check so that, once the child exits, reads see end of
  // file instead of waiting on the parent's own copies.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes still open; the loop ends when both have reached end of file or a read error.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe's fd is set to -1, which poll ignores and this check skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal leaves exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Splits on '\n' and drops the newlines; a trailing newline adds no empty last line, "a\n\nb"
// gives "a", "", "b", and empty text gives no lines.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace solvane::clitest
