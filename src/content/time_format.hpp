// Points in time on the wire: RFC 3339.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "content/records.hpp"

namespace folio::content {

// "2026-12-21T13:51:22Z", with ".ffffff" (trailing zeros dropped) when there is a fraction.
std::string FormatRfc3339(TimePoint t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" ("t" and "z" too; a blank for "T"); nullopt for
// anything else, an impossible date or time and years outside 1900..2200 included. The fraction is
// kept to microseconds.
std::optional<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace folio::content
