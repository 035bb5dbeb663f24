// The one-word state cell that long jobs poll: the front end writes it, the
// workers read it between steps and end at their next check once it says 2.
#pragma once

#include <atomic>

#include "base/bytes.h"

namespace solvane {

inline constexpr u32 kScanRunning = 0;
inline constexpr u32 kScanPaused = 1;
inline constexpr u32 kScanStopped = 2;
inline constexpr u32 kScanFinished = 3;

using ScanStateCell = std::atomic<u32>;

inline bool StopRequested(const ScanStateCell& state) { return state.load(std::memory_order_relaxed) == kScanStopped; }

}  // namespace solvane
