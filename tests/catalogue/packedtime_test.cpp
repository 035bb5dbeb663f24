/*
 * Tests the packed 32-bit date-time: building it from calendar fields, unpacking it, validating,
 * two text formats, ISO parsing, and conversion to and from Unix seconds and FILETIME. A boundary
 * table checks every direction at once. Other tests cover folding of out-of-range fields, values
 * that are zero or damaged, and conversions that depend on the time zone. ScopedTimeZone sets the
 * process TZ for the conversions that use local time.
 */
#include "catalogue/packedtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace solvane {
namespace {

// Runs a block with TZ set, and restores the previous zone afterwards.
class ScopedTimeZone {
 public:
  // The old TZ is saved only when it exists, so the destructor can tell an empty value apart from
  // no value at all.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions could still use the
    // old zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Records whether TZ existed before, so the destructor either restores it or unsets it.
  bool hadZone_ = false;
};

struct BoundaryCase {
  const char* what;
  CalendarTime time;
  PackedTime packed;
  const char* text;
  const char* iso;
};

// The same table drives packing, unpacking, both texts and parsing.
const BoundaryCase kBoundaries[] = {
    {"first second", {1980, 1, 1, 0, 0, 0}, 0x00420000, "1980-01-01  00:00:00", "1980-01-01T00:00:00"},
    {"last second", {2043, 12, 31, 23, 59, 59}, 0xFF3F7EFB, "2043-12-31  23:59:59", "2043-12-31T23:59:59"},
    {"leap day", {2024, 2, 29, 13, 7, 9}, 0xB0BAD1C9, "2024-02-29  13:07:09", "2024-02-29T13:07:09"},
};

// The packed layout, shown by the shifts in ZeroAndDamagedValues, puts year-1980 at bit 26, the
// month at bit 22 and the day at bit 17. 1980-01-01 00:00:00 is therefore (1<<22)|(1<<17) =
// 0x00420000.
TEST(PackedTime, BoundaryTableBothDirections) {
  for (const BoundaryCase& c : kBoundaries) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MakePackedTime(c.time), c.packed);
    EXPECT_EQ(UnpackTime(c.packed), c.time);
    EXPECT_TRUE(IsValidPackedTime(c.packed));
    EXPECT_EQ(FormatPackedTime(c.packed), c.text);
    EXPECT_EQ(PackedTimeToIso(c.packed), c.iso);
    EXPECT_EQ(ParseIsoTime(c.iso), c.packed);
  }
}

