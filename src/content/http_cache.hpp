// Revalidation of public reads. A public answer gets a strong ETag computed from its bytes (so
// it changes with every version, label, author or parameter that shapes them) and
// "Cache-Control: public, max-age=0, must-revalidate"; a request whose If-None-Match holds that
// tag gets 304 with no body. A private answer (one that shows drafts) gets
// "Cache-Control: private, no-store" and no tag.
#pragma once

#include <string>
#include <string_view>

#include "content/answer_cache.hpp"
#include "frame/context.hpp"

namespace folio::content {

enum class Caching { kPublic, kPrivate };

inline constexpr char kPublicCacheControl[] = "public, max-age=0, must-revalidate";
inline constexpr char kPrivateCacheControl[] = "private, no-store";

// Applies the rules above to the answer `c` holds; answers other than 200 are left alone.
void ApplyCaching(frame::Context& c, Caching caching);

// A public read through the answer cache: a kept answer under `key` is sent (or 304) without
// running `compute`; otherwise `compute` answers and returns the answer's Caching, and a public
// 200 is kept. `cacheable` false (a reader who may see more than everyone) bypasses the cache.
template <typename Compute>
void CachedRead(frame::Context& c, bool cacheable, std::string_view key, TimePoint now,
                Compute&& compute);

// Answers `c` with a kept public answer: 200 with its body (shared, not copied), or 304 when
// If-None-Match holds, with the headers ApplyCaching gives a computed one.
void SendKeptAnswer(frame::Context& c, std::shared_ptr<const KeptAnswer> answer);

// ApplyCaching for an answer whose strong tag is known.
void ApplyCaching(frame::Context& c, Caching caching, const std::string& etag);

// The strong tag of `body`: a quoted hex digest.
std::string StrongETag(std::string_view body);

// Whether an If-None-Match value holds `etag` ("*", or a list compared weakly, as the field
// requires).
bool IfNoneMatchHolds(std::string_view if_none_match, std::string_view etag);

}  // namespace folio::content

namespace folio::content {

template <typename Compute>
void CachedRead(frame::Context& c, bool cacheable, std::string_view key, TimePoint now,
                Compute&& compute) {
  if (!cacheable) {
    ApplyCaching(c, compute());
    return;
  }
  AnswerCache& cache = ContentAnswers();
  auto ticket = cache.Current(now);
  if (ticket) {
    if (auto kept = cache.Find(*ticket, key)) {
      SendKeptAnswer(c, std::move(kept));
      return;
    }
  }
  const Caching caching = compute();
  if (!ticket || caching != Caching::kPublic || c.Status() != 200) {
    ApplyCaching(c, caching);
    return;
  }
  std::string etag = StrongETag(c.ResponseBody());
  auto kept = std::make_shared<KeptAnswer>();
  kept->body = c.ResponseBody();
  kept->etag = etag;
  cache.Keep(*ticket, std::string(key), std::move(kept));
  ApplyCaching(c, caching, etag);
}

}  // namespace folio::content
