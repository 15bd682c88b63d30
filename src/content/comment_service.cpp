/*
 * Lists, creates, edits and deletes comments on behalf of one viewer. Each operation checks the
 * request, reads and writes through the `Comments` repository, asks the rule functions for
 * permission and turns failures into service errors. Storage failures are logged and reach the
 * client as a plain 500. Update and Delete look the comment up as the viewer sees it before they
 * check permission, so a comment hidden from the viewer gives 404 and its existence is not
 * revealed by a 403.
 */
#include "content/comment_service.hpp"

#include "content/comment_thread.hpp"
#include "content/content_errors.hpp"
#include "content/entry_service.hpp"
#include "content/markdown.hpp"
#include "frame/context.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

namespace errs = frame::errs;

Error NotFound() { return frame::ErrNotFound(); }
Error Forbidden() { return frame::ErrForbidden(); }
Error Internal(const Error& cause) {
  log::Error("comments: " + cause.Text());
  return errs::New(500, "internal server error");
}

CommentViewer AsCommentViewer(const Viewer& v) { return CommentViewer{v.user_id, v.admin}; }

bool KnownTarget(std::string_view type) { return type == "post" || type == "page"; }

// The live comment of that id as the viewer may see it; 404 otherwise.
Result<CommentRecord> VisibleComment(const Viewer& viewer, std::uint64_t id) {
  auto c = Comments.GetByID(id);
  if (!c) {
    if (c.error().Is(persistence::RecordNotFound())) return NotFound();
    return Internal(c.error());
  }
  if (c->deleted_at) return NotFound();
  // Admins skip the thread rule because it hides spam from them too, and they must still be able
  // to edit, restore or delete a spam comment by id.
  if (!viewer.admin && !SeesInThread(AsCommentViewer(viewer), c->status, c->user_id)) {
    return NotFound();
  }
  return std::move(*c);
}

Result<void> CheckContent(std::string_view content) {
  // The rule's own message is dropped; the client learns only that `content` is invalid.
  if (!CheckCommentContent(content)) return InvalidField("content");
  return Ok();
}

}  // namespace

Result<std::string> RenderComment(std::string_view markdown) {
  return RenderMarkdown(
      markdown, MarkdownOptions{.allow_images = false, .link_rel = "nofollow ugc noopener"});
}

Result<CommentList> CommentService::List(const Viewer& viewer, const CommentListParams& params,
                                         TimePoint now) const {
  // Pages count from 1: page 3 with a limit of 10 skips 20 rows.
  const std::int64_t offset = (params.page - 1) * params.limit;
  CommentList list;
  // A status selects the moderation queue and the target is ignored. Its lines are a flat list
  // without placeholders, and no cursor is set.
  if (params.status) {
    if (auto admin = RequireAdmin(viewer); !admin) return std::move(admin).error();
    std::int64_t total = 0;
    auto rows = Comments.ByStatus(*params.status, params.limit, offset, &total);
    if (!rows) return Internal(rows.error());
    for (CommentRecord& c : *rows) list.lines.push_back({std::move(c), false});
    list.total = total;
    return list;
  }
  if (!KnownTarget(params.target_type)) return InvalidField("target_type");
  if (params.target_id == 0) return InvalidField("target_id");
  // The viewer plays no part in this check, so an unpublished target is a 404 for admins as well.
  auto target = Comments.TargetIsPublic(params.target_type, params.target_id, now);
  if (!target) return Internal(target.error());
  if (!*target) return NotFound();

  TopLevelQuery q;
  q.target_type = params.target_type;
  q.target_id = params.target_id;
  q.viewer = AsCommentViewer(viewer);
  q.limit = params.limit;
  q.offset = offset;
  q.after_id = params.after_id;
  q.count = params.count;
  auto page = Comments.TopLevel(q);
  if (!page) return Internal(page.error());
  // The page is counted in top-level comments; their replies are loaded on top of that, so there
  // can be more lines than `limit`.
  auto rows = Comments.Threads(page->ids);
  if (!rows) return Internal(rows.error());

  // Filled in the order of `rows`, so that an index ArrangeThread returns for `shape` also picks
  // the right record from `rows`.
  std::vector<ThreadComment> shape;
  shape.reserve(rows->size());
  for (const CommentRecord& c : *rows) {
    shape.push_back({c.id, c.reply_id, c.user_id, c.status, c.deleted_at.has_value()});
  }
  for (const ThreadLine& line : ArrangeThread(shape, page->ids, q.viewer)) {
    list.lines.push_back({(*rows)[line.index], line.placeholder});
  }
  list.total = page->total;
  // Taken from the page's ids and not from the lines: a page whose last threads are all hidden
  // must still lead on to the next one.
  if (page->more && !page->ids.empty()) list.next_after = page->ids.back();
  return list;
}

