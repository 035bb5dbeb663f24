// The machine's physical memory, for the out-of-memory decisions of the
// tracked allocator.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace solvane {

// Total and available physical memory in MiB, from /proc/meminfo
// ("MemTotal", "MemAvailable") or, failing that, from sysinfo().
bool ReadPhysicalMemory(u64& totalMiB, u64& availableMiB);

// The two values of a /proc/meminfo text, in KiB. False unless both appear.
bool ParseMeminfo(std::string_view text, u64& totalKiB, u64& availableKiB);

}  // namespace solvane
