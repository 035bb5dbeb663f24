/*
 * Packs local dates and times into 32-bit values and converts them to and from calendar fields,
 * ISO text, Unix seconds and NTFS FILETIMEs. Everything goes through CalendarTime: MakePackedTime
 * clamps the fields and shifts them into place, and UnpackTime masks them out again without
 * checking. IsValidCalendar is the single check behind IsValidPackedTime, ParseIsoTime and the
 * Unix conversions. Zone handling is left to the C library's timegm, mktime, gmtime_r and
 * localtime_r.
 */
#include "catalogue/packedtime.h"

#include <cstdio>
#include <ctime>

namespace solvane {

namespace {

// Shift amounts matching the bit layout in the header; the second sits in the low six bits with no
// shift.
constexpr int kYearShift = 26;
constexpr int kMonthShift = 22;
constexpr int kDayShift = 17;
constexpr int kHourShift = 12;
constexpr int kMinuteShift = 6;

// Seconds between 1601-01-01 and 1970-01-01, and FILETIME units per second.
constexpr std::int64_t kFileTimeEpochDelta = 11644473600;
// A FILETIME counts 100 ns ticks, so there are ten million per second.
constexpr u64 kFileTimeUnitsPerSecond = 10'000'000;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  // The values for a non-leap year; February is corrected for leap years below.
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidCalendar(const CalendarTime& t) {
  return t.year >= kPackedTimeFirstYear && t.year <= kPackedTimeLastYear && t.month >= 1 && t.month <= 12 &&
         t.day >= 1 && t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// Reads exactly `digits` decimal digits at text[pos].
bool ReadNumber(std::string_view text, std::size_t pos, std::size_t digits, int& value) {
  // Digits past the end of the text fail the read instead of reading out of range.
  if (pos + digits > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

PackedTime MakePackedTime(int year, int month, int day, int hour, int minute, int second) {
  // Two-digit years are taken as offsets from 1980, so 24 becomes 2004; any other year before
  // 1980, such as 1970, becomes 1980.
  if (year < kPackedTimeFirstYear) year = (year >= 0 && year < 100) ? year + 1980 : 1980;
  if (month < 1 || month > 12) month = 1;
  if (day < 1 || day > 31) day = 1;
  hour = hour < 0 ? 0 : (hour > 23 ? 23 : hour);
  minute = minute < 0 ? 0 : (minute > 59 ? 59 : minute);
  second = second < 0 ? 0 : (second > 59 ? 59 : second);
  // Years past 2043 wrap around: 2050 gives field 6 and unpacks as 1986. For 2004-03-15 10:30:45
  // the result is 0x60000000 | 0xC00000 | 0x1E0000 | 0xA000 | 0x780 | 0x2D = 0x60DEA7AD.
  const u32 yearField = static_cast<u32>(year - kPackedTimeFirstYear) % 64;
  return (yearField << kYearShift) | (static_cast<u32>(month) << kMonthShift) | (static_cast<u32>(day) << kDayShift) |
         (static_cast<u32>(hour) << kHourShift) | (static_cast<u32>(minute) << kMinuteShift) | static_cast<u32>(second);
}

PackedTime MakePackedTime(const CalendarTime& time) {
  return MakePackedTime(time.year, time.month, time.day, time.hour, time.minute, time.second);
}

CalendarTime UnpackTime(PackedTime time) {
  CalendarTime t;
  // The year field is the top six bits, so no mask is needed.
  t.year = kPackedTimeFirstYear + static_cast<int>(time >> kYearShift);
  t.month = static_cast<int>((time >> kMonthShift) & 0xF);
  t.day = static_cast<int>((time >> kDayShift) & 0x1F);
  // Five bits can hold up to 31, so a corrupt value can unpack with an hour above 23; validity is
  // checked separately.
  t.hour = static_cast<int>((time >> kHourShift) & 0x1F);
  t.minute = static_cast<int>((time >> kMinuteShift) & 0x3F);
  t.second = static_cast<int>(time & 0x3F);
  return t;
}

bool IsValidPackedTime(PackedTime time) { return time != 0 && IsValidCalendar(UnpackTime(time)); }

std::string FormatPackedTime(PackedTime time) {
  // Zero has its own fixed text, which has no seconds field.
  if (time == 0) return "1900-01-01  00:00";
  const CalendarTime t = UnpackTime(time);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d  %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::string PackedTimeToIso(PackedTime time) {
  if (!IsValidPackedTime(time)) return {};
  const CalendarTime t = UnpackTime(time);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::optional<PackedTime> ParseIsoTime(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  CalendarTime t;
  // Only the three exact lengths pass; anything else, including a trailing zone or fraction, is
  // refused.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  if (!ReadNumber(text, 0, 4, t.year) || text[4] != '-' || !ReadNumber(text, 5, 2, t.month) || text[7] != '-' ||
      !ReadNumber(text, 8, 2, t.day)) {
    return std::nullopt;
  }
  // Lengths 16 and 19 both carry hours and minutes; only 19 carries seconds.
  if (text.size() >= 16) {
    if ((text[10] != 'T' && text[10] != ' ') || !ReadNumber(text, 11, 2, t.hour) || text[13] != ':' ||
        !ReadNumber(text, 14, 2, t.minute)) {
      return std::nullopt;
    }
  }
  if (text.size() == 19 && (text[16] != ':' || !ReadNumber(text, 17, 2, t.second))) {
    return std::nullopt;
  }
  // Fields the text omitted keep their default of 0, so a date alone packs as midnight.
  if (!IsValidCalendar(t)) return std::nullopt;
  return MakePackedTime(t);
}

std::optional<std::int64_t> PackedTimeToUnix(PackedTime time, TimeBase base) {
  if (!IsValidPackedTime(time)) return std::nullopt;
  const CalendarTime t = UnpackTime(time);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide for itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // timegm is not standard C++ but is available as a common platform extension.
  const std::time_t seconds = base == TimeBase::kUtc ? timegm(&tm) : std::mktime(&tm);
  // Every valid packed time lies after 1970 in any zone, so -1 is a failure.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<CalendarTime> CalendarFromUnix(std::int64_t seconds, TimeBase base) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm tm{};
  const bool ok = base == TimeBase::kUtc ? gmtime_r(&value, &tm) != nullptr : localtime_r(&value, &tm) != nullptr;
  if (!ok) return std::nullopt;
  CalendarTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // A C library can report second 60; the packed format stops at 59.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second
  return t;
}

PackedTime PackedTimeFromUnix(std::int64_t seconds, TimeBase base) {
  const std::optional<CalendarTime> t = CalendarFromUnix(seconds, base);
  // Zero here doubles as "unknown" when the conversion fails.
  return t ? MakePackedTime(*t) : 0;
}

PackedTime PackedTimeFromFileTime(u64 fileTime) {
  if (fileTime == 0) return 0;
  // Sub-second ticks are dropped. For example, 116444736000000000 gives 0 Unix seconds, which is
  // 1970 local time and is then folded by MakePackedTime into a 1980 date.
  const auto seconds = static_cast<std::int64_t>(fileTime / kFileTimeUnitsPerSecond) - kFileTimeEpochDelta;
  return PackedTimeFromUnix(seconds, TimeBase::kLocal);
}

}  // namespace solvane
