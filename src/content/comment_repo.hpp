// Queries and writes on comments. Every value is bound as a parameter; names come from fixed
// text. A new comment is written in one transaction with the checks that must see the account's
// earlier comments (rate limits, first-comment moderation), so parallel requests cannot pass a
// limit together.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/comment_rules.hpp"
#include "content/reader_settings.hpp"
#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::content {

struct CommentRecord {
  std::uint64_t id = 0;
  std::uint64_t user_id = 0;
  std::string target_type;  // "post" or "page"
  std::uint64_t target_id = 0;
  std::uint64_t reply_id = 0;
  std::uint64_t root_id = 0;
  std::int64_t depth = 0;
  std::string content;
  std::string content_html;
  CommentStatus status = CommentStatus::kVisible;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;
  std::optional<Author> author;  // none when the account is gone
};

struct NewComment {
  std::uint64_t user_id = 0;
  bool author_is_admin = false;
  std::string target_type;
  std::uint64_t target_id = 0;
  std::uint64_t reply_id = 0;  // 0: a top-level comment
  std::string content;
  std::string content_html;
};

// A write refused by the rate limits; carries how long until the account may write again.
struct RateLimited {
  std::chrono::seconds retry_after{1};
};
// The error a refused write returns: 429 with a RateLimited payload.
Error ErrRateLimited(std::chrono::seconds retry_after);

// One page of a thread's top level.
struct TopLevelPage {
  std::vector<std::uint64_t> ids;  // oldest first
  std::optional<std::int64_t> total;
  bool more = false;  // a further top-level comment exists
};

struct TopLevelQuery {
  std::string target_type;
  std::uint64_t target_id = 0;
  CommentViewer viewer;
  std::int64_t limit = 20;
  std::int64_t offset = 0;                // ignored with `after_id`
  std::optional<std::uint64_t> after_id;  // keyset: top-level comments after this one
  bool count = true;
};

class CommentRepo {
 public:
  // The row of that id in any state; RecordNotFound when none.
  Result<CommentRecord> GetByID(std::uint64_t id) const;

  // Whether that post or page is live and published by `now`.
  Result<bool> TargetIsPublic(std::string_view target_type, std::uint64_t target_id,
                              TimePoint now) const;

  // Inserts the comment with its status from the moderation mode and its place below its
  // parent, after checking in the same transaction that the target is public (404 otherwise),
  // that the parent is a live comment of that thread its writer sees (400 "reply_id" otherwise)
  // and the rate limits: ErrRateLimited when the account wrote too many in the last minute or
  // day (deleted ones count too, so deleting does not buy room).
  Result<CommentRecord> Create(const NewComment& comment, const CommentSettings& settings,
                               TimePoint now) const;

  Result<void> UpdateContent(std::uint64_t id, std::string_view content,
                             std::string_view content_html, TimePoint now) const;
  Result<void> UpdateStatus(std::uint64_t id, CommentStatus status, TimePoint now) const;
  // Soft-deletes the live row; RecordNotFound when there is none.
  Result<void> SoftDelete(std::uint64_t id, TimePoint now) const;

  // Top-level comments the viewer sees, or that have something below them the viewer sees.
  Result<TopLevelPage> TopLevel(const TopLevelQuery& query) const;
  // The top-level comments of `root_ids` and every reply below them, deleted ones included, with
  // their authors.
  Result<std::vector<CommentRecord>> Threads(std::span<const std::uint64_t> root_ids) const;

  // Live comments of one status, oldest first, with the total; for the moderation queue.
  Result<std::vector<CommentRecord>> ByStatus(CommentStatus status, std::int64_t limit,
                                              std::int64_t offset, std::int64_t* total) const;

  // Visible live comments per target id.
  Result<std::map<std::uint64_t, std::int64_t>> VisibleCounts(
      std::string_view target_type, std::span<const std::uint64_t> target_ids) const;
};

inline constexpr CommentRepo Comments{};

}  // namespace folio::content
