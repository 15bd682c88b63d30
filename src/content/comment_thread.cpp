/*
 * Turns an unordered set of comments into the lines of a page. The Arranger first indexes the
 * comments by id and groups replies under their parents, then walks down from each top-level id.
 * Whether a placeholder is needed is known only after its replies have been walked, so its line is
 * added first and taken back if nothing below it is shown.
 */
#include "content/comment_thread.hpp"

#include <algorithm>
#include <unordered_map>

namespace folio::content {
namespace {

// Past the deepest level nothing is nested; the bound keeps stored rows that point in a circle
// from recursing without end.
constexpr int kMaxNesting = kMaxCommentDepth + 2;

class Arranger {
 public:
  Arranger(std::span<const ThreadComment> comments, const CommentViewer& viewer)
      : comments_(comments), viewer_(viewer) {
    for (std::size_t i = 0; i < comments.size(); ++i) {
      by_id_.emplace(comments[i].id, i);
      if (comments[i].reply_id != 0) children_[comments[i].reply_id].push_back(i);
    }
    for (auto& [parent, kids] : children_) {
      // Ascending ids stand for age here.
      std::sort(kids.begin(), kids.end(),
                [&](std::size_t a, std::size_t b) { return comments[a].id < comments[b].id; });
    }
  }

  void Top(std::uint64_t id, std::vector<ThreadLine>& out) {
    auto it = by_id_.find(id);
    // An id that is not among the comments, or that names a reply, is passed over.
    if (it != by_id_.end() && comments_[it->second].reply_id == 0) Walk(it->second, 0, out);
  }

 private:
  // Appends `i` and what is shown below it; false when nothing was appended.
  bool Walk(std::size_t i, int nesting, std::vector<ThreadLine>& out) {
    const ThreadComment& c = comments_[i];
    const bool shown = !c.deleted && SeesInThread(viewer_, c.status, c.author_id);
    const std::size_t at = out.size();
    out.push_back({i, !shown});
    bool below = false;
    if (nesting < kMaxNesting) {
      if (auto kids = children_.find(c.id); kids != children_.end()) {
        // Walk stands first in the `||`: the other way round, one shown reply would keep its later
        // siblings from being walked.
        for (std::size_t k : kids->second) below = Walk(k, nesting + 1, out) || below;
      }
    }
    if (!shown && !below) {
      // Replies that returned false have already removed their own lines, so only this placeholder
      // goes.
      out.resize(at);
      return false;
    }
    return true;
  }

  std::span<const ThreadComment> comments_;
  // Borrowed, like the span: both must outlive the Arranger.
  const CommentViewer& viewer_;
  std::unordered_map<std::uint64_t, std::size_t> by_id_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> children_;
};

}  // namespace

std::vector<ThreadLine> ArrangeThread(std::span<const ThreadComment> comments,
                                      std::span<const std::uint64_t> top_level_ids,
                                      const CommentViewer& viewer) {
  Arranger arranger(comments, viewer);
  std::vector<ThreadLine> out;
  out.reserve(comments.size());
  for (std::uint64_t id : top_level_ids) arranger.Top(id, out);
  return out;
}

}  // namespace folio::content
