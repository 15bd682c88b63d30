// The blog's records as the content repositories read and write them: posts and pages share one
// shape (an entry), labels carry their count of published posts when a query asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folio::content {

using TimePoint = std::chrono::system_clock::time_point;

enum class EntryKind { kPost, kPage };

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusPublished = "published";

struct LabelRecord {
  std::uint64_t id = 0;
  std::string key;
  std::string value;  // display name
  std::string color;  // "#rrggbb" or empty
  std::string description;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;
  std::int64_t post_count = 0;  // published posts carrying it; filled by label queries only
};

// The public face of a user: never the e-mail address.
struct Author {
  std::uint64_t id = 0;
  std::string username;
  std::string nickname;
  std::string avatar_url;
};

struct EntryRecord {
  std::uint64_t id = 0;
  std::uint64_t user_id = 0;  // the author
  std::string title;
  std::string content;       // Markdown as written; empty in list rows
  std::string content_html;  // rendered at write time; empty in list rows
  std::string slug;          // empty for rows from before slugs existed
  std::string summary;
  std::string cover_url;
  std::string status;  // kStatusDraft or kStatusPublished
  std::optional<TimePoint> published_at;
  std::int64_t version = 1;
  std::int64_t position = 0;  // pages only: order in the navigation
  std::int64_t reading_minutes = 1;
  std::int64_t comment_count = 0;  // visible comments; filled by the service's reads
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;
  std::optional<Author> author;     // filled by reads
  std::vector<LabelRecord> labels;  // posts only; by key

  // Published with a publication time in the future: not visible yet.
  bool Scheduled(TimePoint now) const {
    return status == kStatusPublished && published_at && *published_at > now;
  }
  // What an anonymous reader may see at `now`.
  bool Public(TimePoint now) const {
    return !deleted_at && status == kStatusPublished && published_at && *published_at <= now;
  }
};

}  // namespace folio::content
