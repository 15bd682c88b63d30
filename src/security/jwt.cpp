/*
 * Signs and checks compact tokens. Signing writes the claims as JSON text, appends their base64url
 * form to a fixed header and MACs the two; checking splits the token, decodes and parses it into
 * Claims, and only then compares the MAC. The public parse first looks in a per-thread table of
 * tokens already verified under the current secret, so a repeated token skips decoding and
 * hashing. The time claims are judged last on both paths, because their answer changes while a
 * token stays the same.
 */
#include "security/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>

#include "frame/env.hpp"
#include "frame/text_escape.hpp"
#include "security/base64url.hpp"

namespace folio::security {
namespace {

namespace json = boost::json;

constexpr std::string_view kSecretKey = "JWT_SECRET";
// base64url of {"alg":"HS256","typ":"JWT"}, the only header this system writes.
constexpr std::string_view kEncodedHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
// Length in bytes of a SHA-256 digest; a received signature of any other length is refused before
// its bytes are compared.
constexpr std::size_t kSignatureSize = 32;

using Signature = std::array<unsigned char, kSignatureSize>;

// SHA-256, fetched once: the implicit fetch behind EVP_sha256() takes a lock at every use.
const EVP_MD* Sha256() {
  // Initialised once even when threads race here, and kept for the life of the process. A failed
  // fetch is kept too: every later call then returns null, which HmacSha256 reports as an error.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// HMAC (RFC 2104) over OpenSSL's SHA-256 with the digest fetched once; OpenSSL's own HMAC entry
// points fetch it again at every call, which costs more than the MAC of a token.
Result<Signature> HmacSha256(std::string_view key, std::string_view data) {
  // SHA-256 works on 64-byte blocks, and HMAC brings the key to exactly that length. A longer key
  // is replaced by its 32-byte digest; a shorter one relies on the zero-initialised `block` for
  // its padding.
  constexpr std::size_t kBlock = 64;
  const EVP_MD* md = Sha256();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr) return Error("token: SHA-256 is unavailable");
  std::array<unsigned char, kBlock> block{};
  unsigned int size = 0;
  if (key.size() > kBlock) {
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), block.data(), &size) != 1) {
      return Error("token: HMAC-SHA-256 failed");
    }
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<unsigned char, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Signature inner{};
  Signature out{};
  // Inner pass: the digest of the padded key followed by the data. A failure is held in `ok`
  // rather than returned, so that the wiping below is still reached.
  bool ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), pad.data(), kBlock) == 1 &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), inner.data(), &size) == 1;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5C;
  // Outer pass: the same context is initialised again and hashes the second pad followed by the
  // inner digest.
  ok = ok && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad.data(), kBlock) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 && size == kSignatureSize;
  // Both buffers hold the key or bytes derived directly from it. OPENSSL_cleanse is used because a
  // plain memset before the end of a buffer's life may be optimised away.
  OPENSSL_cleanse(block.data(), kBlock);
  OPENSSL_cleanse(pad.data(), kBlock);
  if (!ok) return Error("token: HMAC-SHA-256 failed");
  return out;
}

template <typename Int>
void AppendInteger(std::string& out, Int n) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and `ec` needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Writes a member with a trailing comma, such as "exp":1700000000, and nothing for an absent time.
// The comma is valid only because EncodePayload always writes "user_id" afterwards. The key is not
// escaped, so it must be plain text.
void AppendTime(std::string& out, std::string_view key, const std::optional<UnixTime>& t) {
  if (!t) return;
  out += '"';
  out += key;
  out += "\":";
  AppendInteger(out, t->time_since_epoch().count());
  out += ',';
}

// Follows the same trailing-comma rule as AppendTime. An empty text is left out, and DecodePayload
// restores it as the empty default.
void AppendText(std::string& out, std::string_view key, const std::string& text) {
  if (text.empty()) return;
  out += '"';
  out += key;
  out += "\":";
  frame::AppendJsonString(out, text);
  out += ',';
}

