// The rules of comments, as plain functions over plain values so that each can be tested alone:
// what a comment may hold, where a reply goes in its thread, whether it waits for moderation,
// who may change or delete it, and how many an account may write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "content/reader_settings.hpp"
#include "frame/result.hpp"

namespace folio::content {

inline constexpr std::int64_t kMaxCommentDepth = 5;
inline constexpr std::size_t kMaxCommentChars = 10'000;
inline constexpr std::chrono::minutes kCommentEditWindow{15};

enum class CommentStatus { kVisible, kPending, kSpam };

std::string_view StatusText(CommentStatus status);
// "visible", "pending" or "spam"; nullopt for anything else.
std::optional<CommentStatus> ParseCommentStatus(std::string_view text);

// Fails when `content` is not 1 to 10,000 characters of UTF-8 with something besides white space.
Result<void> CheckCommentContent(std::string_view content);

// The comment a reply answers, as stored.
struct ReplyParent {
  std::uint64_t id = 0;
  std::uint64_t reply_id = 0;  // its own parent, 0 for a top-level comment
  std::uint64_t root_id = 0;   // the top-level comment of its thread
  std::int64_t depth = 0;
};

// Where a new comment goes: its parent, its thread's top-level comment (0 for itself) and depth.
struct Placement {
  std::uint64_t reply_id = 0;
  std::uint64_t root_id = 0;
  std::int64_t depth = 0;
};

// Top level without a parent; otherwise one level below it, except below the deepest level,
// where the reply joins its parent's siblings.
Placement PlaceComment(const std::optional<ReplyParent>& parent);

// The status of a new comment: admins are never held; otherwise by the moderation mode, where
// `first` holds an account's comments until one of them has been approved.
CommentStatus StatusForNewComment(Moderation mode, bool author_is_admin,
                                  bool author_has_visible_comment);

struct CommentViewer {
  std::uint64_t user_id = 0;  // 0: anonymous
  bool admin = false;
};

// Visible comments are everyone's; pending ones their author's and the admins'; spam the admins'
// only when asked for by status.
bool SeesInThread(const CommentViewer& viewer, CommentStatus status, std::uint64_t author_id);

// The author within the edit window after writing, or an admin at any time.
bool MayEditComment(const CommentViewer& viewer, std::uint64_t author_id,
                    std::chrono::system_clock::time_point created_at,
                    std::chrono::system_clock::time_point now);
bool MayDeleteComment(const CommentViewer& viewer, std::uint64_t author_id);

// Whether an account may write one more comment at `now`; when not, how long until it may. Each
// window is given by the limit-th newest of the account's comments written after `now` minus the
// window (times after `now` count too: an earlier clock reading may commit later), or none when
// it wrote fewer there than the limit.
struct RateVerdict {
  bool allowed = true;
  std::chrono::seconds retry_after{0};
};
inline constexpr std::chrono::seconds kRateMinute{60};
inline constexpr std::chrono::seconds kRateDay{86'400};
RateVerdict CheckCommentRate(std::optional<std::chrono::system_clock::time_point> nth_in_minute,
                             std::optional<std::chrono::system_clock::time_point> nth_in_day,
                             std::chrono::system_clock::time_point now);

}  // namespace folio::content
