// Slugs: the address form of a title. A slug is lower-case letters and digits of any script
// joined by single "-", at most kMaxSlugChars characters, and never only digits (a numeric
// path segment is read as an id).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::content {

inline constexpr std::size_t kMaxSlugChars = 80;

// The slug of `title` (NFC, lower-cased, runs of other characters turned into one "-", cut to
// kMaxSlugChars at a character boundary); empty when the title holds no letter, for the caller
// to name the item by its id.
std::string DeriveSlug(std::string_view title);

// A slug given by a client, lower-cased and normalised. Fails (naming nothing; the caller names
// the field) when it is empty, too long, all digits, or holds anything but letters, digits and
// single inner "-".
Result<std::string> NormalizeSlug(std::string_view given);

// True when `text` is a base-10 number without sign: the path names an id, not a slug.
bool IsAllDigits(std::string_view text);

}  // namespace folio::content
