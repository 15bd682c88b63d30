// The Unicode questions that content asks of text, answered with utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace folio::content {

// True when `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t CountCodePoints(std::string_view text);

// NFC of valid UTF-8 text; the text unchanged when it cannot be normalised.
std::string NormalizeNfc(std::string_view text);

// Letters (L*), marks (M*) and decimal digits (Nd) make up words.
bool IsWordCodePoint(std::int32_t cp);

// Han, Hiragana, Katakana and Hangul: read one character at a time rather than in words.
bool IsCjkCodePoint(std::int32_t cp);

// Calls f(code_point, bytes) for each code point of `text`; an invalid byte is skipped.
template <typename F>
void ForEachCodePoint(std::string_view text, F&& f);

// Reading time: words / 238 plus CJK characters / 439 minutes, rounded, at least 1.
std::int64_t ReadingMinutes(std::string_view text);

}  // namespace folio::content

#include "content/unicode_text_inl.hpp"
