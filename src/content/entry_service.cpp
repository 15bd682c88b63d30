/*
 * Serves reads and writes of posts and pages for a given viewer, on top of the entry repository.
 * Reads narrow what the viewer may see, fetch the rows and then fill in their comment counts.
 * Writes check for an admin first, then run the changes through one shared validation step that
 * also renders the Markdown, and only then reach the repository. Updates are guarded by a version
 * number that the client must send back, checked once on the row read here and again by the write
 * itself.
 */
#include "content/entry_service.hpp"

#include "content/comment_repo.hpp"
#include "content/content_errors.hpp"
#include "content/label_repo.hpp"
#include "content/markdown.hpp"
#include "content/search_terms.hpp"
#include "content/slug.hpp"
#include "content/time_format.hpp"
#include "content/unicode_text.hpp"
#include "frame/ascii.hpp"
#include "frame/bind.hpp"
#include "frame/context.hpp"
#include "frame/envelope.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

Error NotFound() { return frame::ErrNotFound(); }

// A repository error as the client sees it: a missing row is 404.
Error Mapped(Error err) {
  if (err.Is(persistence::RecordNotFound())) return NotFound();
  // Other errors, such as a taken slug, reach the caller unchanged.
  return err;
}

// An empty string counts as blank, so Apply refuses an empty title as well as one of spaces.
bool IsBlank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return false;
  }
  return true;
}

bool IsHttpUrl(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return false;
  for (char ch : url) {
    // The cast matters where char is signed: bytes of 0x80 and up would be negative there, and
    // non-ASCII URLs would be refused as control characters.
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '"' || ch == '<' || ch == '>' ||
        ch == '\\' || ch == 0x7F) {
      return false;
    }
  }
  const std::string lower = frame::AsciiLower(url.substr(0, 8));
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  // A host must follow.
  return url.size() > rest && url[rest] != '/' && url[rest] != '?' && url[rest] != '#';
}

// Applies `changes` to `e`, validating each field given; `creating` requires a title.
Result<void> Apply(EntryRecord& e, const EntryChanges& changes, bool creating, TimePoint now) {
  if (changes.title) {
    if (IsBlank(*changes.title) || CountCodePoints(*changes.title) > kMaxTitleChars) {
      return InvalidField("title");
    }
    e.title = *changes.title;
  } else if (creating) {
    return InvalidField("title");
  }
  if (changes.content) {
    if (changes.content->size() > kMaxContentBytes) return InvalidField("content");
    e.content = *changes.content;
  }
  if (changes.summary) {
    if (CountCodePoints(*changes.summary) > kMaxSummaryChars) return InvalidField("summary");
    e.summary = *changes.summary;
  }
  if (changes.cover_url) {
    if (!changes.cover_url->empty() && !IsHttpUrl(*changes.cover_url)) {
      return InvalidField("cover_url");
    }
    e.cover_url = *changes.cover_url;
  }
  // An empty slug counts as not given: an update keeps the current one, and Create derives one
  // from the title.
  if (changes.slug && !changes.slug->empty()) {
    auto slug = NormalizeSlug(*changes.slug);
    if (!slug) return InvalidField("slug");
    e.slug = std::move(*slug);
  }
  if (changes.published_at) {
    if (changes.published_at->empty()) {
      // If the status ends up published, the fallback below sets the time to now, so clearing the
      // date of a published entry redates it.
      e.published_at.reset();
    } else {
      auto at = ParseRfc3339(*changes.published_at);
      if (!at) return InvalidField("published_at");
      e.published_at = StoredTime(*at);
    }
  }
  if (changes.status) {
    if (*changes.status != kStatusDraft && *changes.status != kStatusPublished) {
      return InvalidField("status");
    }
    e.status = *changes.status;
  }
  if (e.status.empty()) e.status = std::string(kStatusDraft);
  // Publishing without a time publishes now.
  if (e.status == kStatusPublished && !e.published_at) e.published_at = StoredTime(now);
  if (changes.position) e.position = *changes.position;
  if (changes.deleted) {
    if (*changes.deleted) return InvalidField("deleted");  // deletion has its own route
    e.deleted_at.reset();
  }
  // content_html must follow content, so both are set together. Creating renders even when no
  // content was given.
  if (changes.content || creating) {
    auto html = RenderMarkdown(e.content);
    if (!html) return std::move(html).error();
    e.content_html = std::move(*html);
    e.reading_minutes = ReadingMinutes(e.title + "\n" + e.content);
  } else if (changes.title) {
    // The title counts towards the reading time, but the HTML does not depend on it and needs no
    // new rendering.
    e.reading_minutes = ReadingMinutes(e.title + "\n" + e.content);
  }
  return Ok();
}

}  // namespace

Result<void> RequireAdmin(const Viewer& viewer) {
  // User id 0 stands for nobody signed in and is tested first, so such a viewer gets 401 rather
  // than the forbidden error.
  if (viewer.user_id == 0) return frame::errs::New(401, "unauthorized access");
  if (!viewer.admin) return frame::ErrForbidden();
  return Ok();
}

// The visible comments of each entry.
Result<void> EntryService::FillCommentCounts(std::span<EntryRecord> entries) const {
  if (entries.empty()) return Ok();
  std::vector<std::uint64_t> ids;
  ids.reserve(entries.size());
  for (const EntryRecord& e : entries) ids.push_back(e.id);
  // One call covers all the ids, so a list page does not need a query per entry. Ids absent from
  // the answer get 0 below.
  auto counts = Comments.VisibleCounts(kind_ == EntryKind::kPost ? "post" : "page", ids);
  if (!counts) return std::move(counts).error();
  for (EntryRecord& e : entries) {
    auto it = counts->find(e.id);
    e.comment_count = it == counts->end() ? 0 : it->second;
  }
  return Ok();
}

