/*
 * Turns text into slugs through one routine, `Words`. `DeriveSlug` takes what it makes of a title,
 * while `NormalizeSlug` runs it to compare the outcome with the client's own text. Both work on
 * NFC code points, so composed and decomposed spellings give the same slug.
 */
#include "content/slug.hpp"

#include <utf8proc.h>

#include "content/unicode_text.hpp"

namespace folio::content {
namespace {

void AppendCodePoint(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Lower-case words of `text` joined by "-", at most kMaxSlugChars characters.
std::string Words(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_dash = false;
  bool full = false;
  ForEachCodePoint(NormalizeNfc(text), [&](std::int32_t cp, std::string_view) {
    if (full) return;
    if (!IsWordCodePoint(cp)) {
      // A separator is only remembered until a word character follows: leading ones leave no dash,
      // a run leaves one, and a trailing one is never written.
      pending_dash = !out.empty();
      return;
    }
    // Dash and character are counted together: at 79 characters with a dash pending, 79 + 2 is
    // over 80, so the slug never ends on the dash.
    const std::size_t need = pending_dash ? 2 : 1;
    if (chars + need > kMaxSlugChars) {
      full = true;
      return;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    AppendCodePoint(out, utf8proc_tolower(cp));
    chars += need;
  });
  return out;
}

}  // namespace

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

std::string DeriveSlug(std::string_view title) {
  std::string slug = Words(title);
  bool letter = false;
  ForEachCodePoint(slug, [&](std::int32_t cp, std::string_view) {
    if (cp != '-' && utf8proc_category(cp) != UTF8PROC_CATEGORY_ND) letter = true;
  });
  return letter ? slug : std::string();
}

Result<std::string> NormalizeSlug(std::string_view given) {
  if (given.empty() || !IsValidUtf8(given)) return Error("invalid slug");
  const std::string slug = Words(given);
  // Anything the derivation had to change, other than case and composition, is refused, so
  // that the stored slug is the one the client asked for.
  std::string folded;
  ForEachCodePoint(NormalizeNfc(given), [&](std::int32_t cp, std::string_view) {
    AppendCodePoint(folded, utf8proc_tolower(cp));
  });
  // `a--b` becomes `a-b` in `Words` but stays `a--b` in `folded`, so it is refused; a text over
  // the limit is cut only in `slug` and differs too.
  if (slug != folded || CountCodePoints(slug) > kMaxSlugChars) return Error("invalid slug");
  if (IsAllDigits(slug)) return Error("slug is all digits");
  return slug;
}

}  // namespace folio::content
