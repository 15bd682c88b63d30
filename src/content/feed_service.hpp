// The feeds (Atom, RSS) and the sitemap as documents ready to send, with their validators. A
// document is kept in the content answer cache, so a repeated read or revalidation runs no query
// until something is written (by any process on SQLite; on PostgreSQL another instance's writes
// show within CONTENT_CACHE_CHECK_MS). After a write it is rebuilt only when the content that
// shapes it has changed, known by the time of the latest change: one small query.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "content/answer_cache.hpp"
#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::content {

// How many posts a feed carries.
inline constexpr std::int64_t kFeedEntries = 20;

enum class FeedFormat { kAtom, kRss };

// Its last_modified is the latest change that shaped it, to the second.
using FeedDocument = KeptAnswer;

// The feed of the newest posts, of one label's posts when `label` is set; 404 for a label that
// does not exist.
Result<std::shared_ptr<const FeedDocument>> BuildFeed(FeedFormat format,
                                                      const std::optional<std::string>& label,
                                                      TimePoint now);

// The sitemap, its index past 50,000 addresses, or one of its numbered parts; 404 for a part
// that does not exist.
Result<std::shared_ptr<const FeedDocument>> BuildSitemap(std::optional<std::size_t> page,
                                                         TimePoint now);

}  // namespace folio::content
