/*
 * Encodes and decodes both base64 alphabets with one pair of routines, Append and Decode; the
 * public functions choose the alphabet, the padding and the strictness. Each routine handles full
 * groups of three bytes or four characters first, then a shorter tail. The alphabets and their
 * tables are compile-time constants, so calls share no changing state.
 */
#include "security/base64url.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace folio::security {
namespace {

// Real values end at 63, so the top bit alone marks an invalid character.
constexpr std::uint8_t kInvalid = 0xFF;

// One of the two alphabets of RFC 4648 with its decoding table.
struct Alphabet {
  std::string_view name;
  std::string_view chars;
  std::array<std::uint8_t, 256> decode;
};

constexpr Alphabet MakeAlphabet(std::string_view name, std::string_view chars) {
  Alphabet a{name, chars, {}};
  for (auto& v : a.decode) v = kInvalid;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Plain char may be signed; without the cast a byte above 127 could become a negative index.
    a.decode[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  return a;
}

constexpr Alphabet kUrl =
    MakeAlphabet("base64url", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
constexpr Alphabet kStandard =
    MakeAlphabet("base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

// `bytes` must not point into `out`, because the resize may move its storage.
void Append(std::string& out, std::string_view bytes, const Alphabet& alphabet, bool pad) {
  const std::string_view chars = alphabet.chars;
  const std::size_t start = out.size();
  const std::size_t rest = bytes.size() % 3;
  // The exact final length, since the writes below are unchecked. Four bytes need 4 + 4 = 8
  // characters padded, or 4 + 2 = 6 unpadded.
  const std::size_t size = bytes.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  out.resize(start + size);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four sixes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and
    // so "TWFu".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = chars[v >> 18];
    *o++ = chars[(v >> 12) & 0x3F];
    *o++ = chars[(v >> 6) & 0x3F];
    *o++ = chars[v & 0x3F];
  }
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives 19 and 16, so "TQ", or "TQ==" with padding.
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *o++ = chars[v >> 18];
    *o++ = chars[(v >> 12) & 0x3F];
    if (rest == 2) *o++ = chars[(v >> 6) & 0x3F];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
}

// Unpadded text; with `canonical`, the bits below the last whole byte must be zero.
Result<std::string> Decode(std::string_view text, const Alphabet& alphabet, bool canonical) {
  const auto fail = [&](const char* why) { return Error(std::string(alphabet.name) + ": " + why); };
  const std::size_t rest = text.size() % 4;
  // One character carries six bits, too few for a byte.
  if (rest == 1) return fail("truncated input");
  // A tail of two characters yields one byte and a tail of three yields two, so six characters
  // give 3 + 1 = 4 bytes.
  std::string out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto& table = alphabet.decode;
  char* o = out.data();
  const std::size_t full = text.size() - rest;
  // An invalid character has its top bit set, so OR-ing a group's values reveals one.
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]],
                        d = table[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) return fail("invalid character");
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  if (rest > 0) {
    const std::uint32_t a = table[in[full]], b = table[in[full + 1]],
                        c = rest == 3 ? table[in[full + 2]] : 0;
    if (((a | b | c) & 0x80) != 0) return fail("invalid character");
    // A tail has spare low bits. "TQ" gives 0x4D0000 and passes; "TR" gives 0x4D1000, the same
    // first byte with a spare bit set, which the canonical form refuses.
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // Otherwise two texts would decode alike.
    if (canonical && (rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) {
      return fail("non-canonical trailing bits");
    }
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

}  // namespace

void AppendBase64Url(std::string& out, std::string_view bytes) { Append(out, bytes, kUrl, false); }

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  AppendBase64Url(out, bytes);
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl, true); }

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Append(out, bytes, kStandard, true);
  return out;
}

// The number of "=" is not checked: "TQ", "TQ=" and "TQ==" all give "M". One in the middle is
// still an invalid character.
Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return Decode(text, kStandard, false);
}

}  // namespace folio::security