Result<CommentRecord> CommentService::Create(const Viewer& viewer, const CommentCreate& req,
                                             TimePoint now) const {
  if (viewer.user_id == 0) return errs::New(401, "unauthorized access");
  // Loaded once and handed on to the repository, so the whole creation works with the same
  // settings.
  const CommentSettings settings = LoadCommentSettings();
  if (!settings.enabled) return Forbidden();
  if (!KnownTarget(req.target_type)) return InvalidField("target_type");
  if (req.target_id == 0) return InvalidField("target_id");
  if (auto ok = CheckContent(req.content); !ok) return std::move(ok).error();
  // Rendered once, on the pool, where the write moves the request anyway.
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  // Rendering comes after the checks, so refused content is never rendered.
  auto html = RenderComment(req.content);
  if (!html) return Internal(html.error());

  NewComment c;
  c.user_id = viewer.user_id;
  c.author_is_admin = viewer.admin;
  c.target_type = req.target_type;
  c.target_id = req.target_id;
  c.reply_id = req.reply_id;
  c.content = req.content;
  c.content_html = std::move(*html);
  auto created = Comments.Create(c, settings, now);
  if (!created) {
    // A refusal (missing target, bad parent, rate limit) is answered as it is.
    if (created.error().Find<frame::ServiceError>()) return std::move(created).error();
    return Internal(created.error());
  }
  return created;
}

Result<CommentRecord> CommentService::Update(const Viewer& viewer, const CommentUpdate& req,
                                             TimePoint now) const {
  if (viewer.user_id == 0) return errs::New(401, "unauthorized access");
  // An update that changes nothing is refused as a missing `content`.
  if (!req.content && !req.status) return InvalidField("content");
  if (req.content) {
    if (auto ok = CheckContent(*req.content); !ok) return std::move(ok).error();
  }
  auto found = VisibleComment(viewer, req.id);
  if (!found) return std::move(found).error();
  // Checked before anything is written, so a request from an ordinary author that carries both
  // content and status leaves the content unchanged.
  if (req.status && !viewer.admin) return Forbidden();
  if (req.content) {
    // With comments switched off nobody edits content, admins included, while status changes below
    // still work and moderation can go on.
    if (!LoadCommentSettings().enabled) return Forbidden();
    if (!MayEditComment(AsCommentViewer(viewer), found->user_id, found->created_at, now)) {
      return Forbidden();
    }
    auto html = RenderComment(*req.content);
    if (!html) return Internal(html.error());
    // Source and HTML are written together, so the stored HTML belongs to the stored text.
    auto r = Comments.UpdateContent(req.id, *req.content, *html, now);
    if (!r) {
      // The row can disappear between the lookup and this write; that is a 404, not a server
      // failure.
      if (r.error().Is(persistence::RecordNotFound())) return NotFound();
      return Internal(r.error());
    }
  }
  if (req.status) {
    auto r = Comments.UpdateStatus(req.id, *req.status, now);
    if (!r) {
      if (r.error().Is(persistence::RecordNotFound())) return NotFound();
      return Internal(r.error());
    }
  }
  // Read again so that the answer holds the values as stored after the writes, not those of
  // `found`.
  auto updated = Comments.GetByID(req.id);
  if (!updated) return Internal(updated.error());
  return updated;
}

Result<void> CommentService::Delete(const Viewer& viewer, std::uint64_t id, TimePoint now) const {
  if (viewer.user_id == 0) return errs::New(401, "unauthorized access");
  auto found = VisibleComment(viewer, id);
  if (!found) return std::move(found).error();
  // Unlike an edit, a deletion has no time window and does not depend on comments being enabled.
  if (!MayDeleteComment(AsCommentViewer(viewer), found->user_id)) return Forbidden();
  // The row stays and can still hold the place of its replies. Once it is marked deleted,
  // VisibleComment answers 404, so deleting it a second time does too.
  auto r = Comments.SoftDelete(id, now);
  if (!r) {
    if (r.error().Is(persistence::RecordNotFound())) return NotFound();
    return Internal(r.error());
  }
  return Ok();
}

}  // namespace folio::content
