/*
 * Pins the date texts that feeds and HTTP headers carry, and the parser that reads the HTTP form
 * back. One test formats known instants three ways and parses the last one again; the other feeds
 * the parser near misses that must give nullopt.
 */
#include "content/feed_dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>

namespace folio::content {
namespace {

using namespace std::chrono;

TEST(FeedDatesTest, WritesUtcInEnglish) {
  // A program's locale changes nothing: the names are fixed text.
  std::setlocale(LC_ALL, "C.UTF-8");
  struct Case {
    const char* name;
    Seconds t;
    const char* rfc3339;
    // For the same instant this differs from the HTTP form only in the zone: "+0000" against
    // "GMT".
    const char* rfc822;
    const char* http;
  } cases[] = {
      {"epoch", Seconds{}, "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 +0000",
       "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"leap day", sys_days{2024y / February / 29} + hours{23} + minutes{59} + seconds{59},
       "2024-02-29T23:59:59Z", "Thu, 29 Feb 2024 23:59:59 +0000", "Thu, 29 Feb 2024 23:59:59 GMT"},
      {"a Sunday in December", sys_days{2026y / December / 20} + hours{7} + minutes{5},
       "2026-12-20T07:05:00Z", "Sun, 20 Dec 2026 07:05:00 +0000", "Sun, 20 Dec 2026 07:05:00 GMT"},
      {"year 2000", sys_days{2000y / March / 1}, "2000-03-01T00:00:00Z",
       "Wed, 01 Mar 2000 00:00:00 +0000", "Wed, 01 Mar 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rfc3339(c.t), c.rfc3339);
    EXPECT_EQ(Rfc822(c.t), c.rfc822);
    EXPECT_EQ(HttpDate(c.t), c.http);
    // The round trip must give back the same second.
    EXPECT_EQ(ParseHttpDate(c.http), c.t);
  }
  // One hour apart on either side of New Year in UTC: 23:00 on 31 December is still 2025, midnight
  // is 2026.
  EXPECT_EQ(UtcYear(sys_days{2025y / December / 31} + hours{23}), 2025);
  EXPECT_EQ(UtcYear(sys_days{2026y / January / 1}), 2026);
}

TEST(FeedDatesTest, IfModifiedSinceTakesOnlyTheFixedForm) {
  // Beyond the two older HTTP date forms, these are the fixed form with one thing wrong, such as a
  // day February lacks, hour 24, a trailing space or "0x" for the day.
  const char* refused[] = {
      "",
      "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
      "Sun Nov  6 08:49:37 1994",        // asctime
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun, 0x Nov 1994 08:49:37 GMT",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHttpDate(text), std::nullopt);
  }
  // The same instant as the RFC 850 and asctime texts above, so those are refused for their form
  // and not their value.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"),
            sys_days{1994y / November / 6} + hours{8} + minutes{49} + seconds{37});
}

}  // namespace
}  // namespace folio::content
