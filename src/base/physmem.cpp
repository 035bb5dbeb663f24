/*
 * Reads the machine's total and available physical memory. ReadPhysicalMemory reads all of
 * /proc/meminfo and has ParseMeminfo walk it line by line, with FieldValue taking the decimal
 * number after each wanted name and its colon. When the file cannot be opened or lacks either
 * line, it falls back to sysinfo().
 */
#include "base/physmem.h"

#include <sys/sysinfo.h>

#include <fstream>
#include <sstream>
#include <string>

namespace solvane {

namespace {

// The number of a "Name:   1234 kB" line; false when it has none or it would
// overflow.
bool FieldValue(std::string_view line, std::string_view name, u64& value) {
  // The name must be followed directly by a colon, so a line such as "MemTotalX: 5" does not match
  // "MemTotal".
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') return false;
  std::size_t pos = name.size() + 1;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  u64 number = 0;
  std::size_t digits = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos, ++digits) {
    // Once number exceeds (max - 9) / 10, another digit could wrap the u64, so the whole line is
    // refused instead.
    if (number > (~u64{0} - 9) / 10) return false;
    number = number * 10 + static_cast<u64>(line[pos] - '0');
  }
  if (digits == 0) return false;
  value = number;
  return true;
}

}  // namespace

bool ParseMeminfo(std::string_view text, u64& totalKiB, u64& availableKiB) {
  bool haveTotal = false;
  bool haveAvailable = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (FieldValue(line, "MemTotal", totalKiB)) haveTotal = true;
    if (FieldValue(line, "MemAvailable", availableKiB)) haveAvailable = true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return haveTotal && haveAvailable;
}

bool ReadPhysicalMemory(u64& totalMiB, u64& availableMiB) {
  std::ifstream in("/proc/meminfo");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    u64 totalKiB = 0;
    u64 availableKiB = 0;
    if (ParseMeminfo(text.str(), totalKiB, availableKiB)) {
      totalMiB = totalKiB / 1024;
      availableMiB = availableKiB / 1024;
      return true;
    }
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0 || info.mem_unit == 0) return false;
  const u64 unit = info.mem_unit;
  totalMiB = static_cast<u64>(info.totalram) * unit / (1024 * 1024);
  // sysinfo counts in units of mem_unit bytes; free plus buffer RAM is used as the available
  // figure here.
  availableMiB = (static_cast<u64>(info.freeram) + info.bufferram) * unit / (1024 * 1024);
  return true;
}

}  // namespace solvane
