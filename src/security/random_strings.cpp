#include "security/random_strings.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>

namespace folio::security {
namespace {

// Fills `out` with symbols of `charset` by rejection sampling over random words of type Word:
// a word is used only below the largest multiple of the alphabet size that fits, so that every
// symbol has probability exactly 1/size.
template <typename Word>
Result<void> Fill(std::string& out, std::string_view charset) {
  constexpr std::uint64_t kRange = std::uint64_t{std::numeric_limits<Word>::max()} + 1;
  const std::uint64_t size = charset.size();
  const std::uint64_t limit = kRange - kRange % size;
  std::array<Word, 256> words;
  std::size_t have = 0;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < out.size()) {
    if (next == have) {
      // Enough for what is left plus a margin for rejections, so one call usually suffices.
      const std::size_t left = out.size() - i;
      have = std::min(words.size(), left + left / 8 + 8);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()),
                     static_cast<int>(have * sizeof(Word))) != 1) {
        return Error("random source failed");
      }
      next = 0;
    }
    const std::uint64_t w = words[next++];
    if (w < limit) out[i++] = charset[w % size];
  }
  return Ok();
}

}  // namespace

Result<std::string> StringsUtils::GenerateRandomString(std::int64_t length) const {
  return GenerateRandomStringWithCharset(length, kDefaultCharset);
}

Result<std::string> StringsUtils::GenerateRandomStringWithCharset(std::int64_t length,
                                                                  std::string_view charset) const {
  if (length < 0) return Error("random string: negative length");
  if (charset.empty()) charset = kDefaultCharset;
  std::string out(static_cast<std::size_t>(length), '\0');
  const Result<void> filled = charset.size() <= 256 ? Fill<std::uint8_t>(out, charset)
                              : charset.size() <= std::numeric_limits<std::uint32_t>::max()
                                  ? Fill<std::uint32_t>(out, charset)
                                  : Error("random string: charset too large");
  if (!filled) return filled.error();
  return out;
}

}  // namespace folio::security
