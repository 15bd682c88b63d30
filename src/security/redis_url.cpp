/*
 * Turns a REDIS_URL into a RedisEndpoint and prints one back without its credentials. The parser
 * peels the text from the outside in: scheme, then the path after the first slash, then the user
 * info before the last '@', and finally host and port. Parts that are left out keep the defaults
 * of RedisEndpoint. The first problem found ends the parse with fixed text that quotes nothing
 * from the URL.
 */
#include "security/redis_url.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "frame/form_encoding.hpp"

namespace folio::security {
namespace {

Error UrlError(std::string_view what) { return Error("REDIS_URL: " + std::string(what)); }

// The digit check comes first because from_chars would take a minus sign for a signed T. Overflow
// of T and a value above `max` both give nullopt: "65536" fits a uint32 but not a port.
template <typename T>
std::optional<T> Decimal(std::string_view text, T max) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string RedisEndpoint::Describe() const {
  std::string out = tls ? "rediss://" : "redis://";
  const bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  out += ':' + std::to_string(port) + '/' + std::to_string(db);
  return out;
}

Result<RedisEndpoint> ParseRedisUrl(std::string_view url) {
  RedisEndpoint endpoint;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    endpoint.tls = true;
    rest = url.substr(9);
  } else {
    return UrlError("the scheme must be redis:// or rediss://");
  }
  // This looks at the user info too, so a password must write these two as %3F and %23.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return UrlError("a query or fragment is not supported");
  }
  // The first slash ends the authority, so a slash in a password must be written %2F.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  // The password may itself hold '@' when not escaped; the host follows the last one.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Split before decoding, at the first colon: "u:a:b" is user "u" with password "a:b".
    const std::size_t colon = userinfo.find(':');
    auto username = frame::PercentDecode(userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos
                        ? std::optional<std::string>("")
                        : frame::PercentDecode(userinfo.substr(colon + 1));
    if (!username || !password) return UrlError("malformed percent-escape in the user info");
    if (password->empty() && !username->empty()) return UrlError("a user name needs a password");
    endpoint.username = std::move(*username);
    endpoint.password = std::move(*password);
  }

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlError("unclosed '[' in the host");
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return UrlError("unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) return UrlError("empty port");
    }
  } else {
    // An IPv6 literal needs its brackets: a bare "::1" is cut at its first colon and fails with no
    // host.
    const std::size_t colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return UrlError("empty port");
    }
  }
  if (endpoint.host.empty()) return UrlError("no host");
  if (!port_text.empty()) {
    auto port = Decimal<std::uint32_t>(port_text, 65535);
    if (!port || *port == 0) return UrlError("the port must be a number from 1 to 65535");
    endpoint.port = static_cast<std::uint16_t>(*port);
  }
  if (!path.empty()) {
    auto db = Decimal<std::int64_t>(path, std::numeric_limits<std::int32_t>::max());
    if (!db) return UrlError("the path must be a database number");
    endpoint.db = *db;
  }
  return endpoint;
}

}  // namespace folio::security
