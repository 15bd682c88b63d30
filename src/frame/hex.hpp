// Hexadecimal digits: the one encoder and decoder of hex for percent-encoding, quoted-printable,
// JSON escapes and digests.
#pragma once

#include <string>
#include <string_view>

namespace folio::frame {

enum class HexCase { kLower, kUpper };

// Appends the two hex digits of `byte`.
inline void AppendHexByte(std::string& out, unsigned char byte,
                          HexCase hex_case = HexCase::kLower) {
  const char* digits = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

// The lower-case hex text of `bytes`, two digits a byte.
inline std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

// The value of one hex digit of either case; -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace folio::frame
