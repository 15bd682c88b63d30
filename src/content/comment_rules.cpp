/*
 * Decides what may happen to a comment from its arguments alone: nothing here reads storage or a
 * clock, so callers fetch the facts and pass `now` in. Content is checked before it is stored, a
 * reply's place is worked out from its stored parent, and the remaining functions turn status,
 * author and times into a verdict. User id 0 is ruled out before ids are compared, so an anonymous
 * viewer never matches a row whose author id is 0.
 */
#include "content/comment_rules.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "frame/text_escape.hpp"

namespace folio::content {
namespace {

using Clock = std::chrono::system_clock;

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

// How long until the limit-th newest comment of a window (none: room already) leaves it.
std::chrono::seconds WaitFor(std::optional<Clock::time_point> nth_newest, Clock::time_point now,
                             std::chrono::seconds window) {
  if (!nth_newest) return std::chrono::seconds(0);
  // Rounded up and at least one second, because CheckCommentRate reads zero as permission. With a
  // 60 s window and a comment 59.2 s old the remaining 0.8 s becomes 1.
  return std::max(std::chrono::seconds(1),
                  std::chrono::ceil<std::chrono::seconds>(*nth_newest + window - now));
}

}  // namespace

std::string_view StatusText(CommentStatus status) {
  switch (status) {
    case CommentStatus::kVisible:
      return "visible";
    case CommentStatus::kPending:
      return "pending";
    case CommentStatus::kSpam:
      return "spam";
  }
  return "visible";
}

std::optional<CommentStatus> ParseCommentStatus(std::string_view text) {
  if (text == "visible") return CommentStatus::kVisible;
  if (text == "pending") return CommentStatus::kPending;
  if (text == "spam") return CommentStatus::kSpam;
  return std::nullopt;
}

Result<void> CheckCommentContent(std::string_view content) {
  std::size_t characters = 0;
  bool blank = true;
  for (std::string_view rest = content; !rest.empty(); ++characters) {
    const std::size_t n = frame::Utf8SequenceLength(rest);
    if (n == 0) return Error("content is not UTF-8");
    if (n > 1 || !IsSpace(rest.front())) blank = false;
    rest.remove_prefix(n);
    // `characters` still excludes the current one: the 10,000th is checked with 9,999 and passes,
    // the 10,001st with 10,000 and fails.
    if (characters >= kMaxCommentChars) return Error("content is longer than 10000 characters");
  }
  if (blank) return Error("content is empty");
  return Ok();
}

Placement PlaceComment(const std::optional<ReplyParent>& parent) {
  if (!parent) return Placement{};
  // A top-level parent has root id 0, so its own id names the thread.
  const std::uint64_t root = parent->root_id != 0 ? parent->root_id : parent->id;
  // A reply to comment 9 (parent 8, depth 5) is stored under 8 at depth 5; a reply to a comment at
  // depth 4 goes under it at depth 5.
  if (parent->depth >= kMaxCommentDepth) {
    return Placement{parent->reply_id, root, kMaxCommentDepth};
  }
  return Placement{parent->id, root, parent->depth + 1};
}

CommentStatus StatusForNewComment(Moderation mode, bool author_is_admin,
                                  bool author_has_visible_comment) {
  if (author_is_admin) return CommentStatus::kVisible;
  switch (mode) {
    case Moderation::kOff:
      return CommentStatus::kVisible;
    case Moderation::kFirst:
      return author_has_visible_comment ? CommentStatus::kVisible : CommentStatus::kPending;
    case Moderation::kAll:
      return CommentStatus::kPending;
  }
  // A mode outside the enum holds the comment rather than showing it.
  return CommentStatus::kPending;
}

bool SeesInThread(const CommentViewer& viewer, CommentStatus status, std::uint64_t author_id) {
  switch (status) {
    case CommentStatus::kVisible:
      return true;
    case CommentStatus::kPending:
      return viewer.admin || (viewer.user_id != 0 && viewer.user_id == author_id);
    case CommentStatus::kSpam:
      return false;
  }
  return false;
}

bool MayEditComment(const CommentViewer& viewer, std::uint64_t author_id,
                    Clock::time_point created_at, Clock::time_point now) {
  if (viewer.admin) return true;
  // The end is exclusive: exactly 15 minutes after writing, the author can no longer edit.
  return viewer.user_id != 0 && viewer.user_id == author_id &&
         now < created_at + kCommentEditWindow;
}

bool MayDeleteComment(const CommentViewer& viewer, std::uint64_t author_id) {
  return viewer.admin || (viewer.user_id != 0 && viewer.user_id == author_id);
}

RateVerdict CheckCommentRate(std::optional<Clock::time_point> nth_in_minute,
                             std::optional<Clock::time_point> nth_in_day, Clock::time_point now) {
  // Both windows need room, so the longer wait counts: 20 s and 3,600 s give 3,600 s.
  const auto wait =
      std::max(WaitFor(nth_in_minute, now, kRateMinute), WaitFor(nth_in_day, now, kRateDay));
  return RateVerdict{wait.count() == 0, wait};
}

}  // namespace folio::content
