// Settings readers. Every call looks the variable up again, so each setting is read at its moment
// of use; an empty or unparsable value falls back to the default that the caller passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folio::frame {

class EnvUtils {
 public:
  // The variable's value; the default when the value is empty.
  std::string Get(std::string_view key) const;
  std::string Get(std::string_view key, std::string_view default_value) const;

  // A decimal integer with an optional sign, within the signed 64-bit range. Without a default, a
  // non-number reads 0 and an out-of-range number the nearest bound.
  std::int64_t GetAsInt(std::string_view key) const;
  std::int64_t GetAsInt(std::string_view key, std::int64_t default_value) const;

  // "1", "t", "T", "TRUE", "true", "True" and their false counterparts; anything else the default.
  bool GetAsBool(std::string_view key) const;
  bool GetAsBool(std::string_view key, bool default_value) const;

  // Parsing rules on their own, for values that do not come from the environment.
  static std::optional<std::int64_t> ParseInt(std::string_view text, bool* out_of_range = nullptr);
  static std::optional<bool> ParseBool(std::string_view text);
};

inline constexpr EnvUtils Env{};

// The process's mode, read once at start-up and handed to the server and the gates in their
// options.
enum class Mode { kProduction, kDevelopment };

// Development exactly when MODE is "dev".
Mode ModeFromEnv();

}  // namespace folio::frame
