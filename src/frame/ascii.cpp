/*
 * Applies the one-character `AsciiLower` byte by byte, so bytes of multi-byte UTF-8 characters
 * pass unchanged.
 */
#include "frame/ascii.hpp"

#include <algorithm>

namespace folio::frame {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// With both ends given, texts of unequal length compare unequal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace folio::frame
