/*
 * Checks the step from PKCE verifier to S256 challenge: one known pair fixes the hash and
 * encoding, and a table of verifiers fixes which input is refused with an error.
 */
#include "oidc/pkce.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folio::oidc {
namespace {

TEST(PkceTest, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // The example of RFC 7636, appendix B.
  auto got = PkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, VerifierLengthAndAlphabetAreChecked) {
  // Rows about a forbidden character are 43 bytes long, so length cannot be what fails them. The
  // non-ASCII row reaches that with 41 letters and a two-byte character.
  struct Case {
    const char* name;
    std::string verifier;
    bool ok;
  } cases[] = {
      {"43 characters", std::string(43, 'a'), true},
      {"128 characters", std::string(128, '~'), true},
      {"42 characters", std::string(42, 'a'), false},
      {"129 characters", std::string(129, 'a'), false},
      {"every allowed character", "ABCXYZabcxyz0189-._~" + std::string(23, 'Q'), true},
      {"plus", std::string(42, 'a') + "+", false},
      {"space", std::string(42, 'a') + " ", false},
      {"non-ASCII", std::string(41, 'a') + "\xc3\xa4", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PkceChallengeS256(c.verifier);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters once the padding is
      // left off.
      EXPECT_EQ(got->size(), 43u);
    }
  }
}

}  // namespace
}  // namespace folio::oidc
