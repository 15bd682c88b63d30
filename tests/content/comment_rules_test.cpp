/*
 * Checks the rules for comments as plain functions of their arguments: what text is accepted,
 * where a reply is placed, which status a new comment gets, who may see, edit or delete it, and
 * how often someone may write. Times are passed in as values, so the exact edges of the time
 * windows can be tested without waiting. For the rate limit, a helper picks the decisive earlier
 * comments out of a list and hands them to the rule, which returns a verdict and a waiting time.
 */
#include "content/comment_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace folio::content {
namespace {

using namespace std::chrono;
using Clock = system_clock;

// The limit counts characters, not bytes: 10,000 three-byte characters take 30,000 bytes and still
// pass, and one more letter is too many. White space alone counts as empty, but around other text
// it is accepted. Invalid UTF-8 is refused whatever its length.
TEST(CommentRulesTest, ContentIsOneToTenThousandCharacters) {
  std::string longest;
  for (int i = 0; i < 10'000; ++i) longest += "中";
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"one character", "a", true},
      {"empty", "", false},
      {"white space only", " \n\t\r ", false},
      {"white space around", "  hi  ", true},
      {"10,000 three-byte characters", longest, true},
      {"10,001 characters", longest + "a", false},
      {"not UTF-8", "ab\xff", false},
      {"an emoji", "🎉", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckCommentContent(c.content).ok(), c.ok);
  }
}

