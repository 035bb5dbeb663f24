// PackedTime: the 32-bit local date and time that every found-file record
// carries (one-second resolution, years 1980-2043), and its conversions to
// calendar fields, Unix seconds, NTFS FILETIMEs and text.
//
//   bits 26-31  year - 1980     bits 12-16  hour
//   bits 22-25  month (1-12)    bits  6-11  minute
//   bits 17-21  day (1-31)      bits  0-5   second
//
// The value 0 means "unknown".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

using PackedTime = u32;

inline constexpr int kPackedTimeFirstYear = 1980;
inline constexpr int kPackedTimeLastYear = 1980 + 63;

// The fields of a date and time as written on a calendar (month and day from 1).
struct CalendarTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const CalendarTime&) const = default;
};

// Whether a conversion reads or writes the clock of the local time zone or UTC.
enum class TimeBase { kLocal, kUtc };

// Packs fields as the file-system parsers do: a year below 1980 becomes
// year + 1980 when it is below 100 and 1980 otherwise; a month outside 1..12
// or a day outside 1..31 becomes 1; an hour above 23 becomes 23; a minute or
// second above 59 becomes 59 (negative ones become 0); the year field holds
// (year - 1980) modulo 64.
PackedTime MakePackedTime(int year, int month, int day, int hour, int minute, int second);
PackedTime MakePackedTime(const CalendarTime& time);

// The raw fields of a packed value (no checking: a value read from a saved scan
// may hold month 0 or 15).
CalendarTime UnpackTime(PackedTime time);

// True when time is not 0 and its fields name a real second of the calendar
// (month 1-12, a day that exists in that month, hour 0-23, minute and second 0-59).
bool IsValidPackedTime(PackedTime time);

// "%d-%02d-%02d  %02d:%02d:%02d" (two spaces between date and time) from the raw
// fields; 0 gives "1900-01-01  00:00".
std::string FormatPackedTime(PackedTime time);

// ISO 8601 text "YYYY-MM-DDTHH:MM:SS" for listings and JSON; empty for 0 and for
// values that are not a valid calendar time.
std::string PackedTimeToIso(PackedTime time);

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space may
// stand for the 'T'). Nothing else is accepted: no zone, no fraction, no
// surrounding blanks, a year within 1980..2043 and a real calendar date.
std::optional<PackedTime> ParseIsoTime(std::string_view text);

// Seconds since 1970-01-01 00:00:00 UTC of a packed time read in the given
// clock; nothing for 0 and for invalid values.
std::optional<std::int64_t> PackedTimeToUnix(PackedTime time, TimeBase base);

// The calendar fields of Unix seconds in the given clock; nothing when the
// platform cannot convert them.
std::optional<CalendarTime> CalendarFromUnix(std::int64_t seconds, TimeBase base);

// Unix seconds packed through MakePackedTime (so years outside 1980..2043 are
// folded as the parsers fold them); 0 when the seconds cannot be converted.
PackedTime PackedTimeFromUnix(std::int64_t seconds, TimeBase base);

// An NTFS FILETIME (100 ns units since 1601-01-01 UTC) as local packed time;
// 0 for a FILETIME of 0.
PackedTime PackedTimeFromFileTime(u64 fileTime);

}  // namespace solvane
