/*
 * Converts between points in time and their SQLite text. Formatting splits the nanosecond count
 * into whole seconds and a fraction, then takes the calendar fields and the zone offset from the C
 * library's local time. Parsing moves one Scanner from left to right over date, clock, fraction
 * and offset, checks the ranges, and subtracts the offset to reach UTC. No state is kept between
 * calls.
 */
#include "persistence/time_text.hpp"

#include <time.h>

#include <cstdio>

namespace folio::persistence {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A cursor over text that it does not own. A failed Digits may already have moved past some
// digits, so callers give up on failure instead of trying another form.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool PeekDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Checks no bound: call it only after a Peek or PeekDigit has succeeded.
  char Next() { return s_[i_++]; }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!PeekDigit()) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// No offset counts as zero, and text left over after an offset is an error. "-05:30" gives -(5 *
// 3600 + 30 * 60) = -19800.
bool ParseOffset(Scanner& sc, int& offset_seconds) {
  offset_seconds = 0;
  if (sc.AtEnd()) return true;
  if (sc.Take('Z') || sc.Take('z')) return sc.AtEnd();
  if (!sc.Peek('+') && !sc.Peek('-')) return false;
  const int sign = sc.Next() == '-' ? -1 : 1;
  int hh = 0;
  int mm = 0;
  if (!sc.Digits(2, hh)) return false;
  if (!sc.AtEnd()) {
    sc.Take(':');
    if (!sc.Digits(2, mm)) return false;
  }
  if (hh > 23 || mm > 59) return false;
  offset_seconds = sign * (hh * 3600 + mm * 60);
  return sc.AtEnd();
}

}  // namespace

std::string FormatSqliteTime(TimePoint t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, which become second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // Padding to nine digits keeps leading zeros: 50000000 prints as ".050000000" and is cut to
  // ".05". A nonzero fraction has a nonzero digit, which ends the trimming before the point.
  if (frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits(buf, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the division must work on a positive number: -19800 becomes
  // "-05:30".
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

Result<TimePoint> ParseSqliteTime(std::string_view text) {
  auto fail = [&] { return Error("unable to parse time \"" + std::string(text) + "\""); };
  Scanner sc(text);
  int year = 0;
  int month = 0;
  int day = 0;
  if (!sc.Digits(4, year) || !sc.Take('-') || !sc.Digits(2, month) || !sc.Take('-') ||
      !sc.Digits(2, day)) {
    return fail();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses dates such as 30 February before they are turned into a day count.
  if (!ymd.ok()) return fail();
  int hh = 0;
  int mm = 0;
  int ss = 0;
  std::int64_t frac_ns = 0;
  int offset = 0;
  if (!sc.AtEnd()) {
    if (!sc.Take(' ') && !sc.Take('T')) return fail();
    if (!sc.Digits(2, hh) || !sc.Take(':') || !sc.Digits(2, mm)) return fail();
    if (sc.Take(':')) {
      if (!sc.Digits(2, ss)) return fail();
      if (sc.Take('.')) {
        if (!sc.PeekDigit()) return fail();
        // The weight of the first fraction digit in nanoseconds: ".25" adds 200000000 and
        // 50000000. After nine digits it is 0, so further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (sc.PeekDigit()) {
          const int d = sc.Next() - '0';
          frac_ns += d * scale;
          scale /= 10;
        }
      }
    }
    // Second 60, a leap second, is accepted and carries into the next minute in the sum below.
    if (hh > 23 || mm > 59 || ss > 60) return fail();
    sc.Take(' ');
    if (!ParseOffset(sc, offset)) return fail();
  }
  const auto days = std::chrono::sys_days{ymd};
  const auto local = days + std::chrono::hours{hh} + std::chrono::minutes{mm} + seconds{ss};
  // The offset is how far local time runs ahead of UTC: 12:45:05 at +08:00 becomes 04:45:05.
  const auto utc = local - seconds{offset};
  return TimePoint{
      duration_cast<TimePoint::duration>(utc.time_since_epoch() + nanoseconds{frac_ns})};
}

}  // namespace folio::persistence
