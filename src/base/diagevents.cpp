/*
 * Holds one atomic function pointer as the sink; each event loads it once and is dropped while
 * none is installed.
 */
#include "base/diagevents.h"

#include <atomic>

namespace solvane {

namespace {
std::atomic<DiagEventSink> eventSink{nullptr};
}

void SetDiagEventSink(DiagEventSink sink) { eventSink.store(sink); }

void QueueDiagEvent(u32 code, std::string_view text) {
  const DiagEventSink sink = eventSink.load();
  if (sink != nullptr) sink(code, text);
}

}  // namespace solvane
