// Base64 (RFC 4648): base64url without padding, strict in both directions, and the standard
// alphabet with padding for the protocols that use it (SMTP authentication); one codec for both.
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

// The padded standard base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes);

// The bytes encoded by standard base64 `text`, trailing "=" ignored. Fails on any other character
// outside the alphabet and on a length that leaves one character over; unused trailing bits are
// ignored, as peers do not all clear them.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace folio::security
