/*
 * Validates, counts, normalises and classifies text by code point, leaving decoding and categories
 * to utf8proc. The functions keep no state between calls. `ReadingMinutes` combines both
 * classifiers through `ForEachCodePoint`, so an invalid byte neither counts as a word nor ends
 * one.
 */
#include "content/unicode_text.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace folio::content {

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) {
    // Continuation bytes have the form 10xxxxxx, so counting the others counts the starts: `é`, C3
    // A9, counts once.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string NormalizeNfc(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  // `utf8proc_map` allocates its result with malloc; the guard frees it even if building the
  // string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool IsWordCodePoint(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    // Marks count so that a combining accent or vowel sign does not split its word.
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool IsCjkCodePoint(std::int32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) ||  // Hiragana, Katakana
         (cp >= 0x3400 && cp <= 0x4DBF) ||  // Han extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||  // Han
         (cp >= 0xAC00 && cp <= 0xD7AF) ||  // Hangul syllables
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // Han compatibility
         (cp >= 0x20000 && cp <= 0x2FA1F);  // Han extensions B and later
}

std::int64_t ReadingMinutes(std::string_view text) {
  std::int64_t words = 0;
  std::int64_t cjk = 0;
  bool in_word = false;
  ForEachCodePoint(text, [&](std::int32_t cp, std::string_view) {
    // CJK is tested first because Han characters are letters to utf8proc as well. Ending the word
    // here makes `abc漢def` two words and one CJK character.
    if (IsCjkCodePoint(cp)) {
      ++cjk;
      in_word = false;
    } else if (IsWordCodePoint(cp)) {
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
  });
  const double minutes = static_cast<double>(words) / 238.0 + static_cast<double>(cjk) / 439.0;
  // 476 words and 439 CJK characters give 2 + 1 = 3 minutes; empty text still gives 1.
  const auto rounded = static_cast<std::int64_t>(std::llround(minutes));
  return rounded < 1 ? 1 : rounded;
}

}  // namespace folio::content
