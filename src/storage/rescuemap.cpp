/*
 * Reads and writes ddrescue mapfiles and turns the areas that were not rescued into byte ranges
 * the platform source layer treats as bad. LoadRescueMapFile caps and reads the file, and
 * ParseRescueMap checks for a status line followed by contiguous area lines. UseRescueMapForSource
 * then hands the merged non-'+' ranges from UnrescuedByteRanges to platform::SetSourceBadAreas.
 * For writing, AppendRescueArea merges neighbouring areas of one status, and FormatRescueMap
 * prints them after a status line that marks the copy as finished.
 */
#include "storage/rescuemap.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/source.h"

namespace solvane {

namespace {

// The area status letters that are accepted; the status line also allows 'F' and 'G'.
bool IsAreaStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

// The current_status letters ddrescue writes.
bool IsRunStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == 'F' || c == 'G' || c == '+'; }

// Splits a line into words separated by blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// A number as ddrescue writes it: "0x" hexadecimal, or decimal.
bool ParseNumber(std::string_view word, u64& value) {
  int base = 10;
  // A bare "0x" is not stripped and then fails at the 'x'; a leading zero stays decimal, so "010"
  // is 10; a sign, trailing text or a value beyond u64 makes the parse fail.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return false;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return ec == std::errc() && ptr == word.data() + word.size();
}

}  // namespace

// Skips empty areas, and grows the last area when the new one has the same status and starts where
// it ends: (0, 512, '+') then (512, 1024, '+') become (0, 1536, '+').
void AppendRescueArea(std::vector<RescueArea>& areas, u64 pos, u64 size, char status) {
  if (size == 0) return;
  if (!areas.empty() && areas.back().status == status && areas.back().pos + areas.back().size == pos) {
    areas.back().size += size;
    return;
  }
  areas.push_back({pos, size, status});
}

std::string FormatRescueMap(const std::vector<RescueArea>& areas, const std::vector<std::string>& header) {
  std::string text = "# Mapfile\n";
  for (const std::string& line : header) text += "# " + line + "\n";
  // Every area is done: the copy ran to its end.
  const u64 end = areas.empty() ? 0 : areas.back().pos + areas.back().size;
  // Large enough for both the status line and an area line, since a u64 prints as at most 16 hex
  // digits.
  char line[96];
  std::snprintf(line, sizeof line, "# current_pos  current_status  current_pass\n0x%08llX     +               1\n",
                static_cast<unsigned long long>(end));
  text += line;
  text += "#      pos        size  status\n";
  for (const RescueArea& a : areas) {
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(a.pos),
                  static_cast<unsigned long long>(a.size), a.status);
    text += line;
  }
  return text;
}

// The first line that is neither blank nor a comment must be the status line, and every later one
// must be an area that starts exactly where the previous one ended; the first area may start
// anywhere. On any failure, areas is emptied and error names the line, counted over all lines
// including comments and blanks.
bool ParseRescueMap(std::string_view text, std::vector<RescueArea>& areas, std::string& error) {
  areas.clear();
  bool statusSeen = false;
  u64 lineNumber = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::vector<std::string_view> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    const auto fail = [&](const char* why) {
      error = "line " + std::to_string(lineNumber) + ": " + why;
      areas.clear();
      return false;
    };
    u64 pos = 0;
    if (!statusSeen) {
      // current_pos current_status [current_pass]
      if (words.size() < 2 || words.size() > 3 || !ParseNumber(words[0], pos) || words[1].size() != 1 ||
          !IsRunStatus(words[1][0])) {
        return fail("not a mapfile status line");
      }
      statusSeen = true;
      continue;
    }
    u64 size = 0;
    if (words.size() != 3 || !ParseNumber(words[0], pos) || !ParseNumber(words[1], size)) {
      return fail("not an area line");
    }
    if (words[2].size() != 1 || !IsAreaStatus(words[2][0])) return fail("unknown area status");
    if (size == 0) return fail("area of size 0");
    // Guarantees that pos + size - 1 in UnrescuedByteRanges cannot overflow.
    if (pos > std::numeric_limits<u64>::max() - size) return fail("area past the largest position");
    if (!areas.empty() && pos != areas.back().pos + areas.back().size) {
      return fail("area does not follow the one before");
    }
    areas.push_back({pos, size, words[2][0]});
  }
  // Also the result for empty text or text that holds only comments.
  if (!statusSeen) {
    error = "no mapfile status line";
    return false;
  }
  return true;
}

// The stat test refuses an oversized file early; reading at most one byte past the cap also
// catches a file whose size stat could not give, or one that grew in between.
bool LoadRescueMapFile(const std::string& path, std::vector<RescueArea>& areas, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<u64>(st.st_size) > kMaxRescueMapBytes) {
    error = path + " is too large for a mapfile";
    return false;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(kMaxRescueMapBytes) + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRescueMapBytes) {
    error = path + " is too large for a mapfile";
    return false;
  }
  if (!ParseRescueMap(text, areas, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Returns inclusive byte ranges for every area not marked '+', joining neighbours: (0, 4096, '+'),
// (4096, 512, '-'), (4608, 512, '*') give the single range (4096, 5119).
std::vector<std::pair<u64, u64>> UnrescuedByteRanges(const std::vector<RescueArea>& areas) {
  std::vector<std::pair<u64, u64>> ranges;
  for (const RescueArea& a : areas) {
    if (a.status == '+') continue;
    const u64 last = a.pos + a.size - 1;
    if (!ranges.empty() && ranges.back().second + 1 == a.pos) {
      ranges.back().second = last;
    } else {
      ranges.emplace_back(a.pos, last);
    }
  }
  return ranges;
}

// When loading fails, error is set and the source's bad areas are left as they were.
bool UseRescueMapForSource(const std::string& mapPath, const std::string& sourcePath, std::string& error) {
  std::vector<RescueArea> areas;
  if (!LoadRescueMapFile(mapPath, areas, error)) return false;
  platform::SetSourceBadAreas(sourcePath, UnrescuedByteRanges(areas));
  return true;
}

}  // namespace solvane
