// Sign-in throttling: failed password sign-ins are counted in the process's store (so that with
// Redis the counts hold across instances), per account and client address and per address alone.
// Once an account has SIGNIN_MAX_FAILURES_ACCOUNT failures (default 5) from one address, or an
// address SIGNIN_MAX_FAILURES_ADDRESS (default 100), within SIGNIN_THROTTLE_WINDOW seconds of the
// first one (default 900), further attempts are the ServiceError 429 "too many attempts" with a
// Retry-After of the seconds left in that window. A success clears the account's count from that
// address. SIGNIN_THROTTLE=false turns it off. IPv6 addresses are counted by their /64, the
// smallest network a client is normally given.
//
// A store that fails does not stop a sign-in: the failure is logged and the attempt goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::accounts {

struct ThrottleSettings {
  bool enabled = true;
  std::int64_t max_account_failures = 5;
  std::int64_t max_address_failures = 100;
  std::chrono::seconds window{900};

  // From the SIGNIN_* settings, read at each use.
  static ThrottleSettings FromEnv();
};

// The key under which an address is counted: itself, or its /64 for IPv6.
std::string ThrottleAddressKey(std::string_view client_address);

class SignInThrottle {
 public:
  // Before an account's password is checked: takes one attempt from the account's allowance at
  // this address (so parallel guesses cannot overrun it) and fails with 429 when the account or
  // the address has used its allowance.
  Result<void> BeginAttempt(std::uint64_t user_id, std::string_view client_address,
                            std::chrono::system_clock::time_point now) const;
  // Before a sign-in for a name that matches no account: 429 when the address has used its
  // allowance.
  Result<void> CheckAddress(std::string_view client_address,
                            std::chrono::system_clock::time_point now) const;
  // After a wrong password or an unknown name: counts one failure for the address.
  void RecordFailure(std::string_view client_address,
                     std::chrono::system_clock::time_point now) const;
  // After a success: the account's count at this address starts again.
  void RecordSuccess(std::uint64_t user_id, std::string_view client_address) const;

  // For requests that mail a code (verification, password reset): counts the request against the
  // address's allowance and fails with 429 once it is used up. The count is apart from the
  // sign-in failures; the limit and window are the same.
  Result<void> CountMailRequest(std::string_view client_address,
                                std::chrono::system_clock::time_point now) const;
};

inline constexpr SignInThrottle Throttle{};

}  // namespace folio::accounts
