// Kernel uevent messages as the device watcher parses them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/hotplug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (const auto event = solvane::platform::ParseUevent(message)) {
    (void)solvane::platform::IsBlockDeviceChange(*event);
  }
  return 0;
}