// Builds the JSON by hand in a fixed key order, so equal claims give equal text. The optional
// members end in a comma and the last three are always present, so no comma is left dangling:
// default claims with UserID 7 give {"user_id":7,"session_key":"","stateful":false}.
std::string EncodePayload(const Claims& c) {
  std::string out;
  out.reserve(128 + c.SessionKey.size());
  out += '{';
  AppendText(out, "iss", c.Issuer);
  AppendText(out, "sub", c.Subject);
  if (!c.Audience.empty()) {
    out += "\"aud\":[";
    for (std::size_t i = 0; i < c.Audience.size(); ++i) {
      if (i > 0) out += ',';
      frame::AppendJsonString(out, c.Audience[i]);
    }
    out += "],";
  }
  AppendTime(out, "exp", c.ExpirationTime);
  AppendTime(out, "nbf", c.NotBefore);
  AppendTime(out, "iat", c.IssuedAt);
  AppendText(out, "jti", c.TokenID);
  out += "\"user_id\":";
  AppendInteger(out, c.UserID);
  out += ",\"session_key\":";
  frame::AppendJsonString(out, c.SessionKey);
  out += ",\"stateful\":";
  out += c.Stateful ? "true" : "false";
  out += '}';
  return out;
}

// One decoded segment as a JSON value allocated from `mr`; anything but an object fails. The
// parser's work stack lives on this frame, so a token's parse does not touch the heap.
Result<json::value> ParseObject(std::string_view text, json::monotonic_resource& mr) {
  unsigned char work[1024];
  try {
    json::parser parser(json::storage_ptr(), json::parse_options(), work, sizeof work);
    // The value returned below keeps its memory in `mr`, so the resource must outlive it.
    parser.reset(&mr);
    json::error_code ec;
    // The text is taken as one complete document: a cut-off value or extra characters after it set
    // `ec`.
    parser.write(text.data(), text.size(), ec);
    if (ec) return Error("token: segment is not JSON");
    json::value out = parser.release();
    if (!out.is_object()) return Error("token: segment is not a JSON object");
    return out;
  } catch (const std::exception&) {
    return Error("token: segment is not JSON");
  }
}

// A NumericDate: any JSON number, its fraction cut off, saturated to the 64-bit range.
Result<UnixTime> ReadTime(const json::value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds = 0;
  if (v.is_int64()) {
    seconds = v.get_int64();
  } else if (v.is_uint64()) {
    // The parser picks the unsigned kind only for integers above the signed 64-bit maximum, so
    // saturation is the only possible outcome here.
    seconds = kMax;
  } else if (v.is_double()) {
    // Truncation goes toward zero: 1700000000.9 becomes 1700000000 and -1.9 becomes -1.
    const double d = std::trunc(v.get_double());
    // Boost.JSON reads a zero with a huge exponent ("0e400") as NaN.
    if (std::isnan(d)) return Error("token: time claim is not a number");
    // 2^63 is exact as a double; every double below it converts without overflow.
    if (d >= 9223372036854775808.0) {
      seconds = kMax;
    } else if (d < -9223372036854775808.0) {
      // Exactly -2^63 does not come here, since it is representable and passes through the cast.
      seconds = kMin;
    } else {
      seconds = static_cast<std::int64_t>(d);
    }
  } else {
    return Error("token: time claim is not a number");
  }
  return UnixTime(std::chrono::seconds(seconds));
}

Result<std::string> ReadString(const json::value& v) {
  if (!v.is_string()) return Error("token: claim is not a string");
  return std::string(v.get_string());
}

