// Rescue maps in the GNU ddrescue mapfile format: which byte areas of a
// device were copied ('+') and which could not be read ('-'), so a user can
// finish a failing disk with ddrescue, and so an image made by either program
// can be read with its unreadable areas known instead of taken for zeros.
//
// The text:
//   # comment lines
//   0x<current_pos>  <current_status> [<current_pass>]
//   0x<pos>  0x<size>  <status>          one line per area, in order, contiguous
// Statuses of areas: '?' not tried, '*' not trimmed, '/' not scraped,
// '-' bad sector, '+' finished.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace solvane {

struct RescueArea {
  u64 pos = 0;   // byte offset on the device
  u64 size = 0;  // bytes
  char status = '?';
  bool operator==(const RescueArea&) const = default;
};

// A map file larger than this is refused (a real one holds a line per area;
// 64 MiB is about two million areas).
inline constexpr u64 kMaxRescueMapBytes = 64ULL << 20;

// Adds an area after the last one, merging it with the last when the status
// is the same. Areas must be added in order without gaps; an empty area is
// ignored.
void AppendRescueArea(std::vector<RescueArea>& areas, u64 pos, u64 size, char status);

// The map text. header lines are written as comments (each gets "# ").
std::string FormatRescueMap(const std::vector<RescueArea>& areas, const std::vector<std::string>& header);

// Parses a map text. False with a reason when the text is not a mapfile:
// a missing status line, a malformed or out-of-order area, an unknown status,
// an area that overflows, a size of 0.
bool ParseRescueMap(std::string_view text, std::vector<RescueArea>& areas, std::string& error);

// Reads and parses a map file (at most kMaxRescueMapBytes).
bool LoadRescueMapFile(const std::string& path, std::vector<RescueArea>& areas, std::string& error);

// The areas not finished ('+'), as inclusive byte ranges [first, last].
std::vector<std::pair<u64, u64>> UnrescuedByteRanges(const std::vector<RescueArea>& areas);

// Loads the map at mapPath and makes every read of sourcePath that touches an
// area it does not mark finished fail as an unreadable sector would. False
// with a reason when the map cannot be used.
bool UseRescueMapForSource(const std::string& mapPath, const std::string& sourcePath, std::string& error);

}  // namespace solvane
