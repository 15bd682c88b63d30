// Password hashing: SHA-256 of password + site-wide salt, then bcrypt at cost 10.
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::security {

class PasswordUtils {
 public:
  // The 60-character "$2a$10$..." bcrypt hash of addSalt(password, salt), with a fresh bcrypt
  // salt from the operating system. Fails for an empty salt and when the random source fails.
  Result<std::string> HashPassword(std::string_view password, std::string_view salt) const;

  // True when `hashed_password` is a bcrypt hash ($2a$, $2b$ or $2y$, any cost) of
  // addSalt(password, salt). False for an empty hash or salt, a text that is not a bcrypt hash
  // and any other problem; never an error.
  bool VerifyPassword(std::string_view password, std::string_view hashed_password,
                      std::string_view salt) const;

  // The pre-hash: SHA-256 of the password's bytes followed by the salt's, as 64 lower-case hex
  // digits. Always 64 bytes, so bcrypt's 72-byte limit never truncates a password.
  std::string addSalt(std::string_view password, std::string_view salt) const;
};

inline constexpr PasswordUtils Password{};

}  // namespace folio::security