// Copies the known claims out of the parsed object. Unknown keys are ignored and absent ones keep
// their Claims defaults, but a known key with the wrong type, null included, fails the whole
// token.
Result<Claims> DecodePayload(const json::object& obj) {
  Claims c;
  for (const auto& [key, v] : obj) {
    if (key == "iss" || key == "sub" || key == "jti") {
      auto s = ReadString(v);
      if (!s) return s.error();
      (key == "iss" ? c.Issuer : key == "sub" ? c.Subject : c.TokenID) = std::move(*s);
    } else if (key == "aud") {
      c.Audience.clear();
      if (v.is_string()) {
        // A lone string is the short form of a one-element list; ToString writes the list form in
        // either case.
        c.Audience.emplace_back(v.get_string());
      } else if (v.is_array()) {
        for (const auto& item : v.get_array()) {
          if (!item.is_string()) return Error("token: \"aud\" holds a non-string");
          c.Audience.emplace_back(item.get_string());
        }
      } else {
        return Error("token: \"aud\" is neither a string nor a list");
      }
    } else if (key == "exp" || key == "nbf" || key == "iat") {
      auto t = ReadTime(v);
      if (!t) return t.error();
      (key == "exp" ? c.ExpirationTime : key == "nbf" ? c.NotBefore : c.IssuedAt) = *t;
    } else if (key == "user_id") {
      // The parser stores an integer as signed when it fits and as unsigned above that, so both
      // kinds are needed to cover the full range. A negative number, or one written as 5.0, is
      // refused.
      if (v.is_uint64()) {
        c.UserID = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        c.UserID = static_cast<std::uint64_t>(v.get_int64());
      } else {
        return Error("token: \"user_id\" is not an unsigned 64-bit integer");
      }
    } else if (key == "session_key") {
      auto s = ReadString(v);
      if (!s) return s.error();
      c.SessionKey = std::move(*s);
    } else if (key == "stateful") {
      if (!v.is_bool()) return Error("token: \"stateful\" is not a boolean");
      c.Stateful = v.get_bool();
    }
  }
  return c;
}

// Overflow needs both operands to have the same sign, so the sign of `b` alone tells which end was
// passed: 1700000000 plus the largest duration gives the 64-bit maximum.
std::chrono::seconds SaturatingAdd(std::chrono::seconds a, std::chrono::seconds b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    sum = b.count() > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return std::chrono::seconds(sum);
}

}  // namespace

Result<std::string> Claims::ToString() const {
  const std::string secret = frame::Env.Get(kSecretKey);
  if (secret.empty()) return Error("token: JWT_SECRET is empty");
  std::string token;
  token.reserve(256);
  token += kEncodedHeader;
  token += '.';
  AppendBase64Url(token, EncodePayload(*this));
  // The MAC covers header, dot and payload exactly as written so far, so it must be computed
  // before the second dot is appended.
  auto signature = HmacSha256(secret, token);
  if (!signature) return std::move(signature).error();
  token += '.';
  AppendBase64Url(
      token, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
  return token;
}

Claims JwtUtils::NewClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                           std::chrono::seconds duration,
                           std::chrono::system_clock::time_point now) const {
  // Rounding down before adding keeps both times on whole seconds: issued at 1700000000.9 for 3600
  // seconds, a token carries "iat" 1700000000 and "exp" 1700003600. NotBefore stays unset, so
  // there is no lower time bound.
  const auto issued = std::chrono::floor<std::chrono::seconds>(now);
  Claims c;
  c.IssuedAt = issued;
  c.ExpirationTime = UnixTime(SaturatingAdd(issued.time_since_epoch(), duration));
  c.UserID = user_id;
  c.SessionKey = std::move(session_key);
  c.Stateful = stateful;
  return c;
}

Claims JwtUtils::NewClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                           std::chrono::seconds duration) const {
  return NewClaims(user_id, std::move(session_key), stateful, duration,
                   std::chrono::system_clock::now());
}

namespace {

// The claims of a well-formed token signed with `secret`, its times not yet checked.
Result<Claims> VerifiedClaims(std::string_view token, const std::string& secret) {
  // Exactly two dots are required. For "a.b.c" they stand at 1 and 3, which makes "a.b" the signed
  // part.
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Error("token: not three segments");
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("token: not three segments");
  }
  // The MAC is checked over the text as received, never over re-encoded claims, because another
  // writer may order or space its JSON differently.
  const std::string_view signed_part = token.substr(0, dot2);

  // Both segments come from the client; their parse is bounded by the request's header limit.
  unsigned char buffer[2048];
  // Serves from the stack buffer first and takes heap blocks only when that is full. It is
  // declared before `header` and the payload value so that it is destroyed after them.
  json::monotonic_resource mr(buffer, sizeof buffer);

  // The header this system writes is a known object with "alg" "HS256"; only others are parsed.
  const bool own_header = token.substr(0, dot1) == kEncodedHeader;
  std::optional<json::value> header;
  if (!own_header) {
    auto header_text = Base64UrlDecode(token.substr(0, dot1));
    if (!header_text) return Error::Wrap("token: header", std::move(header_text).error());
    auto parsed = ParseObject(*header_text, mr);
    if (!parsed) return parsed.error();
    header = std::move(*parsed);
  }

