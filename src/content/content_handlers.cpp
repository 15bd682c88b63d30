/*
 * Turns requests for posts, pages and labels into service calls and JSON answers. Posts and pages
 * share one set of free functions, and their handlers only choose the service and the EntryKind;
 * labels have their own bodies. A read takes the time and the viewer first, then runs
 * frame::Handle inside CachedRead, whose callback reports whether the answer may be public. A
 * write binds its input and calls the service directly, without CachedRead. Binder and service
 * errors are returned unchanged. The callbacks capture locals by reference, so they must run
 * before the handler returns.
 */
#include "content/content_handlers.hpp"

#include <boost/json/array.hpp>
#include <string>

#include "content/entry_service.hpp"
#include "content/http_cache.hpp"
#include "content/label_service.hpp"
#include "frame/handle.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

namespace json = boost::json;

// The database's clock when a handle exists, otherwise the system clock, so a null handle is no
// error here.
TimePoint Now() {
  if (persistence::Database* db = persistence::GetDB()) return db->Now();
  return std::chrono::system_clock::now();
}

// Copies the path parameter as text and checks nothing: an empty or malformed id reaches the
// service, which has to answer for it.
Result<std::string> BindPathID(const frame::Context& c) { return std::string(c.Param("id")); }

// What a public read's answer depends on: the route and the request's target.
std::string ReadKey(std::string_view route, const frame::Context& c) {
  // The kind "post" with the query "page=2" gives "post", a newline, the path, then "?page=2". The
  // '?' is added even when the query is empty.
  std::string key(route);
  key += '\n';
  key += c.RawPath();
  key += '?';
  key += c.RawQuery();
  return key;
}

// Get and List of one kind share this prefix in ReadKey, so it is the path and query that tell
// their keys apart.
std::string_view KindName(EntryKind kind) { return kind == EntryKind::kPost ? "post" : "page"; }

void GetEntry(frame::Context& c, const EntryService& service, EntryKind kind) {
  // One reading of the clock serves the cache call, the lookup and the visibility test, so they
  // cannot disagree about an entry that is published while the request runs.
  const TimePoint now = Now();
  const Viewer viewer = ViewerOf(c);
  CachedRead(c, !viewer.admin, ReadKey(KindName(kind), c), now, [&] {
    // Stays false when binding or the service fails, so an error is reported as private.
    bool shown_to_all = false;
    frame::Handle(c, BindPathID, [&](const std::string& id) -> Result<json::value> {
      auto entry = service.Get(viewer, id, now);
      if (!entry) return std::move(entry).error();
      // StoredTime cuts to whole microseconds, as EntryRepo does with the times it writes:
      // 1.2345678 s becomes 1.234567 s.
      shown_to_all = entry->Public(StoredTime(now));
      return json::value(EntryJson(*entry, kind, true));
    });
    // Read only after Handle returns, since the callback inside it sets the flag.
    return shown_to_all ? Caching::kPublic : Caching::kPrivate;
  });
}

void ListEntries(frame::Context& c, const EntryService& service, EntryKind kind) {
  const TimePoint now = Now();
  const Viewer viewer = ViewerOf(c);
  CachedRead(c, !viewer.admin, ReadKey(KindName(kind), c), now, [&] {
    bool shown_to_all = false;
    frame::Handle(
        c, [kind](const frame::Context& ctx) { return BindListParams(ctx, kind); },
        [&](const ListParams& params) -> Result<json::value> {
          auto list = service.List(viewer, params, now);
          if (!list) return std::move(list).error();
          // One hidden entry in the service's view of the list is enough to keep the whole answer
          // private. A failed listing leaves the flag false too.
          shown_to_all = !list->shows_hidden;
          return json::value(ListJson(list->page, kind, params));
        });
    return shown_to_all ? Caching::kPublic : Caching::kPrivate;
  });
}

// The changes that a create or update body asks for.
Result<EntryChanges> BindChanges(const frame::Context& c, EntryKind kind) {
  // A body that cannot be read as an object ends the binding here, before any field is looked at.
  auto body = BodyObject(c);
  if (!body) return std::move(body).error();
  return BindEntryChanges(*body, kind);
}

void CreateEntry(frame::Context& c, const EntryService& service, EntryKind kind) {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(
      c, [kind](const frame::Context& ctx) { return BindChanges(ctx, kind); },
      [&](const EntryChanges& changes) -> Result<frame::Created> {
        // Writes read the clock only once the body has bound, unlike reads, which need the time
        // earlier for CachedRead.
        auto entry = service.Create(viewer, changes, Now());
        if (!entry) return std::move(entry).error();
        return frame::Created{EntryJson(*entry, kind, true)};
      });
}

