/*
 * Writes UTC times as feed, sitemap and HTTP header text, and reads the HTTP form back. The
 * writers break a time into calendar and clock fields with Split and append them through
 * AppendNumber, with names from fixed English tables, so no locale takes part. ParseHttpDate works
 * the other way, from fixed character positions.
 */
#include "content/feed_dates.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace folio::content {
namespace {

namespace chr = std::chrono;

// Indexed by Parts::weekday, so Sunday must stay first.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
  int year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  long long hour, minute, second;
};

// Floors to the day rather than truncating, so times before 1970 also work: one second before the
// epoch falls on 1969-12-31, leaving a clock of 23:59:59 and not a negative one.
Parts Split(Seconds t) {
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::seconds> clock{t - day};
  return Parts{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               chr::weekday{day}.c_encoding(),
               clock.hours().count(),
               clock.minutes().count(),
               clock.seconds().count()};
}

// `width` is a minimum: 7 at width 2 gives "07", and a longer number is written whole. The sign
// comes before the padding and doesn't count towards it, so -5 gives "-05".
void AppendNumber(std::string& out, long long value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, end);
}

// "Mon, 21 Dec 2026 13:51:22" then `zone`.
std::string DayMonthYearTime(Seconds t, const char* zone) {
  const Parts p = Split(t);
  std::string out = kWeekdays[p.weekday];
  out += ", ";
  AppendNumber(out, p.day, 2);
  out.push_back(' ');
  out += kMonths[p.month - 1];
  out.push_back(' ');
  AppendNumber(out, p.year, 4);
  out.push_back(' ');
  AppendNumber(out, p.hour, 2);
  out.push_back(':');
  AppendNumber(out, p.minute, 2);
  out.push_back(':');
  AppendNumber(out, p.second, 2);
  out += zone;
  return out;
}

// Reads exactly `n` digits from `at`. Signs and spaces fail, which a general number parser might
// let through.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string Rfc3339(Seconds t) {
  const Parts p = Split(t);
  std::string out;
  out.reserve(20);
  AppendNumber(out, p.year, 4);
  out.push_back('-');
  AppendNumber(out, p.month, 2);
  out.push_back('-');
  AppendNumber(out, p.day, 2);
  out.push_back('T');
  AppendNumber(out, p.hour, 2);
  out.push_back(':');
  AppendNumber(out, p.minute, 2);
  out.push_back(':');
  AppendNumber(out, p.second, 2);
  out.push_back('Z');
  return out;
}

std::string Rfc822(Seconds t) { return DayMonthYearTime(t, " +0000"); }

std::string HttpDate(Seconds t) { return DayMonthYearTime(t, " GMT"); }

// Month names must match in case. The weekday's three characters are not compared with the date.
std::optional<Seconds> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  unsigned month = 0;
  // Stays 0 when no name matches, which is refused below; "Nov" at index 10 gives 11.
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  const auto day = Digits(text, 5, 2), year = Digits(text, 12, 4), hour = Digits(text, 17, 2),
             minute = Digits(text, 20, 2), second = Digits(text, 23, 2);
  if (month == 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
  const chr::year_month_day ymd{chr::year{*year}, chr::month{month},
                                chr::day{static_cast<unsigned>(*day)}};
  // ok() turns away days the month doesn't have, such as 31 Feb. Second 60 is let through because
  // HTTP dates allow a leap second.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // sys_seconds has no leap seconds, so 23:59:60 becomes 23:59:59 instead of running into the next
  // day.
  return chr::sys_days{ymd} + chr::hours{*hour} + chr::minutes{*minute} +
         chr::seconds{std::min(*second, 59)};
}

int UtcYear(Seconds t) {
  return static_cast<int>(chr::year_month_day{chr::floor<chr::days>(t)}.year());
}

}  // namespace folio::content
