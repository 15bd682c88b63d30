// The feeds (Atom, RSS) and the sitemap as documents ready to send, with their validators. A
// document is rebuilt only when the content that shapes it has changed since it was built, known
// by the time of the latest change: one small query, asked at most once a second and at once
// after a write by this process. Revalidations then mostly cost no query; another instance's
// writes show within that second.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::content {

// How many posts a feed carries.
inline constexpr std::int64_t kFeedEntries = 20;

enum class FeedFormat { kAtom, kRss };

struct FeedDocument {
  std::string body;
  std::string etag;           // strong, from the body
  TimePoint last_modified{};  // the latest change that shaped it, to the second
};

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
