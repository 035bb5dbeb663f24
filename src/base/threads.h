// Worker-thread bookkeeping: every worker counts itself while it runs, so
// the front ends can refuse new work while another job is busy.
#pragma once

#include <string_view>

namespace solvane {

// Called first and last by every worker thread: counts the thread in or out
// and logs "<name>     Thread <tid> begin! Thread num=<count>  " (and "end!").
// ThreadBegin also gives the thread an alternate signal stack for the crash
// handler.
void ThreadBegin(std::string_view name);
void ThreadEnd(std::string_view name);
// Number of worker threads between ThreadBegin and ThreadEnd.
int BusyThreadCount();

// Calls ThreadBegin on construction and ThreadEnd on destruction.
class ThreadScope {
 public:
  explicit ThreadScope(std::string_view name) : name_(name) { ThreadBegin(name_); }
  ~ThreadScope() { ThreadEnd(name_); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  std::string_view name_;
};

}  // namespace solvane