// A reply normally points to its parent and sits one level deeper, and 5 is the deepest level.
// Replying to comment 15 at depth 5, itself a reply to 14, gives {14, 10, 5}: the new comment also
// hangs under 14 and becomes a sibling of 15. A parent whose root is 0 is itself the root, so its
// own id is used.
TEST(CommentRulesTest, RepliesNestUpToTheDeepestLevel) {
  struct Case {
    const char* name;
    std::optional<ReplyParent> parent;
    Placement want;
  } cases[] = {
      {"top level", std::nullopt, {0, 0, 0}},
      {"reply to a top-level comment", ReplyParent{10, 0, 0, 0}, {10, 10, 1}},
      {"reply at depth 2", ReplyParent{11, 10, 10, 1}, {11, 10, 2}},
      {"reply to depth 4", ReplyParent{14, 13, 10, 4}, {14, 10, 5}},
      {"reply to depth 5 joins its siblings", ReplyParent{15, 14, 10, 5}, {14, 10, 5}},
      {"a row from before the root column", ReplyParent{20, 0, 0, 0}, {20, 20, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement p = PlaceComment(c.parent);
    EXPECT_EQ(p.reply_id, c.want.reply_id);
    EXPECT_EQ(p.root_id, c.want.root_id);
    EXPECT_EQ(p.depth, c.want.depth);
  }
}

// With kFirst, a comment waits until its writer has a visible one; with kAll, it waits even then.
// Comments by admins are visible at once in the modes tried here.
TEST(CommentRulesTest, ModerationModes) {
  struct Case {
    Moderation mode;
    bool admin, has_visible;
    CommentStatus want;
  } cases[] = {
      {Moderation::kOff, false, false, CommentStatus::kVisible},
      {Moderation::kFirst, false, false, CommentStatus::kPending},
      {Moderation::kFirst, false, true, CommentStatus::kVisible},
      {Moderation::kAll, false, true, CommentStatus::kPending},
      {Moderation::kAll, true, false, CommentStatus::kVisible},
      {Moderation::kFirst, true, false, CommentStatus::kVisible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.admin ? " admin" : "") +
                 (c.has_visible ? " approved before" : ""));
    EXPECT_EQ(StatusForNewComment(c.mode, c.admin, c.has_visible), c.want);
  }
  // Turning a status into text and back must give the same status. Parsing is exact, so a
  // capitalised or empty text gives no status instead of a default.
  for (auto s : {CommentStatus::kVisible, CommentStatus::kPending, CommentStatus::kSpam}) {
    EXPECT_EQ(ParseCommentStatus(StatusText(s)), s);
  }
  EXPECT_EQ(ParseCommentStatus("Visible"), std::nullopt);
  EXPECT_EQ(ParseCommentStatus(""), std::nullopt);
}

// Authors may edit for less than 15 minutes after writing: 14:59 is still in time and 15:00 is too
// late. Admins have no such limit, and deleting does not depend on time for either. Spam stays out
// of the thread even for admins, while pending comments are shown to their author and to admins.
TEST(CommentRulesTest, WhoSeesEditsAndDeletes) {
  const CommentViewer anonymous{}, author{7, false}, other{8, false}, admin{9, true};
  // An arbitrary fixed moment. Only the distance from it matters, so the result does not depend on
  // when the test runs.
  const auto written = Clock::time_point{} + hours{1000};
  struct Case {
    const char* name;
    CommentViewer viewer;
    bool sees_pending, sees_spam, edits_at_once, edits_at_14m59, edits_at_15m, deletes;
  } cases[] = {
      {"anonymous", anonymous, false, false, false, false, false, false},
      {"author", author, true, false, true, true, false, true},
      {"other user", other, false, false, false, false, false, false},
      {"admin", admin, true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SeesInThread(c.viewer, CommentStatus::kVisible, 7));
    EXPECT_EQ(SeesInThread(c.viewer, CommentStatus::kPending, 7), c.sees_pending);
    EXPECT_EQ(SeesInThread(c.viewer, CommentStatus::kSpam, 7), c.sees_spam);
    EXPECT_EQ(MayEditComment(c.viewer, 7, written, written), c.edits_at_once);
    EXPECT_EQ(MayEditComment(c.viewer, 7, written, written + minutes{14} + seconds{59}),
              c.edits_at_14m59);
    EXPECT_EQ(MayEditComment(c.viewer, 7, written, written + minutes{15}), c.edits_at_15m);
    EXPECT_EQ(MayDeleteComment(c.viewer, 7), c.deletes);
  }
  // An anonymous viewer never matches an author id of 0 (a row without an author).
  EXPECT_FALSE(SeesInThread(anonymous, CommentStatus::kPending, 0));
  EXPECT_FALSE(MayDeleteComment(anonymous, 0));
}

// The limit-th newest of `times` after `now - window`, as the repository's query picks it.
std::optional<Clock::time_point> NthNewest(std::vector<Clock::time_point> times,
                                           Clock::time_point now, seconds window,
                                           std::size_t limit) {
  // A time exactly one window old is dropped, so a comment stops counting after 60 seconds, not
  // 61. Times later than now are kept, which the last row of the rate test relies on.
  std::erase_if(times, [&](Clock::time_point t) { return t <= now - window; });
  std::sort(times.begin(), times.end(), std::greater<>());
  // Fewer entries than the limit give nullopt, which means that this limit has not been reached.
  if (times.size() < limit) return std::nullopt;
  return times[limit - 1];
}

// Applies limits of 5 a minute and 100 a day. The rule needs only the 5th and the 100th newest
// times, because a place becomes free when exactly that comment leaves its window.
RateVerdict Check(const std::vector<Clock::time_point>& recent, Clock::time_point now) {
  return CheckCommentRate(NthNewest(recent, now, kRateMinute, 5),
                          NthNewest(recent, now, kRateDay, 100), now);
}

// The wait is the window minus the age of the deciding comment. With ages 1, 10, 20, 30 and 50 the
// fifth newest is 50 seconds old, so the wait is 10 seconds. With six comments aged 1 to 6 the
// fifth newest is 5 seconds old and the wait is 55. The rows are not sorted on purpose, since
// NthNewest does the ordering.
TEST(CommentRulesTest, RateLimitsPerMinuteAndPerDay) {
  const auto now = Clock::time_point{} + hours{100'000};
  auto ago = [&](std::vector<seconds> offsets) {
    std::vector<Clock::time_point> out;
    for (auto s : offsets) out.push_back(now - s);
    return out;
  };
  std::vector<seconds> day_of_comments;
  // Ages run from 600 to 79,800 seconds in steps of 800. All lie within the day and none within
  // the minute, so only the daily limit applies, with a wait of 86,400 - 79,800 = 6,600 seconds.
  for (int i = 0; i < 100; ++i) day_of_comments.push_back(seconds{600 + i * 800});
  struct Case {
    const char* name;
    std::vector<Clock::time_point> recent;
    bool allowed;
    seconds retry_after;
  } cases[] = {
      {"none yet", {}, true, seconds{0}},
      {"four in the minute", ago({seconds{1}, seconds{2}, seconds{3}, seconds{4}}), true,
       seconds{0}},
      {"five in the minute", ago({seconds{50}, seconds{1}, seconds{10}, seconds{20}, seconds{30}}),
       false, seconds{10}},
      {"six, oldest of the newest five counts",
       ago({seconds{1}, seconds{2}, seconds{3}, seconds{4}, seconds{5}, seconds{6}}), false,
       seconds{55}},
      {"five but one just left", ago({seconds{60}, seconds{1}, seconds{2}, seconds{3}, seconds{4}}),
       true, seconds{0}},
      {"100 in the day", ago(day_of_comments), false, seconds{86'400 - (600 + 99 * 800)}},
      {"times after now count (an earlier clock reading committed later)",
       ago({seconds{-2}, seconds{-1}, seconds{0}, seconds{1}, seconds{2}}), false, seconds{58}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RateVerdict v = Check(c.recent, now);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.retry_after, c.retry_after);
  }
  // Both limits exceeded: the longer wait.
  auto both = ago(day_of_comments);
  for (int i = 1; i <= 5; ++i) both.push_back(now - seconds{i});
  // The five new comments push the 100th newest from index 99 of the day's list to index 94, aged
  // 75,800 seconds, so the daily wait is 10,600 seconds. The minute limit alone would ask for 55.
  EXPECT_EQ(Check(both, now).retry_after, seconds{86'400 - (600 + 94 * 800)});
}

}  // namespace
}  // namespace folio::content
