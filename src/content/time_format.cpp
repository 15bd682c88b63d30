/*
 * Converts between `TimePoint` and RFC 3339 text. Formatting writes UTC; parsing reads the fields
 * up to the seconds at fixed positions, then moves a cursor, `at`, over the optional fraction and
 * the zone, and must finish exactly at the end of the text. Neither direction consults the
 * machine's time zone.
 */
#include "content/time_format.hpp"

#include <chrono>
#include <cstdio>

namespace folio::content {
namespace {

// Checks the length itself, so `at` may lie past the end. `out` can hold a partial value after a
// failure.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRfc3339(TimePoint t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps times before 1970 right: half a second before the
  // epoch falls on day -1, leaving 23:59:59.5.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

std::optional<TimePoint> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // 20 is the 19 characters up to the seconds plus at least a zone letter; testing it before
  // `s[4]` keeps the fixed indexes in range.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // A leap second is read as the last second of its minute. Years are kept within what a
  // nanosecond clock holds, with room to spare.
  if (y < 1900 || y > 2200) return std::nullopt;
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;
  std::size_t at = 19;
  microseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    std::int64_t us = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits seven to nine are counted but dropped, not rounded. `.5` reads as 5, and the
      // padding below makes it 500000.
      if (digits < 6) us = us * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    for (std::size_t i = digits; i < 6; ++i) us *= 10;
    fraction = microseconds{us};
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    // The sign covers hours and minutes alike: `-03:30` is -210 minutes, and subtracting it below
    // turns 10:00 into 13:30 UTC.
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + fraction;
  return TimePoint{duration_cast<TimePoint::duration>((local - offset).time_since_epoch())};
}

}  // namespace folio::content
