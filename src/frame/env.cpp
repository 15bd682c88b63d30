/*
 * Reads settings from the process environment as text, integers, booleans or the run mode. The
 * getters fetch through Lookup, which turns an unset variable into an empty string, so unset and
 * empty look the same to callers. The typed getters then pass the text to ParseInt or ParseBool,
 * which touch no environment and report failure as nullopt. Nothing is cached.
 */
#include "frame/env.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace folio::frame {
namespace {

std::string Lookup(std::string_view key) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy of the
  // key.
  const char* v = std::getenv(std::string(key).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string EnvUtils::Get(std::string_view key) const { return Lookup(key); }

std::string EnvUtils::Get(std::string_view key, std::string_view default_value) const {
  std::string v = Lookup(key);
  return v.empty() ? std::string(default_value) : v;
}

std::optional<std::int64_t> EnvUtils::ParseInt(std::string_view text, bool* out_of_range) {
  if (out_of_range != nullptr) *out_of_range = false;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars would accept `12x` by stopping at the x, so every character is checked first. This
  // also rejects a second sign.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the negative bound is reachable.
  std::uint64_t magnitude = 0;
  // On overflow from_chars leaves magnitude at 0, so the error code has to be tested as well as
  // the bound. A magnitude of 9223372036854775808 passes only with a minus sign.
  const auto ec = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    if (out_of_range != nullptr) *out_of_range = true;
    return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // does not fit in int64.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> EnvUtils::ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::int64_t EnvUtils::GetAsInt(std::string_view key) const {
  std::string v = Lookup(key);
  bool out_of_range = false;
  if (auto n = ParseInt(v, &out_of_range)) return *n;
  if (out_of_range) {
    // ParseInt reports out of range only after it has seen digits, so v is not empty and front()
    // is valid.
    return v.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  return 0;
}

std::int64_t EnvUtils::GetAsInt(std::string_view key, std::int64_t default_value) const {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  // Here an out-of-range number gives the default, not the nearest bound.
  return ParseInt(v).value_or(default_value);
}

bool EnvUtils::GetAsBool(std::string_view key) const {
  return ParseBool(Lookup(key)).value_or(false);
}

bool EnvUtils::GetAsBool(std::string_view key, bool default_value) const {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  return ParseBool(v).value_or(default_value);
}

Mode ModeFromEnv() {
  // The comparison is case-sensitive: `Dev` or an unset MODE means production.
  return Env.Get("MODE", "prod") == "dev" ? Mode::kDevelopment : Mode::kProduction;
}

}  // namespace folio::frame
