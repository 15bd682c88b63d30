// Dates as feeds and sitemaps write them, in UTC and in English whatever the process's locale.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace folio::content {

using Seconds = std::chrono::sys_seconds;

// RFC 3339 / W3C datetime: "2026-12-21T13:51:22Z".
std::string Rfc3339(Seconds t);

// RFC 822 as RSS 2.0 writes it (four-digit year): "Mon, 21 Dec 2026 13:51:22 +0000".
std::string Rfc822(Seconds t);

// RFC 9110 HTTP-date for Last-Modified: "Mon, 21 Dec 2026 13:51:22 GMT".
std::string HttpDate(Seconds t);

// Parses an HTTP-date in its preferred form (IMF-fixdate), as If-Modified-Since carries it; the
// obsolete forms and anything else give nullopt, which a caller treats as no condition.
std::optional<Seconds> ParseHttpDate(std::string_view text);

// The UTC calendar year of `t`.
int UtcYear(Seconds t);

}  // namespace folio::content
