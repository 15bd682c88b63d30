// Checks of a text's shape for tests, in place of std::regex (slow to build and to run, above all
// under the sanitizers). In a shape, '#' stands for a digit, '%' for a lower-case hex digit, '@'
// for an ASCII letter or digit, '?' for any character but a line break, '~' for '+' or '-';
// every other character stands for itself.
#pragma once

#include <string_view>

namespace folio::testing {

// True when `text` has exactly the shape `shape`.
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    bool ok = false;
    switch (shape[i]) {
      case '#':
        ok = digit;
        break;
      case '%':
        ok = digit || (c >= 'a' && c <= 'f');
        break;
      case '@':
        ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        break;
      case '?':
        ok = c != '\n' && c != '\r';
        break;
      case '~':
        ok = c == '+' || c == '-';
        break;
      default:
        ok = c == shape[i];
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace folio::testing
