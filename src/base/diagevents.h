// Diagnostic events raised inside base (allocator integrity errors) and
// handed to whoever sends event reports. base cannot reach the report sender
// (it needs the configuration), so the sender installs itself here at start;
// until then events are only logged by their raisers.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace solvane {

// Event codes raised by the tracked allocator.
inline constexpr u32 kEventMemBeginErr = 16;
inline constexpr u32 kEventMemEndErr = 17;
inline constexpr u32 kEventMemOper = 18;
inline constexpr u32 kEventMemSize = 19;

using DiagEventSink = void (*)(u32 code, std::string_view text);

// Installs the sink (null removes it). The sink is called on the raising
// thread and must only queue.
void SetDiagEventSink(DiagEventSink sink);
// Hands an event to the sink, if one is installed.
void QueueDiagEvent(u32 code, std::string_view text);

}  // namespace solvane
