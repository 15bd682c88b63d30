/*
 * Limits attempts with counters in the key-value store, each with a companion key that holds the
 * start of its window. BeginAttempt first reads the address counter, then raises the account
 * counter; the caller reports the outcome through RecordFailure, which raises the address counter,
 * or RecordSuccess, which deletes the account one. CountMailRequest uses a counter of its own.
 * Settings are read afresh in each public call, and store errors go through Proceed, which logs
 * them and lets the caller go on.
 */
#include "accounts/sign_in_throttle.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "frame/client_address.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"
#include "security/kv_store.hpp"

namespace folio::accounts {
namespace {

using Clock = std::chrono::system_clock;

// The prefixes keep the three kinds of counter apart, so one address can have a sign-in count and
// a mail count at the same time.
constexpr char kAccountPrefix[] = "signin_throttle:account:";
constexpr char kAddressPrefix[] = "signin_throttle:address:";
constexpr char kMailPrefix[] = "mail_throttle:address:";
// Beside each counter: when its window began, in seconds since the epoch.
constexpr char kSinceSuffix[] = ":since";

std::int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The whole text must be one number that fits: an empty string, "12x" and an overflowing value all
// give nullopt.
std::optional<std::int64_t> ParseCount(const std::string& text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<std::int64_t> ReadCounter(security::KVStore& store, const std::string& key) {
  auto value = store.Get(key);
  if (!value) return std::move(value).error();
  // No key means nothing has been counted yet, which is a count of zero and not an error.
  if (!value->has_value()) return 0;
  auto n = ParseCount(**value);
  if (!n) return Error("throttle counter is not a number");
  return *n;
}

// Adds one to the counter and returns the new count; the first count notes its window's start.
Result<std::int64_t> AddOne(security::KVStore& store, const std::string& key,
                            const ThrottleSettings& settings, Clock::time_point now) {
  auto n = store.Increment(key, settings.window);
  if (!n) return n;
  // Only the call that opens a window notes the start; later ones must leave it, or the time
  // reported by TooMany would keep moving. If this write fails the increment still stands.
  if (*n == 1) {
    auto noted = store.Set(key + kSinceSuffix, std::to_string(Seconds(now)), settings.window);
    if (!noted) return std::move(noted).error();
  }
  return n;
}

// 429 with the seconds left in the counter's window (the whole window when its start is lost).
Error TooMany(security::KVStore& store, const std::string& key, const ThrottleSettings& settings,
              Clock::time_point now) {
  std::int64_t left = settings.window.count();
  auto since = store.Get(key + kSinceSuffix);
  if (since && since->has_value()) {
    // With a start of 1000, a window of 900 and now at 1300, 1000 + 900 - 1300 leaves 600 seconds.
    if (auto start = ParseCount(**since)) left = *start + settings.window.count() - Seconds(now);
  }
  // A window already over would give zero or less, so at least 1 is sent. The inner max keeps the
  // upper bound from falling below the lower one, which std::clamp requires.
  left = std::clamp<std::int64_t>(left, 1, std::max<std::int64_t>(settings.window.count(), 1));
  return frame::errs::WithRetryAfter(429, "too many attempts", left);
}

// A store that cannot count does not lock everyone out; it is logged instead.
Result<void> Proceed(const Error& cause) {
  log::Error("Sign-in throttle unavailable: " + cause.Text());
  return Ok();
}

Result<void> CheckAddressWith(security::KVStore& store, const ThrottleSettings& settings,
                              std::string_view client_address, Clock::time_point now) {
  const std::string key = kAddressPrefix + ThrottleAddressKey(client_address);
  auto failures = ReadCounter(store, key);
  if (!failures) return Proceed(failures.error());
  // The current attempt is not in this count yet, hence >=: with a limit of 100, the hundredth
  // recorded failure blocks the next attempt.
  if (*failures >= settings.max_address_failures) return TooMany(store, key, settings, now);
  return Ok();
}

std::string AccountKey(std::uint64_t user_id, std::string_view client_address) {
  return kAccountPrefix + std::to_string(user_id) + ":" + ThrottleAddressKey(client_address);
}

}  // namespace

ThrottleSettings ThrottleSettings::FromEnv() {
  using frame::Env;
  ThrottleSettings s;
  s.enabled = Env.GetAsBool("SIGNIN_THROTTLE", true);
  s.max_account_failures = Env.GetAsInt("SIGNIN_MAX_FAILURES_ACCOUNT", 5);
  s.max_address_failures = Env.GetAsInt("SIGNIN_MAX_FAILURES_ADDRESS", 100);
  // At least one second, so a zero or negative setting cannot produce an empty window.
  s.window =
      std::chrono::seconds(std::max<std::int64_t>(Env.GetAsInt("SIGNIN_THROTTLE_WINDOW", 900), 1));
  return s;
}

// Text without a colon is used unchanged, as is text that does not parse. Otherwise the first
// eight bytes are written in full, so different spellings of one network share a key:
// 2001:db8:1:2::5 gives 2001:0db8:0001:0002::/64.
std::string ThrottleAddressKey(std::string_view client_address) {
  if (client_address.find(':') == std::string_view::npos) return std::string(client_address);
  auto net = frame::ParseCidr(std::string(client_address) + "/64");
  if (!net) return std::string(client_address);
  // The first four groups of the address, as hexadecimal.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[net->bytes[i] >> 4];
    out += kHex[net->bytes[i] & 0x0F];
    if (i % 2 == 1) out += ':';
  }
  return out + ":/64";
}

Result<void> SignInThrottle::BeginAttempt(std::uint64_t user_id, std::string_view client_address,
                                          Clock::time_point now) const {
  const ThrottleSettings settings = ThrottleSettings::FromEnv();
  if (!settings.enabled) return Ok();
  security::KVStore& store = security::KV.GetInstance();
  // Checked before the account counter is raised, so an attempt refused for its address takes
  // nothing from the account's allowance.
  if (auto address = CheckAddressWith(store, settings, client_address, now); !address) {
    return address;
  }
  const std::string key = AccountKey(user_id, client_address);
  auto attempts = AddOne(store, key, settings, now);
  if (!attempts) return Proceed(attempts.error());
  // The count already includes this attempt, hence > where the address check has >=: with a limit
  // of 5, attempts 1 to 5 pass and the sixth is refused.
  if (*attempts > settings.max_account_failures) return TooMany(store, key, settings, now);
  return Ok();
}

Result<void> SignInThrottle::CheckAddress(std::string_view client_address,
                                          Clock::time_point now) const {
  const ThrottleSettings settings = ThrottleSettings::FromEnv();
  if (!settings.enabled) return Ok();
  return CheckAddressWith(security::KV.GetInstance(), settings, client_address, now);
}

void SignInThrottle::RecordFailure(std::string_view client_address, Clock::time_point now) const {
  const ThrottleSettings settings = ThrottleSettings::FromEnv();
  if (!settings.enabled) return;
  auto counted = AddOne(security::KV.GetInstance(),
                        kAddressPrefix + ThrottleAddressKey(client_address), settings, now);
  // The sign-in has already failed for its own reason, so a store error is only logged.
  if (!counted) (void)Proceed(counted.error());
}

void SignInThrottle::RecordSuccess(std::uint64_t user_id, std::string_view client_address) const {
  if (!ThrottleSettings::FromEnv().enabled) return;
  security::KVStore& store = security::KV.GetInstance();
  const std::string key = AccountKey(user_id, client_address);
  // The noted window start stays behind; the next AddOne counts from 1 again and overwrites it.
  if (auto cleared = store.Delete(key); !cleared) (void)Proceed(cleared.error());
}

Result<void> SignInThrottle::CountMailRequest(std::string_view client_address,
                                              Clock::time_point now) const {
  const ThrottleSettings settings = ThrottleSettings::FromEnv();
  if (!settings.enabled) return Ok();
  security::KVStore& store = security::KV.GetInstance();
  const std::string key = kMailPrefix + ThrottleAddressKey(client_address);
  auto requests = AddOne(store, key, settings, now);
  if (!requests) return Proceed(requests.error());
  // As in BeginAttempt, the request itself is counted first, so exactly max_address_failures
  // requests pass in a window.
  if (*requests > settings.max_address_failures) return TooMany(store, key, settings, now);
  return Ok();
}

}  // namespace folio::accounts
