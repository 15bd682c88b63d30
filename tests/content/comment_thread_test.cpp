/*
 * Checks how ArrangeThread turns unordered comment rows, the page's top-level ids and a viewer
 * into the lines of a thread. Lines flattens each result into one string, so a single comparison
 * covers order, omissions and placeholders. The first test reads one set of rows as four viewers,
 * and the second feeds it rows whose parents never lead to a top level.
 */
#include "content/comment_thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folio::content {
namespace {

constexpr auto kVisible = CommentStatus::kVisible;
constexpr auto kPending = CommentStatus::kPending;
constexpr auto kSpam = CommentStatus::kSpam;

// "id" for a shown comment, "(id)" for a placeholder, in display order.
std::string Lines(const std::vector<ThreadComment>& comments, std::vector<std::uint64_t> top,
                  CommentViewer viewer) {
  std::string out;
  // A line's index is a position in the input rows, not a comment id, so the same vector must be
  // used for the lookup.
  for (const ThreadLine& line : ArrangeThread(comments, top, viewer)) {
    if (!out.empty()) out += " ";
    const std::string id = std::to_string(comments[line.index].id);
    out += line.placeholder ? "(" + id + ")" : id;
  }
  return out;
}

// Row fields run id, parent, author, status, deleted. A hidden row is kept as a placeholder only
// above a shown reply: 20 stays for 21 and 30 for 31, while 10 over 11 and 5 over 6 vanish.
TEST(CommentThreadTest, DisplayOrderAndPlaceholders) {
  // 1 ─ 2 ─ 4        10 (deleted) ─ 11 (deleted)      20 (deleted) ─ 21
  //   └ 3 (pending by 7)                               30 (spam) ─ 31
  //   └ 5 (deleted) ─ 6 (deleted)                      40 (pending by 7)
  const std::vector<ThreadComment> comments = {
      {4, 2, 8, kVisible, false},   {1, 0, 8, kVisible, false},   {3, 1, 7, kPending, false},
      {2, 1, 8, kVisible, false},   {5, 1, 8, kVisible, true},    {6, 5, 8, kVisible, true},
      {10, 0, 8, kVisible, true},   {11, 10, 8, kVisible, true},  {20, 0, 8, kVisible, true},
      {21, 20, 8, kVisible, false}, {30, 0, 8, kSpam, false},     {31, 30, 8, kVisible, false},
      {40, 0, 7, kPending, false},  {99, 98, 8, kVisible, false},
  };
  const std::vector<std::uint64_t> top = {1, 10, 20, 30, 40};
  struct Case {
    const char* name;
    CommentViewer viewer;
    std::string want;
  } cases[] = {
      {"anonymous", {}, "1 2 4 (20) 21 (30) 31"},
      {"the pending comments' author", {7, false}, "1 2 4 3 (20) 21 (30) 31 40"},
      {"another user", {8, false}, "1 2 4 (20) 21 (30) 31"},
      {"admin", {9, true}, "1 2 4 3 (20) 21 (30) 31 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(comments, top, c.viewer), c.want);
  }
  // Only the page's top-level comments, in the page's order; a reply id is not a top level.
  EXPECT_EQ(Lines(comments, {20, 1, 2, 99}, {}), "(20) 21 1 2 4");
}

// Rows 2 and 3 name each other and 4 names itself. None has parent 0, so asking for them as top
// levels shows nothing and only 1 remains.
TEST(CommentThreadTest, RowsThatPointInACircleEnd) {
  const std::vector<ThreadComment> comments = {{1, 0, 8, kVisible, false},
                                               {2, 3, 8, kVisible, false},
                                               {3, 2, 8, kVisible, false},
                                               {4, 4, 8, kVisible, false}};
  EXPECT_EQ(Lines(comments, {1, 2, 3, 4}, {}), "1");
}

}  // namespace
}  // namespace folio::content
