// The template part of unicode_text.hpp.
#pragma once

#include <utf8proc.h>

namespace folio::content {

// After an invalid byte, decoding resumes at the next one, so the text behind it is still reached.
// The bytes passed to `f` are a view into `text` and last only as long as its storage.
template <typename F>
void ForEachCodePoint(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    f(static_cast<std::int32_t>(cp),
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
    p += n;
    left -= n;
  }
}

}  // namespace folio::content
