// The reads behind feeds and sitemaps: what is published now, and when anything that shapes
// them last changed. Every value is bound as a parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::content {

struct FeedPost {
  std::uint64_t id = 0;
  std::string slug;
  std::string title;
  std::string summary;
  std::string content_html;
  TimePoint created_at{};
  TimePoint updated_at{};
  TimePoint published_at{};
  std::vector<LabelRecord> labels;  // live ones, by key (key and value only)
};

struct SitemapItem {
  EntryKind kind = EntryKind::kPost;
  std::uint64_t id = 0;
  std::string slug;
  TimePoint updated_at{};
};

struct ContentChange {
  // The latest time at which a post (or a page) or a label was written, deleted or came out of
  // its schedule by `now`: every change to a feed or sitemap moves it forward. The epoch for an
  // empty database.
  TimePoint latest{};
  // The next time after `now` at which a post (or a page) comes out of its schedule, whatever
  // its state: `latest` moves then without a write.
  TimePoint next = TimePoint::max();
};

// When posts (and pages, with `pages`) and labels last changed.
Result<ContentChange> LastContentChange(TimePoint now, bool pages);

// Whether a live label has that key.
Result<bool> LiveLabelExists(std::string_view key);

// The `limit` newest posts published by `now` (of one label when `label_key` is set), with
// their labels.
Result<std::vector<FeedPost>> NewestPosts(const std::optional<std::string>& label_key,
                                          std::int64_t limit, TimePoint now);

// Every post, then every page, published by `now`, oldest first.
Result<std::vector<SitemapItem>> PublishedItems(TimePoint now);

}  // namespace folio::content
