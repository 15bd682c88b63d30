#include "content/comment_handlers.hpp"

#include <string>

#include "content/comment_service.hpp"
#include "content/comment_wire.hpp"
#include "content/content_errors.hpp"
#include "content/entry_wire.hpp"
#include "content/http_cache.hpp"
#include "frame/envelope.hpp"
#include "frame/service_error.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

namespace json = boost::json;

TimePoint Now() {
  if (persistence::Database* db = persistence::GetDB()) return db->Now();
  return std::chrono::system_clock::now();
}

// The envelope of `result`, `status` on success. An error answers its ServiceError with the
// data it carries (the failing field), and a refused write says when to come back.
void Answer(frame::Context& c, const Result<json::value>& result, int status = 200) {
  if (result) return frame::resps::Custom(c, status, "success", *result);
  if (auto limited = result.error().Find<RateLimited>()) {
    c.SetHeader("Retry-After", std::to_string(limited->retry_after.count()));
  }
  if (auto data = result.error().Find<ErrorData>()) {
    auto se = frame::errs::AsServiceError(result.error());
    return frame::resps::Custom(c, static_cast<int>(se->Code), se->Message, data->data);
  }
  frame::resps::Answer(c, result);
}

Result<json::value> One(const Result<CommentRecord>& r) {
  if (!r) return r.error();
  return json::value(CommentJson({*r, false}));
}

}  // namespace

void CommentType::List(frame::Context& c) const {
  auto params = BindCommentListParams(c);
  if (!params) return Answer(c, params.error());
  const Viewer viewer = ViewerOf(c);
  auto list = CommentsService.List(viewer, *params, Now());
  if (!list) return Answer(c, list.error());
  Answer(c, json::value(CommentListJson(*list, *params)));
  // A signed-in reader may see their own pending comments; an admin, everyone's.
  ApplyCaching(c, viewer.user_id == 0 && !params->status ? Caching::kPublic : Caching::kPrivate);
}

void CommentType::Create(frame::Context& c) const {
  auto body = BodyObject(c);
  if (!body) return Answer(c, body.error());
  auto req = BindCommentCreate(*body);
  if (!req) return Answer(c, req.error());
  Answer(c, One(CommentsService.Create(ViewerOf(c), *req, Now())), 201);
}

void CommentType::Update(frame::Context& c) const {
  auto body = BodyObject(c);
  if (!body) return Answer(c, body.error());
  auto req = BindCommentUpdate(c, *body);
  if (!req) return Answer(c, req.error());
  Answer(c, One(CommentsService.Update(ViewerOf(c), *req, Now())));
}

void CommentType::Delete(frame::Context& c) const {
  auto id = BindCommentID(c);
  if (!id) return Answer(c, id.error());
  auto done = CommentsService.Delete(ViewerOf(c), *id, Now());
  if (!done) return Answer(c, done.error());
  Answer(c, json::value(json::object{{"id", *id}}));
}

}  // namespace folio::content
