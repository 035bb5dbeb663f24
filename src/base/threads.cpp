/*
 * Counts running worker threads in one process-wide atomic and logs each begin and end with the
 * kernel thread id and the count after the change.
 */
#include "base/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/crashhandler.h"
#include "base/log.h"

namespace solvane {

namespace {
std::atomic<int> busyCount{0};
}

void ThreadBegin(std::string_view name) {
  // A worker that runs out of stack still gets its crash report.
  EnsureAltSignalStack();
  // The count after incrementing is logged, so a lone worker logs num=1.
  const int now = ++busyCount;
  LogF("%.*s     Thread %ld begin! Thread num=%d  ", static_cast<int>(name.size()), name.data(),
       static_cast<long>(syscall(SYS_gettid)), now);
}

void ThreadEnd(std::string_view name) {
  const int now = --busyCount;
  LogF("%.*s     Thread %ld end! Thread num=%d  ", static_cast<int>(name.size()), name.data(),
       static_cast<long>(syscall(SYS_gettid)), now);
}

int BusyThreadCount() { return busyCount.load(); }

}  // namespace solvane
