// SQLite has no time type: points in time are stored as text in the server's local zone,
// "2025-07-22 12:45:05.5+08:00" (fraction of up to nine digits, trailing zeros dropped).
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"
#include "persistence/value.hpp"

namespace folio::persistence {

// The stored form of `t` in the local zone of the process (TZ).
std::string FormatSqliteTime(TimePoint t);

// Reads the stored form back, and the other forms SQLite time text takes: "T" for the blank,
// no seconds, no fraction, "Z", "+0800" or "+08" offsets, a blank before the offset, a bare date.
// Text without an offset is UTC, as SQLite's own date functions write it.
Result<TimePoint> ParseSqliteTime(std::string_view text);

}  // namespace folio::persistence
