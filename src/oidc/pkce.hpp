// Proof Key for Code Exchange (RFC 7636): the S256 challenge of a code verifier.
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::oidc {

// BASE64URL(SHA-256(verifier)) without padding, for the "code_challenge" parameter with
// "code_challenge_method" S256. Fails unless the verifier is 43 to 128 characters of
// A-Z a-z 0-9 "-" "." "_" "~".
Result<std::string> PkceChallengeS256(std::string_view verifier);

}  // namespace folio::oidc
