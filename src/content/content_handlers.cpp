#include "content/content_handlers.hpp"

#include <boost/json/array.hpp>

#include "content/content_errors.hpp"
#include "content/entry_service.hpp"
#include "content/http_cache.hpp"
#include "content/label_service.hpp"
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

// The envelope of `result`: `status` on success; an error with data answers with that data.
void Answer(frame::Context& c, const Result<json::value>& result, int status = 200) {
  if (result) return frame::resps::Custom(c, status, "success", *result);
  if (auto data = result.error().Find<ErrorData>()) {
    auto se = frame::errs::AsServiceError(result.error());
    return frame::resps::Custom(c, static_cast<int>(se->Code), se->Message, data->data);
  }
  frame::resps::Answer(c, result);
}

template <typename T, typename ToJson>
Result<json::value> AsJson(const Result<T>& r, ToJson&& to_json) {
  if (!r) return r.error();
  return json::value(to_json(*r));
}

void GetEntry(frame::Context& c, const EntryService& service, EntryKind kind) {
  const TimePoint now = Now();
  auto entry = service.Get(ViewerOf(c), c.Param("id"), now);
  Answer(c, AsJson(entry, [&](const EntryRecord& e) { return EntryJson(e, kind, true); }));
  ApplyCaching(c, entry && entry->Public(StoredTime(now)) ? Caching::kPublic : Caching::kPrivate);
}

void ListEntries(frame::Context& c, const EntryService& service, EntryKind kind) {
  const TimePoint now = Now();
  auto params = BindListParams(c, kind);
  if (!params) return Answer(c, params.error());
  auto list = service.List(ViewerOf(c), *params, now);
  Answer(c, AsJson(list, [&](const ListResult& r) { return ListJson(r.page, kind, *params); }));
  ApplyCaching(c, list && !list->shows_hidden ? Caching::kPublic : Caching::kPrivate);
}

void WriteEntry(frame::Context& c, const EntryService& service, EntryKind kind, bool creating) {
  const TimePoint now = Now();
  auto body = BodyObject(c);
  if (!body) return Answer(c, body.error());
  auto changes = BindEntryChanges(*body, kind);
  if (!changes) return Answer(c, changes.error());
  const Viewer viewer = ViewerOf(c);
  auto entry =
      creating ? service.Create(viewer, *changes, now) : service.Update(viewer, *changes, now);
  Answer(c, AsJson(entry, [&](const EntryRecord& e) { return EntryJson(e, kind, true); }),
         creating ? 201 : 200);
}

void DeleteEntry(frame::Context& c, const EntryService& service) {
  auto id = BindDeleteID(c);
  if (!id) return Answer(c, id.error());
  auto done = service.Delete(ViewerOf(c), *id, Now());
  if (!done) return Answer(c, done.error());
  Answer(c, json::value(json::object{{"id", *id}}));
}

}  // namespace

void PostType::Get(frame::Context& c) const { GetEntry(c, PostService, EntryKind::kPost); }
void PostType::List(frame::Context& c) const { ListEntries(c, PostService, EntryKind::kPost); }
void PostType::Create(frame::Context& c) const {
  WriteEntry(c, PostService, EntryKind::kPost, true);
}
void PostType::Update(frame::Context& c) const {
  WriteEntry(c, PostService, EntryKind::kPost, false);
}
void PostType::Delete(frame::Context& c) const { DeleteEntry(c, PostService); }

void PageType::Get(frame::Context& c) const { GetEntry(c, PageService, EntryKind::kPage); }
void PageType::List(frame::Context& c) const { ListEntries(c, PageService, EntryKind::kPage); }
void PageType::Create(frame::Context& c) const {
  WriteEntry(c, PageService, EntryKind::kPage, true);
}
void PageType::Update(frame::Context& c) const {
  WriteEntry(c, PageService, EntryKind::kPage, false);
}
void PageType::Delete(frame::Context& c) const { DeleteEntry(c, PageService); }

void LabelType::Get(frame::Context& c) const {
  auto label = LabelsService.Get(ViewerOf(c), c.Param("id"), Now());
  Answer(c, AsJson(label, LabelJson));
  ApplyCaching(c, label && !label->deleted_at ? Caching::kPublic : Caching::kPrivate);
}

void LabelType::List(frame::Context& c) const {
  auto labels = LabelsService.List(Now());
  Answer(c, AsJson(labels, [](const std::vector<LabelRecord>& all) {
           json::array items;
           for (const LabelRecord& l : all) items.push_back(LabelJson(l));
           return json::object{{"items", std::move(items)}};
         }));
  ApplyCaching(c, Caching::kPublic);
}

void LabelType::Create(frame::Context& c) const {
  auto body = BodyObject(c);
  if (!body) return Answer(c, body.error());
  auto changes = BindLabelChanges(*body);
  if (!changes) return Answer(c, changes.error());
  auto label = LabelsService.Create(ViewerOf(c), *changes, Now());
  Answer(c, AsJson(label, LabelJson), 201);
}

void LabelType::Update(frame::Context& c) const {
  auto body = BodyObject(c);
  if (!body) return Answer(c, body.error());
  auto changes = BindLabelChanges(*body);
  if (!changes) return Answer(c, changes.error());
  auto label = LabelsService.Update(ViewerOf(c), c.Param("id"), *changes, Now());
  Answer(c, AsJson(label, LabelJson));
}

void LabelType::Delete(frame::Context& c) const {
  auto id = LabelsService.Delete(ViewerOf(c), c.Param("id"), Now());
  Answer(c, AsJson(id, [](std::uint64_t v) { return json::object{{"id", v}}; }));
}

}  // namespace folio::content
