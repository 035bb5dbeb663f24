// A program that crashes on purpose, in the way its first argument names,
// with the crash handler installed as every program of ours installs it.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/crashhandler.h"
#include "base/log.h"
#include "base/threads.h"

namespace {

// Recurses until the stack runs out; the volatile depth limit keeps the
// compiler from proving the recursion endless or turning it into a loop.
volatile int depthLimit = 1 << 30;

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= depthLimit) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  solvane::InstallCrashHandler();
  solvane::OpenDefaultLogFile();
  solvane::SetCrashReportNaming(7, "Brand/x", 101, "V1.0", "test");
  const char* mode = argc > 1 ? argv[1] : "ok";
  solvane::LogLine("crash child starts");
  if (std::strcmp(mode, "segv") == 0) {
    // A page nobody may touch: a true fault, which the sanitizers do not
    // intercept as they would a null pointer.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile int* volatile nowhere = static_cast<int*>(page);
    *nowhere = 1;
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "throw") == 0) {
    throw std::runtime_error("boom from the crash child");
  } else if (std::strcmp(mode, "overflow") == 0) {
    std::thread worker([] {
      solvane::ThreadScope scope("OverflowThread");
      Recurse(0);
    });
    worker.join();
  }
  return 0;
}
