// A page of a comment thread in display order: each top-level comment followed by its replies,
// depth first, siblings oldest first. A comment the viewer may not see, or a deleted one, stays
// as a placeholder while something below it is shown, so that replies keep their place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "content/comment_rules.hpp"

namespace folio::content {

struct ThreadComment {
  std::uint64_t id = 0;
  std::uint64_t reply_id = 0;
  std::uint64_t author_id = 0;
  CommentStatus status = CommentStatus::kVisible;
  bool deleted = false;
};

struct ThreadLine {
  std::size_t index = 0;     // into the comments given
  bool placeholder = false;  // shown without content or author
};

// `comments` holds the top-level comments named by `top_level_ids` (in the page's order) and
// their replies at any depth, deleted ones included; others are ignored.
std::vector<ThreadLine> ArrangeThread(std::span<const ThreadComment> comments,
                                      std::span<const std::uint64_t> top_level_ids,
                                      const CommentViewer& viewer);

}  // namespace folio::content