void UpdateEntry(frame::Context& c, const EntryService& service, EntryKind kind) {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(
      c, [kind](const frame::Context& ctx) { return BindChanges(ctx, kind); },
      [&](const EntryChanges& changes) -> Result<json::value> {
        // No id is passed beside the changes, so the row to update has to be named within them.
        auto entry = service.Update(viewer, changes, Now());
        if (!entry) return std::move(entry).error();
        return json::value(EntryJson(*entry, kind, true));
      });
}

void DeleteEntry(frame::Context& c, const EntryService& service) {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindDeleteID, [&](std::uint64_t id) -> Result<json::value> {
    // Delete yields no value on success, so the answer repeats the bound id.
    if (auto done = service.Delete(viewer, id, Now()); !done) return std::move(done).error();
    return json::value(json::object{{"id", id}});
  });
}

Result<LabelChanges> BindLabel(const frame::Context& c) {
  auto body = BodyObject(c);
  if (!body) return std::move(body).error();
  return BindLabelChanges(*body);
}

}  // namespace

void PostType::Get(frame::Context& c) const { GetEntry(c, PostService, EntryKind::kPost); }
void PostType::List(frame::Context& c) const { ListEntries(c, PostService, EntryKind::kPost); }
void PostType::Create(frame::Context& c) const { CreateEntry(c, PostService, EntryKind::kPost); }
void PostType::Update(frame::Context& c) const { UpdateEntry(c, PostService, EntryKind::kPost); }
void PostType::Delete(frame::Context& c) const { DeleteEntry(c, PostService); }

void PageType::Get(frame::Context& c) const { GetEntry(c, PageService, EntryKind::kPage); }
void PageType::List(frame::Context& c) const { ListEntries(c, PageService, EntryKind::kPage); }
void PageType::Create(frame::Context& c) const { CreateEntry(c, PageService, EntryKind::kPage); }
void PageType::Update(frame::Context& c) const { UpdateEntry(c, PageService, EntryKind::kPage); }
void PageType::Delete(frame::Context& c) const { DeleteEntry(c, PageService); }

void LabelType::Get(frame::Context& c) const {
  const TimePoint now = Now();
  const Viewer viewer = ViewerOf(c);
  CachedRead(c, !viewer.admin, ReadKey("label", c), now, [&] {
    bool shown_to_all = false;
    frame::Handle(c, BindPathID, [&](const std::string& id) -> Result<json::value> {
      auto label = LabelsService.Get(viewer, id, now);
      if (!label) return std::move(label).error();
      // A label has no publishing state: it is public unless it carries a deletion time.
      shown_to_all = !label->deleted_at;
      return json::value(LabelJson(*label));
    });
    return shown_to_all ? Caching::kPublic : Caching::kPrivate;
  });
}

void LabelType::List(frame::Context& c) const {
  // The key is a constant because nothing from the request reaches the service: no viewer, no
  // parameters, only the time.
  const TimePoint now = Now();
  // Every reader sees the same list.
  CachedRead(c, true, "labels", now, [&] {
    frame::Handle(c, frame::BindNothing, [&](frame::NoRequest) -> Result<json::value> {
      auto labels = LabelsService.List(now);
      if (!labels) return std::move(labels).error();
      json::array items;
      for (const LabelRecord& l : *labels) items.push_back(LabelJson(l));
      return json::value(json::object{{"items", std::move(items)}});
    });
    return Caching::kPublic;
  });
}

void LabelType::Create(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindLabel, [&](const LabelChanges& changes) -> Result<frame::Created> {
    auto label = LabelsService.Create(viewer, changes, Now());
    if (!label) return std::move(label).error();
    return frame::Created{LabelJson(*label)};
  });
}

void LabelType::Update(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  // BindLabel yields only the body's changes, so the path id is taken separately and kept in a
  // local that outlives the callback.
  const std::string id(c.Param("id"));
  frame::Handle(c, BindLabel, [&](const LabelChanges& changes) -> Result<json::value> {
    auto label = LabelsService.Update(viewer, id, changes, Now());
    if (!label) return std::move(label).error();
    return json::value(LabelJson(*label));
  });
}

void LabelType::Delete(frame::Context& c) const {
  const Viewer viewer = ViewerOf(c);
  frame::Handle(c, BindPathID, [&](const std::string& id) -> Result<json::value> {
    auto deleted = LabelsService.Delete(viewer, id, Now());
    if (!deleted) return std::move(deleted).error();
    // Answers with the id that the service returns, since the path gave only text.
    return json::value(json::object{{"id", *deleted}});
  });
}

}  // namespace folio::content
