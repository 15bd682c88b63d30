/*
 * Answers the HTTP requests on comments. Each handler works out the viewer, then gives
 * frame::Handle a binder for the request and a lambda that calls the comment service and turns its
 * record into JSON; errors travel back as Result values. List alone runs inside CachedRead and
 * tells it whether the answer may be shared, and Create alone adds a waiting time to a refusal.
 */
#include "content/comment_handlers.hpp"

#include <string>

#include "content/comment_service.hpp"
#include "content/comment_wire.hpp"
#include "content/entry_wire.hpp"
#include "content/http_cache.hpp"
#include "frame/handle.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

namespace json = boost::json;

// Prefers the database handle's clock, so that times compared with stored rows come from one
// source; the system clock serves while there is no handle.
TimePoint Now() {
  if (persistence::Database* db = persistence::GetDB()) return db->Now();
  return std::chrono::system_clock::now();
}

// A write refused for its pace says when to come back.
Result<CommentRecord> WithRetryAfter(frame::Context& c, Result<CommentRecord> result) {
  // The result itself passes through unchanged, success or error. Only an error carrying a
  // RateLimited payload sets the header: a retry_after of 42 seconds is sent as "42".
  if (!result) {
    if (auto limited = result.error().Find<RateLimited>()) {
      c.SetHeader("Retry-After", std::to_string(limited->retry_after.count()));
    }
  }
  return result;
}

Result<CommentCreate> BindCreate(const frame::Context& c) {
  auto body = BodyObject(c);
  if (!body) return std::move(body).error();
  return BindCommentCreate(*body);
}

Result<CommentUpdate> BindUpdate(const frame::Context& c) {
  auto body = BodyObject(c);
  if (!body) return std::move(body).error();
  return BindCommentUpdate(c, *body);
}

}  // namespace

void CommentType::List(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  const TimePoint now = Now();
  // Anonymous readers of a thread all get the same answer.
  std::string key = "thread\n";
  // The query goes in as it was sent, so the same parameters in another order make a separate key.
  key += c.RawQuery();
  CachedRead(c, viewer.user_id == 0, key, now, [&] {
    // Stays false when binding or the service call fails, so an error answer is reported as
    // private.
    bool shown_to_all = false;
    frame::Handle(c, BindCommentListParams,
                  [&](const CommentListParams& params) -> Result<json::value> {
                    auto list = CommentsService.List(viewer, params, now);
                    if (!list) return std::move(list).error();
                    // A signed-in reader may see their own pending comments; an admin,
                    // everyone's.
                    shown_to_all = viewer.user_id == 0 && !params.status;
                    return json::value(CommentListJson(*list, params));
                  });
    return shown_to_all ? Caching::kPublic : Caching::kPrivate;
  });
}

void CommentType::Create(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindCreate, [&](const CommentCreate& req) -> Result<frame::Created> {
    auto created = WithRetryAfter(c, CommentsService.Create(viewer, req, Now()));
    if (!created) return std::move(created).error();
    return frame::Created{CommentJson({*created, false})};
  });
}

void CommentType::Update(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindUpdate, [&](const CommentUpdate& req) -> Result<json::value> {
    auto updated = CommentsService.Update(viewer, req, Now());
    if (!updated) return std::move(updated).error();
    return json::value(CommentJson({*updated, false}));
  });
}

void CommentType::Delete(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindCommentID, [&](std::uint64_t id) -> Result<json::value> {
    if (auto done = CommentsService.Delete(viewer, id, Now()); !done) {
      return std::move(done).error();
    }
    return json::value(json::object{{"id", id}});
  });
}

}  // namespace folio::content
