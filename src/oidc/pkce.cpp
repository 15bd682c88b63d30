/*
 * Checks a verifier's length and alphabet first, then hashes its characters as they stand and
 * encodes the digest, so a malformed verifier yields an error instead of a challenge.
 */
#include "oidc/pkce.hpp"

#include <openssl/sha.h>

#include "security/base64url.hpp"

namespace folio::oidc {
namespace {

bool IsVerifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<std::string> PkceChallengeS256(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) {
    return Error("PKCE code verifier must be 43 to 128 characters long");
  }
  for (char c : verifier) {
    if (!IsVerifierChar(c))
      return Error("PKCE code verifier holds a character outside A-Z a-z 0-9 -._~");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The 32 raw digest bytes are encoded, not a hex rendering, which gives 43 characters without
  // padding.
  return security::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace folio::oidc
