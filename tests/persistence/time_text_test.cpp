/*
 * Checks the conversion between time points and SQLite time text in both directions. Formatting
 * depends on the process time zone, so those tests switch TZ through a fixture that puts the old
 * value back. Parsing is tested with fixed texts for accepted and refused forms, and a final test
 * joins both halves by formatting random instants and parsing them again.
 */
#include "persistence/time_text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <random>
#include <string>

namespace folio::persistence {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// 2025-07-22 04:45:05 UTC.
const TimePoint kBase =
    TimePoint{sys_days{std::chrono::July / 22 / 2025} + hours{4} + minutes{45} + seconds{5}};

class ZoneTest : public ::testing::Test {
 protected:
  // The C library caches the zone, so tzset has to follow each change of TZ.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer getenv returned. An
    // empty optional records that TZ was not set at all, which differs from an empty value.
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// The winter case goes back 180 days to 2025-01-23 04:45:05 UTC, which at -05:00 is still the
// evening of the 22nd. The case before 1970 needs rounding towards the past: one nanosecond before
// the epoch is second 59 plus .999999999, not a negative fraction.
TEST_F(ZoneTest, FormatsInTheLocalZone) {
  struct Case {
    const char* name;
    const char* tz;
    TimePoint t;
    const char* want;
  } cases[] = {
      {"half a second", "Asia/Shanghai", kBase + milliseconds{500}, "2025-07-22 12:45:05.5+08:00"},
      {"whole second has no point", "Asia/Shanghai", kBase, "2025-07-22 12:45:05+08:00"},
      {"nine digits", "Asia/Shanghai", kBase + nanoseconds{123456789},
       "2025-07-22 12:45:05.123456789+08:00"},
      {"trailing zeros dropped", "Asia/Shanghai", kBase + nanoseconds{120000},
       "2025-07-22 12:45:05.00012+08:00"},
      {"negative offset in summer", "America/New_York", kBase, "2025-07-22 00:45:05-04:00"},
      {"negative offset in winter", "America/New_York", kBase - hours{24 * 180},
       "2025-01-22 23:45:05-05:00"},
      {"UTC", "UTC", kBase, "2025-07-22 04:45:05+00:00"},
      {"half-hour zone", "Asia/Kolkata", kBase, "2025-07-22 10:15:05+05:30"},
      {"before 1970", "UTC", TimePoint{} - nanoseconds{1}, "1969-12-31 23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetZone(c.tz);
    EXPECT_EQ(FormatSqliteTime(c.t), c.want);
  }
}

// Offsets are subtracted to reach UTC: 00:45:05 -04:00 becomes 04:45:05. Digits after the ninth
// are dropped, and missing seconds or a missing time of day count as zero.
TEST(TimeTextTest, ParsesTheFormsSqliteTimeTextTakes) {
  struct Case {
    const char* name;
    const char* text;
    TimePoint want;
  } cases[] = {
      {"stored form", "2025-07-22 12:45:05.5+08:00", kBase + milliseconds{500}},
      {"no fraction", "2025-07-22 12:45:05+08:00", kBase},
      {"nine digits", "2025-07-22 12:45:05.123456789+08:00", kBase + nanoseconds{123456789}},
      {"more than nine digits", "2025-07-22 04:45:05.1234567891Z", kBase + nanoseconds{123456789}},
      {"T separator", "2025-07-22T12:45:05+08:00", kBase},
      {"Z", "2025-07-22T04:45:05Z", kBase},
      {"no offset is UTC", "2025-07-22 04:45:05", kBase},
      {"milliseconds no offset", "2025-07-22 04:45:05.250", kBase + milliseconds{250}},
      {"offset without colon", "2025-07-22 12:45:05+0800", kBase},
      {"hour offset", "2025-07-22 12:45:05+08", kBase},
      {"blank before offset", "2025-07-22 00:45:05 -04:00", kBase},
      {"no seconds", "2025-07-22 04:45", kBase - seconds{5}},
      {"date only", "2025-07-22", TimePoint{sys_days{std::chrono::July / 22 / 2025}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseSqliteTime(c.text);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.want);
  }
}

// Covers values out of range, such as February 30 and hour 24, as well as wrong separators and
// text left over after a complete time.
TEST(TimeTextTest, RejectsWhatIsNoTime) {
  const char* cases[] = {
      "",
      "now",
      "2025-13-01 00:00:00",
      "2025-02-30",
      "2025-07-22 24:00:00",
      "2025-07-22 12:60",
      "2025-07-22 12:45:05+08:00 extra",
      "2025-07-22 12:45:05.",
      "2025/07/22",
      "25-07-22",
      "2025-07-22 12:45:05+25:00",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = ParseSqliteTime(text);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().Text().find("unable to parse time"), std::string::npos);
  }
}

// The fixed seed makes a failure repeatable. The hour that occurs twice when summer time ends
// stays unambiguous because the text carries its offset.
TEST_F(ZoneTest, RoundTripsToTheNanosecond) {
  std::mt19937_64 rng(7);
  for (const char* tz : {"Asia/Shanghai", "America/New_York", "Europe/Berlin", "UTC"}) {
    SCOPED_TRACE(tz);
    SetZone(tz);
    for (int i = 0; i < 200; ++i) {
      // Anywhere between 1971 and 2100, DST changes included.
      const auto ns = static_cast<std::int64_t>(rng() % 4'100'000'000'000'000'000ULL);
      // The added 31,536,000 seconds are 365 days, which move the start from 1970 to 1971. The
      // largest sum is about 4.13e18, well inside a signed 64-bit count.
      const TimePoint t{nanoseconds{ns + 31'536'000'000'000'000}};
      auto back = ParseSqliteTime(FormatSqliteTime(t));
      ASSERT_TRUE(back) << FormatSqliteTime(t);
      ASSERT_EQ(*back, t) << FormatSqliteTime(t);
    }
  }
}

}  // namespace
}  // namespace folio::persistence
