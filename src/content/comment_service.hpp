// The comment operations behind the routes: reading a thread (published targets only), writing,
// editing and deleting under the rules of comment_rules.hpp, and the moderation queue. Errors
// are ServiceErrors: 400 naming the field, 401/403 for who may not, 404 for what the viewer may
// not see, 429 with RateLimited when an account writes too fast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/comment_repo.hpp"
#include "content/comment_rules.hpp"
#include "content/records.hpp"
#include "content/viewer.hpp"
#include "frame/result.hpp"

namespace folio::content {

struct CommentListParams {
  std::string target_type;  // "post" or "page"; empty with `status`
  std::uint64_t target_id = 0;
  std::optional<CommentStatus> status;  // admins: the moderation queue of that status
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::optional<std::uint64_t> after_id;  // from the cursor
  bool count = true;
};

struct CommentLine {
  CommentRecord comment;
  bool placeholder = false;  // shown without content or author
};

struct CommentList {
  std::vector<CommentLine> lines;
  std::optional<std::int64_t> total;        // top-level comments (all comments in the queue)
  std::optional<std::uint64_t> next_after;  // the next page's cursor, when there is one
};

struct CommentCreate {
  std::string target_type;
  std::uint64_t target_id = 0;
  std::string content;
  std::uint64_t reply_id = 0;  // 0: top level
};

struct CommentUpdate {
  std::uint64_t id = 0;
  std::optional<std::string> content;
  std::optional<CommentStatus> status;
};

class CommentService {
 public:
  Result<CommentList> List(const Viewer& viewer, const CommentListParams& params,
                           TimePoint now) const;
  Result<CommentRecord> Create(const Viewer& viewer, const CommentCreate& req, TimePoint now) const;
  Result<CommentRecord> Update(const Viewer& viewer, const CommentUpdate& req, TimePoint now) const;
  Result<void> Delete(const Viewer& viewer, std::uint64_t id, TimePoint now) const;
};

inline constexpr CommentService CommentsService{};

// Comments render without images, and every link tells search engines and the browser that the
// site does not vouch for it.
Result<std::string> RenderComment(std::string_view markdown);

}  // namespace folio::content
