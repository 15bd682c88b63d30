// Base64url without padding (RFC 4648, section 5), strict in both directions.
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::security {

// The unpadded base64url text of `bytes`.
std::string Base64UrlEncode(std::string_view bytes);

// Appends the unpadded base64url text of `bytes` to `out`.
void AppendBase64Url(std::string& out, std::string_view bytes);

// The bytes encoded by `text`. Fails on any character outside the alphabet (padding and blanks
// included), on a length that leaves one character over, and on a last character whose unused
// bits are not zero, so that every byte string has exactly one accepted encoding.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace folio::security
