// Case rules of protocol text (header names, media types, SQL words): ASCII letters only, never
// the locale's.
#pragma once

#include <string>
#include <string_view>

namespace folio::frame {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z lowered; every other byte as it is.
std::string AsciiLower(std::string_view s);

// True when `a` and `b` are equal once A-Z are lowered.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace folio::frame
