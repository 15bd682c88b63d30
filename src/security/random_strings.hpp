// Unguessable strings (session keys, verification codes, sign-in states) drawn from OpenSSL's
// generator, which is seeded from the operating system and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::security {

inline constexpr std::string_view kDefaultCharset =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

class StringsUtils {
 public:
  // `length` symbols of kDefaultCharset, each drawn uniformly and independently.
  Result<std::string> GenerateRandomString(std::int64_t length) const;

  // `length` symbols of `charset` (each byte one symbol; empty means kDefaultCharset), each drawn
  // uniformly and independently. Fails for a negative length and when the generator fails.
  Result<std::string> GenerateRandomStringWithCharset(std::int64_t length,
                                                      std::string_view charset) const;
};

inline constexpr StringsUtils Strings{};

}  // namespace folio::security
