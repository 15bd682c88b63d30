// Where the shared store lives: the parts of a REDIS_URL
// (redis://[user:password@]host[:port][/db], rediss:// for TLS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::security {

struct RedisEndpoint {
  bool tls = false;
  std::string host;  // a name or an IP literal (IPv6 without its brackets)
  std::uint16_t port = 6379;
  std::string username;  // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;

  // "redis://host:port/db" (or rediss://) without user or password: safe for logs.
  std::string Describe() const;
};

// The endpoint of `url`. User and password are percent-decoded. Fails on another scheme, a
// missing host, a bad port or database number, a user without a password, a query or a
// fragment; no error text holds the password.
Result<RedisEndpoint> ParseRedisUrl(std::string_view url);

}  // namespace folio::security
