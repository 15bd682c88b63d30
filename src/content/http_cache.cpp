/*
 * Decides whether a response goes out in full or as a 304, and which caching headers it carries.
 * The tag comes from a hash of the body, and IfNoneMatchHolds compares it with the one the client
 * sent. Computed answers go through ApplyCaching, and kept ones through SendKeptAnswer, which
 * reuses the stored tag instead of hashing again.
 */
#include "content/http_cache.hpp"

#include <openssl/evp.h>

namespace folio::content {

std::string StrongETag(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // 128 bits are plenty to tell versions of one resource apart.
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    // Each byte becomes two digits, high half first: 0xAF gives "af". Sixteen bytes and the two
    // quotes make 34 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  out += '"';
  return out;
}

bool IfNoneMatchHolds(std::string_view value, std::string_view etag) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') return true;
    // Weak comparison ignores the prefix, so W/"a" matches the tag "a".
    if (value.compare(i, 2, "W/") == 0) i += 2;
    // A malformed value counts as no match, so the client gets the full answer rather than a wrong
    // 304.
    if (i >= value.size() || value[i] != '"') return false;
    const std::size_t end = value.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    // The slice includes both quotes because the stored tag has them too.
    if (value.substr(i, end - i + 1) == etag) return true;
    i = end + 1;
  }
  return false;
}

void ApplyCaching(frame::Context& c, Caching caching) {
  if (c.Status() != 200) return;
  if (caching == Caching::kPrivate) {
    c.SetHeader("Cache-Control", kPrivateCacheControl);
    return;
  }
  ApplyCaching(c, caching, StrongETag(c.ResponseBody()));
}

void SendKeptAnswer(frame::Context& c, std::shared_ptr<const KeptAnswer> answer) {
  c.Abort();
  const std::string_view if_none_match = c.Header("If-None-Match");
  if (!if_none_match.empty() && IfNoneMatchHolds(if_none_match, answer->etag)) {
    c.SetStatus(304);
  } else {
    // As the envelope writes an answer.
    c.SetStatus(200);
    c.SetHeader("Content-Type", "application/json; charset=utf-8");
    // This pointer refers to the body but shares ownership of the whole answer, so the text stays
    // alive while it is being sent even if the cache drops its entry.
    c.ShareBody(std::shared_ptr<const std::string>(answer, &answer->body));
  }
  c.SetHeader("ETag", answer->etag);
  c.SetHeader("Cache-Control", kPublicCacheControl);
}

void ApplyCaching(frame::Context& c, Caching caching, const std::string& etag) {
  if (c.Status() != 200) return;
  if (caching == Caching::kPrivate) {
    c.SetHeader("Cache-Control", kPrivateCacheControl);
    return;
  }
  const std::string_view if_none_match = c.Header("If-None-Match");
  if (!if_none_match.empty() && IfNoneMatchHolds(if_none_match, etag)) {
    c.ClearResponse();
    c.SetStatus(304);
  }
  // Set after the response is cleared, so a 304 carries the tag and the caching rule as well.
  c.SetHeader("ETag", etag);
  c.SetHeader("Cache-Control", kPublicCacheControl);
}

}  // namespace folio::content
