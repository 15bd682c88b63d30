// Fuzzes token verification with two views of each input: the input as a whole token, and the
// input as a payload signed with the fuzzing key, which reaches the claim checks behind the
// signature. An accepted token must survive re-signing with the same claims.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <boost/json/src.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/base64url.hpp"
#include "security/jwt.hpp"

namespace {

using folio::security::Base64UrlDecode;
using folio::security::Base64UrlEncode;
using folio::security::Claims;
using folio::security::Jwt;

constexpr std::string_view kSecret = "fuzzing-secret";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

std::string Sign(std::string_view payload) {
  std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";
  token += Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &size);
  token += '.';
  token += Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), size));
  return token;
}

bool SameClaims(const Claims& a, const Claims& b) {
  return a.Issuer == b.Issuer && a.Subject == b.Subject && a.Audience == b.Audience &&
         a.ExpirationTime == b.ExpirationTime && a.NotBefore == b.NotBefore &&
         a.IssuedAt == b.IssuedAt && a.TokenID == b.TokenID && a.UserID == b.UserID &&
         a.SessionKey == b.SessionKey && a.Stateful == b.Stateful;
}

void CheckToken(std::string_view token) {
  auto claims = Jwt.ParseJsonWebTokenWithoutState(token, kNow);
  if (!claims) return;
  auto again = claims->ToString();
  if (!again) __builtin_trap();
  auto reparsed = Jwt.ParseJsonWebTokenWithoutState(*again, kNow);
  // Parsed strings are always valid UTF-8, so re-signing must keep every claim.
  if (!reparsed || !SameClaims(*claims, *reparsed)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("JWT_SECRET", std::string(kSecret).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckToken(input);
  CheckToken(Sign(input));
  if (auto decoded = Base64UrlDecode(input); decoded && Base64UrlEncode(*decoded) != input) {
    __builtin_trap();
  }
  return 0;
}