// Years below 1980 and negative years become 1980, and 5 becomes 1985. Year 2044 becomes 1980
// because year-1980 = 64 no longer fits in the six bits above bit 26. A month or day out of range
// becomes 1, and clock fields are clamped to 0 through 23 or 0 through 59.
TEST(PackedTime, MakeFoldsOutOfRangeFieldsAsTheParsersDo) {
  struct Case {
    const char* what;
    CalendarTime in;
    CalendarTime out;
  };
  const Case cases[] = {
      {"year before 1980", {1979, 5, 5, 5, 5, 5}, {1980, 5, 5, 5, 5, 5}},
      {"two-digit year", {5, 5, 5, 5, 5, 5}, {1985, 5, 5, 5, 5, 5}},
      {"negative year", {-3, 5, 5, 5, 5, 5}, {1980, 5, 5, 5, 5, 5}},
      {"year past 2043 wraps", {2044, 5, 5, 5, 5, 5}, {1980, 5, 5, 5, 5, 5}},
      {"month 0", {2000, 0, 5, 5, 5, 5}, {2000, 1, 5, 5, 5, 5}},
      {"month 13", {2000, 13, 5, 5, 5, 5}, {2000, 1, 5, 5, 5, 5}},
      {"day 0", {2000, 5, 0, 5, 5, 5}, {2000, 5, 1, 5, 5, 5}},
      {"day 32", {2000, 5, 32, 5, 5, 5}, {2000, 5, 1, 5, 5, 5}},
      {"hour 24", {2000, 5, 5, 24, 5, 5}, {2000, 5, 5, 23, 5, 5}},
      {"minute and second 60", {2000, 5, 5, 5, 60, 60}, {2000, 5, 5, 5, 59, 59}},
      {"negative clock", {2000, 5, 5, -1, -1, -1}, {2000, 5, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UnpackTime(MakePackedTime(c.in)), c.out);
  }
}

// Zero has no valid month or day. FormatPackedTime still prints it in a shorter form without
// seconds, while the ISO and Unix conversions refuse it.
TEST(PackedTime, ZeroAndDamagedValues) {
  EXPECT_EQ(FormatPackedTime(0), "1900-01-01  00:00");
  EXPECT_EQ(PackedTimeToIso(0), "");
  EXPECT_FALSE(IsValidPackedTime(0));
  EXPECT_FALSE(PackedTimeToUnix(0, TimeBase::kUtc));
  // Fields that no calendar holds (from a saved scan or a damaged entry) are
  // shown raw but never converted.
  const PackedTime month15 = (10u << 26) | (15u << 22) | (1u << 17);
  // Each value sets one field beyond the calendar: month 15, 30 February in year 1990, and hour
  // 31, which the five bits from bit 12 can hold.
  const PackedTime feb30 = (10u << 26) | (2u << 22) | (30u << 17);
  const PackedTime hour31 = (10u << 26) | (1u << 22) | (1u << 17) | (31u << 12);
  for (PackedTime bad : {month15, feb30, hour31}) {
    EXPECT_FALSE(IsValidPackedTime(bad));
    EXPECT_EQ(PackedTimeToIso(bad), "");
    EXPECT_FALSE(PackedTimeToUnix(bad, TimeBase::kLocal));
  }
  // The display shows the stored fields as they are, so a damaged month stays visible as 15.
  EXPECT_EQ(FormatPackedTime(month15), "1990-15-01  00:00:00");
}

// Only date, date plus "T" and hh:mm, or date plus a space and hh:mm:ss are accepted. Trailing
// zones, single-digit fields, leading spaces, other separators and values out of range or off the
// calendar all return nothing.
TEST(PackedTime, ParseIsoAcceptsOnlyTheThreeForms) {
  EXPECT_EQ(ParseIsoTime("2001-02-03"), MakePackedTime(2001, 2, 3, 0, 0, 0));
  EXPECT_EQ(ParseIsoTime("2001-02-03T04:05"), MakePackedTime(2001, 2, 3, 4, 5, 0));
  EXPECT_EQ(ParseIsoTime("2001-02-03 04:05:06"), MakePackedTime(2001, 2, 3, 4, 5, 6));
  for (const char* bad : {"", "2001-2-03", "2001-02-03T", "2001-02-03T04:05:06Z", " 2001-02-03", "1979-12-31",
                          "2044-01-01", "2001-02-29", "2001-13-01", "2001-00-10", "2001-02-03T24:00",
                          "2001-02-03T23:60", "2001-02-03T23:59:60", "2001/02/03", "20x1-02-03", "2001-02-03T04-05"}) {
    EXPECT_FALSE(ParseIsoTime(bad)) << bad;
  }
}

TEST(PackedTime, UnixSecondsInUtcAndLocalTime) {
  const PackedTime first = MakePackedTime(1980, 1, 1, 0, 0, 0);
  const PackedTime last = MakePackedTime(2043, 12, 31, 23, 59, 59);
  // The first packable second, 1980-01-01 00:00:00 UTC, is Unix 315532800; the last second of 2043
  // is 2335219199.
  EXPECT_EQ(PackedTimeToUnix(first, TimeBase::kUtc), 315532800);
  EXPECT_EQ(PackedTimeToUnix(last, TimeBase::kUtc), 2335219199);
  EXPECT_EQ(PackedTimeFromUnix(315532800, TimeBase::kUtc), first);
  EXPECT_EQ(PackedTimeFromUnix(2335219199, TimeBase::kUtc), last);
  // Before 1980: folded to 1980 like any other early year.
  EXPECT_EQ(UnpackTime(PackedTimeFromUnix(0, TimeBase::kUtc)).year, 1980);

  ScopedTimeZone zone("UTC-2");  // two hours east of UTC
  // In a zone two hours east, 02:00 local is 00:00 UTC, which is the same Unix second as the first
  // UTC case.
  EXPECT_EQ(PackedTimeToUnix(MakePackedTime(1980, 1, 1, 2, 0, 0), TimeBase::kLocal), 315532800);
  EXPECT_EQ(PackedTimeFromUnix(315532800, TimeBase::kLocal), MakePackedTime(1980, 1, 1, 2, 0, 0));
  // FILETIME of 2024-02-29 13:07:09 UTC, packed as local time.
  const u64 fileTime = (1709212029ULL + 11644473600ULL) * 10'000'000ULL + 1234;
  // FILETIME counts 100-ns ticks from 1601, and 11644473600 is the seconds from 1601 to 1970. The
  // extra 1234 ticks are dropped, and 13:07 UTC is packed as 15:07 in the +2 zone.
  EXPECT_EQ(PackedTimeFromFileTime(fileTime), MakePackedTime(2024, 2, 29, 15, 7, 9));
  // A zero FILETIME gives packed zero rather than the earliest year after folding.
  EXPECT_EQ(PackedTimeFromFileTime(0), 0u);
}

}  // namespace
}  // namespace solvane