Result<EntryRecord> EntryService::Get(const Viewer& viewer, std::string_view id_or_slug,
                                      TimePoint now) const {
  Result<EntryRecord> found = NotFound();
  // Digits alone are read as an id: "2024" looks up row 2024, not a slug of that text.
  if (IsAllDigits(id_or_slug)) {
    auto id = frame::ParsePathId(id_or_slug);
    if (!id) return NotFound();
    found = repo_.GetByID(*id);
  } else {
    // The size is checked before normalizing, so oversized input costs neither that work nor a
    // query.
    if (id_or_slug.empty() || id_or_slug.size() > 400) return NotFound();
    found = repo_.GetBySlug(NormalizeNfc(id_or_slug));
  }
  if (!found) return Mapped(std::move(found).error());
  // GetByID returns rows in any state, so this check is what hides them. The answer equals that
  // for a missing row, which keeps a hidden entry's existence from showing.
  if (!viewer.admin && !found->Public(now)) return NotFound();
  if (auto counted = FillCommentCounts({&*found, 1}); !counted) return Mapped(counted.error());
  return found;
}

Result<ListResult> EntryService::List(const Viewer& viewer, const ListParams& params,
                                      TimePoint now) const {
  EntryQuery q;
  q.now = StoredTime(now);
  // Only admins choose what else to see; everyone else sees what is published.
  q.status =
      viewer.admin ? params.status.value_or(StatusFilter::kPublished) : StatusFilter::kPublished;
  q.order = params.order;
  q.author_id = params.author;
  q.terms = SplitTerms(params.q);
  q.after = params.cursor;
  q.limit = params.limit;
  // Pages count from 1: page 3 with a limit of 10 skips 20 rows.
  q.offset = (params.page - 1) * params.limit;
  q.count = params.count;
  ListResult result;
  // Set before the label lookup so that the early return below carries it too.
  result.shows_hidden = q.status != StatusFilter::kPublished;
  if (params.label) {
    auto label = Labels.Get(std::nullopt, *params.label, q.now);
    if (!label && !label.error().Is(persistence::RecordNotFound())) {
      return std::move(label).error();
    }
    // A deleted label is treated like an unknown one.
    if (!label || label->deleted_at) {
      // An unknown label has no posts.
      if (params.count) result.page.total = 0;
      return result;
    }
    q.label_id = label->id;
  }
  auto page = repo_.List(q);
  if (!page) return std::move(page).error();
  result.page = std::move(*page);
  if (auto counted = FillCommentCounts(result.page.items); !counted) {
    return std::move(counted).error();
  }
  return result;
}

Result<EntryRecord> EntryService::Create(const Viewer& viewer, const EntryChanges& changes,
                                         TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  // Rendering is work that would be done twice: once here and again on the pool, where the
  // write moves the request anyway.
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  EntryRecord e;
  e.user_id = viewer.user_id;
  if (auto r = Apply(e, changes, true, now); !r) return std::move(r).error();
  // Decides what a collision means in the repository: a slug the client chose fails as taken,
  // while a derived "notes" becomes "notes-2".
  const bool slug_given = changes.slug && !changes.slug->empty();
  if (!slug_given) e.slug = DeriveSlug(e.title);
  const std::vector<std::string> none;
  auto created =
      repo_.Create(std::move(e), slug_given, changes.labels ? *changes.labels : none, now);
  if (!created) return Mapped(std::move(created).error());
  return created;
}

Result<EntryRecord> EntryService::Update(const Viewer& viewer, const EntryChanges& changes,
                                         TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  if (changes.id == 0) return InvalidField("id");
  if (!changes.version) return InvalidField("version");
  auto current = repo_.GetByID(changes.id);
  if (!current) return Mapped(std::move(current).error());
  auto conflict = [&](const EntryRecord& now_is) {
    return frame::WithData(ErrVersionConflict(), EntryJson(now_is, kind_, true));
  };
  // Catches a stale client before any rendering. The conflict error carries the current row, so
  // the client sees what it missed.
  if (current->version != *changes.version) return conflict(*current);
  // A deleted item changes only by being brought back.
  if (current->deleted_at && !(changes.deleted && !*changes.deleted)) return NotFound();
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  EntryRecord e = *current;
  if (auto r = Apply(e, changes, false, now); !r) return std::move(r).error();
  // Labels that are not given stay as they are, while an empty list removes them all.
  auto updated = repo_.Update(e, *changes.version, changes.labels, now);
  if (!updated) {
    if (updated.error().Is(ErrVersionConflict())) {
      // Another write can land after the read above. If both saw version 5 and the other made it
      // 6, this write is refused, and the row is read again so that the conflict shows version 6,
      // not the outdated copy.
      auto again = repo_.GetByID(changes.id);
      if (!again) return Mapped(std::move(again).error());
      return conflict(*again);
    }
    return Mapped(std::move(updated).error());
  }
  if (auto counted = FillCommentCounts({&*updated, 1}); !counted) return Mapped(counted.error());
  return updated;
}

Result<void> EntryService::Delete(const Viewer& viewer, std::uint64_t id, TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  // No version is asked for, so this deletes the live row whatever its version. A second delete
  // finds no live row and answers not found.
  auto done = repo_.SoftDelete(id, now);
  if (!done) return Mapped(std::move(done).error());
  return Ok();
}

}  // namespace folio::content