  auto payload_text = Base64UrlDecode(signed_part.substr(dot1 + 1));
  if (!payload_text) return Error::Wrap("token: payload", std::move(payload_text).error());
  auto payload = ParseObject(*payload_text, mr);
  if (!payload) return payload.error();
  // The claims own copies of their strings, so they remain valid once `mr` is gone.
  auto claims = DecodePayload(payload->get_object());
  if (!claims) return claims.error();

  if (!own_header) {
    // The comparison is exact: a missing "alg", "none" or "hs256" is refused. The system's own
    // header needs no such test, as its text already matched in full.
    const json::value* alg = header->get_object().if_contains("alg");
    if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") {
      return Error("token: signing method is not HS256");
    }
  }

  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature) return Error::Wrap("token: signature", std::move(signature).error());

  // Anyone can compute a MAC under an empty key, so no token is accepted with one.
  if (secret.empty()) return Error("token: JWT_SECRET is empty");

  auto expected = HmacSha256(secret, signed_part);
  if (!expected) return std::move(expected).error();
  // The length is tested first because the comparison reads 32 bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (signature->size() != kSignatureSize ||
      CRYPTO_memcmp(signature->data(), expected->data(), kSignatureSize) != 0) {
    return Error("token: signature is invalid");
  }
  return claims;
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Tokens whose signature this thread has checked: every signed-in request sends the same one,
// and checking it again (decoding, parsing, hashing) costs more than the rest of a refusal. The
// times are checked at each use; a changed secret forgets them all.
class VerifiedTokens {
 public:
  // The returned pointer holds only until the next Keep or a Find with another secret, either of
  // which may drop the entry. The first call finds `secret_` empty and so takes the reset branch.
  const Claims* Find(std::string_view token, const std::string& secret) {
    if (!SameBytes(secret, secret_)) {
      entries_.clear();
      secret_ = secret;
      return nullptr;
    }
    auto it = entries_.find(std::hash<std::string_view>{}(token));
    // Entries are keyed by hash alone and two tokens can share one, so the stored text must match
    // as well.
    if (it == entries_.end() || !SameBytes(it->second.token, token)) return nullptr;
    return &it->second.claims;
  }

  // Takes no secret of its own: the token must have been verified under the secret last given to
  // Find. A token with the same hash as an older one replaces it.
  void Keep(std::string_view token, const Claims& claims) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(std::hash<std::string_view>{}(token),
                              Entry{std::string(token), claims});
  }

 private:
  // Tokens come from outside: past this many the thread starts afresh.
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    std::string token;
    Claims claims;
  };
  std::string secret_;
  std::unordered_map<std::size_t, Entry> entries_;
};

// For an "exp" of 100, a call at 99.9 passes and one at 100.0 is refused; for an "nbf" of 100 it
// is the other way round.
Result<Claims> InTime(const Claims& claims, std::chrono::system_clock::time_point now) {
  // With whole-second claims, "now < t" holds exactly when the second of now is before t.
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  if (claims.ExpirationTime && !(now_s < *claims.ExpirationTime)) {
    return Error("token: expired");
  }
  if (claims.NotBefore && now_s < *claims.NotBefore) return Error("token: not valid yet");
  return claims;
}

}  // namespace

Result<Claims> JwtUtils::ParseJsonWebTokenWithoutState(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  const std::string secret = frame::Env.Get(kSecretKey);
  // One table per thread, so lookups need no lock; a token is verified once on each thread that
  // meets it.
  thread_local VerifiedTokens verified;
  if (!secret.empty()) {
    if (const Claims* known = verified.Find(token, secret)) return InTime(*known, now);
  }
  auto claims = VerifiedClaims(token, secret);
  if (!claims) return claims;
  // Kept before the times are checked, so an expired token that is sent again is refused without
  // another MAC. Tokens that fail verification are not kept.
  verified.Keep(token, *claims);
  return InTime(*claims, now);
}

Result<Claims> JwtUtils::ParseJsonWebTokenWithoutState(std::string_view token) const {
  return ParseJsonWebTokenWithoutState(token, std::chrono::system_clock::now());
}

}  // namespace folio::security
