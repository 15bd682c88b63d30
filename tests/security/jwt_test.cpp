/*
 * Checks how session claims are signed into compact tokens and how tokens are verified and read
 * back. Most tests build claims with a fixed clock, turn them into text and parse that text at a
 * chosen instant, so expiry can be tested to the nanosecond. Hostile or unusual tokens come from a
 * separate signer, which makes the signature valid and leaves only the property under test to
 * decide. The key is passed through the JWT_SECRET environment variable, so tests set it before
 * signing or parsing and remove it afterwards.
 */
#include "security/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <limits>

#include "security/base64url.hpp"

namespace folio::security {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr const char* kSecret = "test-secret";
// A whole second, so claims issued at this instant lose nothing to rounding and exp is exactly
// this plus the duration.
const Clock::time_point kT{seconds(1'700'000'000)};
// The byte order and lack of blanks matter, because tokens built from this text are compared
// character by character with those from ToString.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Signs arbitrary header and payload texts with HMAC-SHA-256, independently of the code under
// test, so that forged tokens carry a valid signature.
std::string SignRaw(std::string_view header, std::string_view payload,
                    std::string_view secret = kSecret) {
  // The MAC covers the encoded segments and the dot between them, not the raw JSON.
  std::string token = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &size);
  // HMAC stores the digest length in size, 32 for SHA-256; the buffer is larger, so only that many
  // bytes are encoded.
  return token + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

// Sets the key before each test and removes it after, so a test that changes JWT_SECRET does not
// affect the next one.
class JwtTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("JWT_SECRET", kSecret, 1); }
  void TearDown() override { ::unsetenv("JWT_SECRET"); }
};

// Tokens computed once with Python's hmac and base64 modules.
TEST_F(JwtTest, ToStringWritesTheExactCompactLayout) {
  // The largest 64-bit ID, 18446744073709551615, cannot be held exactly by a double, so it shows
  // that IDs are written as integers. The clock in that case is 999 ms past the second, which must
  // be cut off rather than rounded up.
  constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Claims claims;
    const char* want;
  } cases[] = {
      {"access token", Jwt.NewClaims(42, "", false, std::chrono::hours(24), kT),
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
       "eyJleHAiOjE3MDAwODY0MDAsImlhdCI6MTcwMDAwMDAwMCwidXNlcl9pZCI6NDIsInNlc3Npb25fa2V5IjoiIiwic3"
       "RhdGVmdWwiOmZhbHNlfQ.u-NOShTKQEQXPkt0KECB1jdbDvYXabt6tmJnLJqc3zE"},
      {"refresh token, largest id, clock mid-second",
       Jwt.NewClaims(kMaxId, "Zq3bQ0aXk9", true, std::chrono::hours(30),
                     kT + std::chrono::milliseconds(999)),
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
       "eyJleHAiOjE3MDAxMDgwMDAsImlhdCI6MTcwMDAwMDAwMCwidXNlcl9pZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsIn"
       "Nlc3Npb25fa2V5IjoiWnEzYlEwYVhrOSIsInN0YXRlZnVsIjp0cnVlfQ.CINAtoxqOwrLGMVMyu7rElZiBi0QjrrHOX"
       "dHD69Fz_E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = c.claims.ToString();
    ASSERT_TRUE(token.ok()) << token.error().Text();
    EXPECT_EQ(*token, c.want);
  }
}

// Keys up to the SHA-256 block size are padded, longer ones hashed first (RFC 2104).
TEST_F(JwtTest, SignatureMatchesOpenSslHmacForEveryKeyLength) {
  const std::string payload =
      R"({"exp":1700003600,"iat":1700000000,"user_id":1,"session_key":"","stateful":false})";
  // The lengths surround the 64-byte block: 63 is padded, 64 fits exactly, and 65 is the first to
  // be hashed.
  for (std::size_t length : {1, 32, 63, 64, 65, 200}) {
    SCOPED_TRACE(length);
    std::string key(length, 'k');
    // A different last byte exposes a key that was cut short: without it, a mistake that replaced
    // the end of the key with more of the same letter would pass.
    key.back() = 'z';
    ::setenv("JWT_SECRET", key.c_str(), 1);
    auto token = Jwt.NewClaims(1, "", false, std::chrono::hours(1), kT).ToString();
    ASSERT_TRUE(token.ok());
    // Comparing with the independent signer checks the writer; parsing the same token then checks
    // that the verifier derives the same key.
    EXPECT_EQ(*token, SignRaw(kHeader, payload, key));
    EXPECT_TRUE(Jwt.ParseJsonWebTokenWithoutState(*token, kT).ok());
  }
}

TEST_F(JwtTest, PayloadKeepsTableOrderAndEscapesText) {
  Claims c = Jwt.NewClaims(7, "k", false, seconds(60), kT);
  c.Issuer = "<a&b>\"\\\n\x01";
  c.Subject = "s\xE2\x80\xA8\xC3\xA9";
  c.Audience = {"x", "y"};
  c.NotBefore = UnixTime(seconds(5));
  c.TokenID = "bad\xFFutf8";
  auto token = c.ToString();
  ASSERT_TRUE(token.ok());
  // Cuts out the middle segment: first everything after the first dot, then everything up to the
  // next one.
  const std::string payload_segment = token->substr(token->find('.') + 1);
  auto payload = Base64UrlDecode(payload_segment.substr(0, payload_segment.find('.')));
  ASSERT_TRUE(payload.ok());
  // The whole text is compared, so key order counts as well. The exp value is the issue time plus
  // 60 seconds, 1700000060, and nbf appears between exp and iat although it was set later.
  EXPECT_EQ(*payload,
            R"({"iss":"\u003ca\u0026b\u003e\"\\\n\u0001","sub":"s\u2028é","aud":["x","y"],)"
            R"("exp":1700000060,"nbf":5,"iat":1700000000,"jti":"bad\ufffdutf8","user_id":7,)"
            R"("session_key":"k","stateful":false})");
}

