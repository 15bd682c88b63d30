// The wire forms of comments: request binding with the failing field named, and the answers.
#pragma once

#include <boost/json/object.hpp>

#include "content/comment_service.hpp"
#include "frame/context.hpp"
#include "frame/result.hpp"

namespace folio::content {

// target_type, target_id, status, page, limit, cursor, count.
Result<CommentListParams> BindCommentListParams(const frame::Context& c);
// target_type, target_id, content, reply_id.
Result<CommentCreate> BindCommentCreate(const boost::json::object& body);
// The id from the path; content and status from the body.
Result<CommentUpdate> BindCommentUpdate(const frame::Context& c, const boost::json::object& body);
// The id from the path.
Result<std::uint64_t> BindCommentID(const frame::Context& c);

// One comment; a placeholder without content or author.
boost::json::object CommentJson(const CommentLine& line);
// {"items":[…],"pagination":{page, limit, total, pages, next_cursor}}
boost::json::object CommentListJson(const CommentList& list, const CommentListParams& params);

}  // namespace folio::content