TEST_F(JwtTest, SignedClaimsComeBackUnchanged) {
  Claims c = Jwt.NewClaims(std::numeric_limits<std::uint64_t>::max(), "session", true,
                           std::chrono::hours(1), kT);
  // The values need escaping on the way out and unescaping on the way back. The empty second
  // audience entry must survive as an entry rather than be dropped.
  c.Issuer = "iss <&> \"q\"";
  c.Subject = "sub\tj\xC3\xA9";
  c.Audience = {"a", ""};
  // Lies before the parse time, since a later nbf would make the token be refused.
  c.NotBefore = UnixTime(seconds(1'600'000'000));
  // The explicit length keeps the part after the NUL: 3 + 1 + 6 = 10 characters. Built from the
  // literal alone, the string would end at "nul".
  c.TokenID = std::string("nul\0inside", 10);
  auto token = c.ToString();
  ASSERT_TRUE(token.ok());
  auto back = Jwt.ParseJsonWebTokenWithoutState(*token, kT);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->GetIssuer(), c.Issuer);
  EXPECT_EQ(back->GetSubject(), c.Subject);
  EXPECT_EQ(back->GetAudience(), c.Audience);
  EXPECT_EQ(back->GetExpirationTime(), c.ExpirationTime);
  EXPECT_EQ(back->GetNotBefore(), c.NotBefore);
  EXPECT_EQ(back->GetIssuedAt(), c.IssuedAt);
  EXPECT_EQ(back->TokenID, c.TokenID);
  EXPECT_EQ(back->UserID, c.UserID);
  EXPECT_EQ(back->SessionKey, c.SessionKey);
  EXPECT_TRUE(back->Stateful);
}

// Tokens made elsewhere: the example of jwt.io and the HS256 example of RFC 7515, appendix A.1
// (whose header and payload hold line breaks and whose key is binary).
TEST(JwtKnownTokens, VerifyWithTheirKeys) {
  // The key travels through setenv as a C string, which works only because it holds no zero byte.
  const std::string rfc_key = *Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  // The signature covers the segments exactly as received. A verifier that parsed the JSON and
  // wrote it again would lose the line breaks and reject this token.
  constexpr const char* kRfcToken =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  constexpr const char* kJwtIoToken =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The exp value of the RFC token. The cases one nanosecond before it and exactly at it show that
  // exp is the first instant at which the token is refused.
  const Clock::time_point rfc_exp{seconds(1'300'819'380)};
  struct Case {
    const char* name;
    std::string secret;
    const char* token;
    Clock::time_point now;
    bool ok;
  } cases[] = {
      {"jwt.io, no exp: never expires", "your-256-bit-secret", kJwtIoToken, kT, true},
      {"jwt.io, other key", "your-256-bit-secreT", kJwtIoToken, kT, false},
      {"RFC 7515, before exp", rfc_key, kRfcToken, rfc_exp - std::chrono::nanoseconds(1), true},
      {"RFC 7515, at exp", rfc_key, kRfcToken, rfc_exp, false},
  };
  // Each case replaces the secret before parsing, so the verdict depends on the key in force at
  // that call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("JWT_SECRET", c.secret.c_str(), 1);
    auto claims = Jwt.ParseJsonWebTokenWithoutState(c.token, c.now);
    EXPECT_EQ(claims.ok(), c.ok);
  }
  ::setenv("JWT_SECRET", "your-256-bit-secret", 1);
  // The last case left the RFC key in place, so the other key was set again before this parse. The
  // claims are then checked in detail: the missing exp gives an empty optional and the missing
  // user_id gives 0.
  auto jwt_io = Jwt.ParseJsonWebTokenWithoutState(kJwtIoToken, kT);
  ASSERT_TRUE(jwt_io.ok());
  EXPECT_EQ(jwt_io->GetSubject(), "1234567890");
  EXPECT_EQ(jwt_io->GetIssuedAt(), UnixTime(seconds(1'516'239'022)));
  EXPECT_FALSE(jwt_io->GetExpirationTime().has_value());
  EXPECT_EQ(jwt_io->UserID, 0u);
  ::unsetenv("JWT_SECRET");
}

// Issued at 400 ms past the second, a token for 1 s gets exp one second after the whole second and
// so lives only 600 ms. With duration 0, exp already lies 400 ms in the past. The two extreme
// durations would overflow when added to the clock; they have to saturate, so the longest still
// holds after 100 years and the shortest has already expired.
TEST_F(JwtTest, TimeClaimsApplyWithoutLeeway) {
  using std::chrono::nanoseconds;
  const auto issue = kT + std::chrono::milliseconds(400);  // mid-second: iat and exp are cut down
  struct Case {
    const char* name;
    seconds duration;
    Clock::time_point now;
    bool ok;
  } cases[] = {
      {"duration 0 is expired at once", seconds(0), issue, false},
      {"1 s: valid in the issuing second", seconds(1), kT + seconds(1) - nanoseconds(1), true},
      {"1 s: refused once its second is reached", seconds(1), kT + seconds(1), false},
      {"24 h: valid just before exp", std::chrono::hours(24),
       kT + std::chrono::hours(24) - nanoseconds(1), true},
      {"24 h: refused at exp", std::chrono::hours(24), kT + std::chrono::hours(24), false},
      {"negative duration", seconds(-10), issue, false},
      {"longest duration saturates", seconds::max(), kT + std::chrono::hours(24 * 365 * 100), true},
      {"shortest duration saturates", seconds::min(), kT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is issued at the mid-second instant but judged at each case's own time.
    auto token = Jwt.NewClaims(1, "", false, c.duration, issue).ToString();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(Jwt.ParseJsonWebTokenWithoutState(*token, c.now).ok(), c.ok);
  }

  // The lower bound includes its instant: the token is refused one nanosecond before nbf and
  // accepted at nbf, unlike exp, which excludes its own.
  const std::string not_before = SignRaw(kHeader, R"({"nbf":1700000000,"user_id":1})");
  EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(not_before, kT - nanoseconds(1)).ok());
  EXPECT_TRUE(Jwt.ParseJsonWebTokenWithoutState(not_before, kT).ok());
}

// A key that is present must have the right kind, and null does not count as missing. Numbers for
// user_id must be plain integers from 0 to 2^64-1, so even 1e3 is refused, while exp may be a
// fraction or far too large for a time point. An iat in the future is accepted, but one of the
// wrong kind is not.
TEST_F(JwtTest, ClaimKindsAreCheckedAndMissingKeysLeftEmpty) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
  } cases[] = {
      {"empty object", "{}", true},
      {"user_id 0", R"({"user_id":0})", true},
      {"user_id 2^64-1", R"({"user_id":18446744073709551615})", true},
      {"user_id 2^64", R"({"user_id":18446744073709551616})", false},
      {"user_id negative", R"({"user_id":-1})", false},
      {"user_id fraction", R"({"user_id":1.5})", false},
      {"user_id exponent", R"({"user_id":1e3})", false},
      {"user_id text", R"({"user_id":"42"})", false},
      {"user_id null", R"({"user_id":null})", false},
      {"session_key number", R"({"session_key":5})", false},
      {"stateful text", R"({"stateful":"true"})", false},
      {"stateful number", R"({"stateful":1})", false},
      {"exp text", R"({"exp":"1800000000"})", false},
      {"exp null", R"({"exp":null})", false},
      {"exp fraction", R"({"exp":1800000000.9})", true},
      {"exp huge double never expires", R"({"exp":1e300})", true},
      {"exp huge negative double", R"({"exp":-1e300})", false},
      {"exp read as NaN", R"({"exp":0e30800})", false},
      {"exp beyond double range", R"({"exp":1e400})", true},
      {"iat is not checked", R"({"iat":99999999999})", true},
      {"iat text", R"({"iat":"x"})", false},
      {"aud string", R"({"aud":"one"})", true},
      {"aud list", R"({"aud":["one","two"]})", true},
      {"aud list with number", R"({"aud":["one",2]})", false},
      {"aud number", R"({"aud":3})", false},
      {"iss number", R"({"iss":1})", false},
      {"sub object", R"({"sub":{}})", false},
      {"jti list", R"({"jti":[]})", false},
      {"unknown keys ignored", R"({"name":{"deep":[1,2]},"admin":true})", true},
      {"payload not an object", "[1]", false},
      {"payload not JSON", "{user_id:1}", false},
      {"payload trailing text", "{} x", false},
      {"payload invalid UTF-8", "{\"sub\":\"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload gets the right header and a valid signature, so a refusal can come only from
    // the payload itself.
    EXPECT_EQ(Jwt.ParseJsonWebTokenWithoutState(SignRaw(kHeader, c.payload), kT).ok(), c.ok);
  }

  // A single audience string is read as a list of one, and the fraction of exp is cut off:
  // 1800000000.9 becomes 1800000000.
  auto parsed = Jwt.ParseJsonWebTokenWithoutState(
      SignRaw(kHeader, R"({"aud":"one","exp":1800000000.9,"user_id":3})"), kT);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->GetAudience(), std::vector<std::string>{"one"});
  EXPECT_EQ(parsed->GetExpirationTime(), UnixTime(seconds(1'800'000'000)));
  // Absent times stay empty instead of becoming zero, which would otherwise look like 1970.
  EXPECT_FALSE(parsed->GetNotBefore().has_value());
  EXPECT_FALSE(parsed->GetIssuedAt().has_value());
  EXPECT_EQ(parsed->UserID, 3u);
  EXPECT_EQ(parsed->SessionKey, "");
  EXPECT_FALSE(parsed->Stateful);
}

// Each refused token is derived from, or signed in the same way as, one that is accepted.
TEST_F(JwtTest, ForgedAndMalformedTokensAreRefused) {
  const std::string payload = R"({"exp":1800000000,"user_id":1,"session_key":"","stateful":false})";
  const std::string good = SignRaw(kHeader, payload);
  // Establishes that the unmodified token passes; otherwise the refusals below would prove
  // nothing.
  ASSERT_TRUE(Jwt.ParseJsonWebTokenWithoutState(good, kT).ok());
  const std::size_t dot1 = good.find('.');
  const std::size_t dot2 = good.rfind('.');
  const std::string signature = good.substr(dot2 + 1);

  std::string flipped_payload = good;
  // Replaces one payload character by 'A', or by 'B' if it already is 'A', so the text is certain
  // to differ while staying within the alphabet.
  flipped_payload[dot1 + 5] = flipped_payload[dot1 + 5] == 'A' ? 'B' : 'A';
  // 32 bytes take 43 characters with two unused bits; setting one keeps the decoded bytes.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  ASSERT_EQ(signature.size(), 43u);
  std::string loose_tail = good;
  // In a canonical tail the two unused bits are zero, so the character's index is a multiple of 4
  // and at most 60. The next index therefore exists and differs only in an unused bit, for example
  // 'E' (4) becomes 'F' (5).
  loose_tail.back() = kAlphabet[kAlphabet.find(good.back()) + 1];
  std::string standard_alphabet = good;
  // This needs a '-' or '_' somewhere in the good token; without one the copy would equal the
  // original and be accepted. Keep that in mind when changing the payload or the secret.
  for (char& ch : standard_alphabet) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  // Padding only fits a segment whose length is not a multiple of four.
  const std::string padded_payload = R"({"user_id":12})";
  ASSERT_NE(Base64UrlEncode(padded_payload).size() % 4, 0u);
  const std::string padded = SignRaw(kHeader, padded_payload);
  const std::size_t padded_dot2 = padded.rfind('.');

  // The cases with a different alg are still signed with HMAC-SHA-256 and the right key, so
  // checking the signature alone would let them through; the header has to be read as well.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"two dots only", ".."},
      {"two segments", good.substr(0, dot2)},
      {"four segments", good + ".x"},
      {"alg HS512", SignRaw(R"({"alg":"HS512","typ":"JWT"})", payload)},
      {"alg none, signed", SignRaw(R"({"alg":"none","typ":"JWT"})", payload)},
      {"alg none, no signature",
       Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(payload) + "."},
      {"alg lower case", SignRaw(R"({"alg":"hs256"})", payload)},
      {"alg missing", SignRaw(R"({"typ":"JWT"})", payload)},
      {"alg not a string", SignRaw(R"({"alg":256})", payload)},
      {"header not an object", SignRaw(R"(["HS256"])", payload)},
      {"header not JSON", SignRaw("alg=HS256", payload)},
      {"payload changed", flipped_payload},
      {"other secret", SignRaw(kHeader, payload, "other-secret")},
      {"signature cut short", good.substr(0, good.size() - 1)},
      {"signature empty", good.substr(0, dot2 + 1)},
      {"signature of a plain SHA-256",
       good.substr(0, dot2 + 1) + Base64UrlEncode(std::string(32, 'x'))},
      {"non-canonical signature tail", loose_tail},
      {"standard base64 alphabet", standard_alphabet},
      {"padded signature", good + "="},
      {"padded payload",
       padded.substr(0, padded.find('.') + 1) +
           padded.substr(padded.find('.') + 1, padded_dot2 - padded.find('.') - 1) + "=" +
           padded.substr(padded_dot2)},
      {"leading blank", " " + good},
      {"trailing blank", good + " "},
      {"trailing newline", good + "\n"},
      {"blank inside", good.substr(0, dot1 + 3) + " " + good.substr(dot1 + 3)},
  };
  // The unpadded form must pass first, so that the refusal of the padded one is due to the change.
  ASSERT_TRUE(Jwt.ParseJsonWebTokenWithoutState(padded, kT).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(c.token, kT).ok());
  }
}

// Changes the key between calls without any reload step, so a key kept from an earlier call would
// show up here.
TEST_F(JwtTest, SecretIsReadAtEveryCall) {
  auto token = Jwt.NewClaims(9, "", false, std::chrono::hours(1), kT).ToString();
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(Jwt.ParseJsonWebTokenWithoutState(*token, kT).ok());

  ::setenv("JWT_SECRET", "rotated-secret", 1);
  // The token was accepted a moment ago under the old key; having been verified before must not
  // help it now.
  EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(*token, kT).ok());
  auto rotated = Jwt.NewClaims(9, "", false, std::chrono::hours(1), kT).ToString();
  ASSERT_TRUE(rotated.ok());
  EXPECT_NE(*rotated, *token);
  EXPECT_TRUE(Jwt.ParseJsonWebTokenWithoutState(*rotated, kT).ok());

  ::setenv("JWT_SECRET", "", 1);
  // An empty key is an error for signing as well as for parsing, and further down an unset
  // variable gives the same results.
  EXPECT_FALSE(Jwt.NewClaims(9, "", false, std::chrono::hours(1), kT).ToString().ok());
  EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(*token, kT).ok());
  // The signature here is correct for an empty key, so the token can be refused only because an
  // empty secret is not allowed at all.
  EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(SignRaw(kHeader, "{}", ""), kT).ok());
  ::unsetenv("JWT_SECRET");
  EXPECT_FALSE(Jwt.NewClaims(9, "", false, std::chrono::hours(1), kT).ToString().ok());
  EXPECT_FALSE(Jwt.ParseJsonWebTokenWithoutState(*rotated, kT).ok());
}

// A token whose signature was checked once is remembered; every later judgement must still be
// the one a first look would give.
TEST_F(JwtTest, ARepeatedTokenIsJudgedAsTheFirstTime) {
  auto token = Jwt.NewClaims(7, "key", true, std::chrono::hours(1), kT).ToString();
  ASSERT_TRUE(token.ok());
  std::string tampered = *token;
  // The second-last character is changed because all six of its bits belong to the signature. The
  // tail stays canonical, so the refusal must come from comparing the signature bytes.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  const std::string payload_changed =
      SignRaw(kHeader, R"({"user_id":8})").substr(0, token->rfind('.')) +
      token->substr(token->rfind('.'));
  struct Case {
    const char* name;
    std::string token;
    Clock::time_point now;
    bool ok;
  } cases[] = {
      {"first look", *token, kT, true},
      {"again", *token, kT + seconds(1), true},
      {"again at exp", *token, kT + std::chrono::hours(1), false},
      {"again before exp", *token, kT + std::chrono::hours(1) - seconds(1), true},
      {"signature changed", tampered, kT, false},
      {"payload changed, old signature", payload_changed, kT, false},
      {"again after the forgeries", *token, kT, true},
  };
  // The order of the cases matters, since each may find what earlier ones left behind. The token
  // is refused at exp and accepted again for an earlier instant, so the time has to be judged on
  // each call, not remembered with the signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = Jwt.ParseJsonWebTokenWithoutState(c.token, c.now);
    ASSERT_EQ(claims.ok(), c.ok);
    // Claims exist only on success. They are compared each time because a remembered token must
    // also return its full content.
    if (c.ok) {
      EXPECT_EQ(claims->UserID, 7u);
      EXPECT_EQ(claims->SessionKey, "key");
      EXPECT_TRUE(claims->Stateful);
    }
  }
}

TEST_F(JwtTest, SystemClockOverloadsIssueValidTokens) {
  const Claims c = Jwt.NewClaims(5, "", false, std::chrono::hours(1));
  // Issue times are whole seconds, so the current time is cut down likewise before comparing. It
  // is read after the claims were made and so is expected to be no earlier than iat; five seconds
  // of slack allow for a slow machine.
  const auto now = std::chrono::floor<seconds>(Clock::now());
  ASSERT_TRUE(c.GetIssuedAt().has_value());
  EXPECT_LE(*c.GetIssuedAt(), now);
  EXPECT_GE(*c.GetIssuedAt(), now - seconds(5));
  auto token = c.ToString();
  ASSERT_TRUE(token.ok());
  // Without a time argument the token is judged at the present moment, well within its hour.
  auto back = Jwt.ParseJsonWebTokenWithoutState(*token);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->UserID, 5u);
}

}  // namespace
}  // namespace folio::security
