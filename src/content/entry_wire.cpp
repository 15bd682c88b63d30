/*
 * Turns request bodies and query strings into typed values, and stored records into JSON answers.
 * The body binders take the object BodyObject returns, the query binders the decoded query string;
 * each copies the fields it knows and stops at the first bad one with an InvalidField naming it.
 * Unknown keys are ignored. A list answer leaves through ListJson, whose next_cursor comes from
 * EncodeCursor; when a client sends it back, BindListParams passes it to DecodeCursor, so those
 * two must keep the same text format.
 */
#include "content/entry_wire.hpp"

#include <boost/json/array.hpp>
#include <charconv>

#include "content/content_errors.hpp"
#include "content/time_format.hpp"
#include "frame/bind.hpp"
#include "frame/form_encoding.hpp"
#include "frame/http_json.hpp"
#include "security/base64url.hpp"

namespace folio::content {
namespace {

namespace json = boost::json;

// Leaves `out` untouched when the key is absent or null, so the caller can't tell those two apart.
// An empty string is a value and is stored as one.
Result<void> OptString(const json::object& body, std::string_view key,
                       std::optional<std::string>& out) {
  const json::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return InvalidField(key);
  out = std::string(v->get_string());
  return Ok();
}

// Accepts only numbers that Boost.JSON holds as int64. A fraction or exponent form such as 3.0 is
// held as a double and refused, and so is an integer above the int64 range, which is held as
// uint64.
Result<void> OptInt(const json::object& body, std::string_view key,
                    std::optional<std::int64_t>& out) {
  const json::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  if (v->is_uint64()) return InvalidField(key);
  return InvalidField(key);
}

// The whole text must be one number: "12a" stops before the end and fails, as do empty text, a
// leading '+' or space, and a value that overflows. A leading '-' parses, so callers check the
// range themselves.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

json::value TimeOrNull(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return json::value(FormatRfc3339(*t));
}

}  // namespace

// A missing JSON content type or an empty body is not an error: the binders then see every field
// as absent, and any required field has to be checked after binding.
Result<json::object> BodyObject(const frame::Context& c) {
  if (frame::MediaType(c.Header("Content-Type")) != "application/json" || c.Body().empty()) {
    return json::object();
  }
  auto parsed = frame::ParseJson(c.Body());
  if (!parsed || !parsed->is_object()) return InvalidField("body");
  return std::move(parsed->as_object());
}

// Checks JSON types and a few bounds only; the meaning of the strings, such as status or
// published_at, is not examined here. Fields are tried in a fixed order, so a body with a bad id
// and a bad title is answered with "id".
Result<EntryChanges> BindEntryChanges(const json::object& body, EntryKind kind) {
  EntryChanges ch;
  // An absent or null id leaves ch.id at 0. Since a given id must be positive, 0 can only mean
  // that none was sent.
  if (const json::value* id = body.if_contains("id"); id != nullptr && !id->is_null()) {
    if (!id->is_int64() || id->get_int64() <= 0) return InvalidField("id");
    ch.id = static_cast<std::uint64_t>(id->get_int64());
  }
  // Each key is paired with the address of its field in `ch`, so a new optional string field needs
  // one more row here.
  for (auto [key, out] : {std::pair{"title", &ch.title},
                          {"content", &ch.content},
                          {"slug", &ch.slug},
                          {"summary", &ch.summary},
                          {"cover_url", &ch.cover_url},
                          {"status", &ch.status},
                          {"published_at", &ch.published_at}}) {
    if (auto r = OptString(body, key, *out); !r) return std::move(r).error();
  }
  if (auto r = OptInt(body, "version", ch.version); !r) return std::move(r).error();
  // A post body's "position" is skipped without even a type check; "labels" in a page body is
  // treated the same way below.
  if (kind == EntryKind::kPage) {
    if (auto r = OptInt(body, "position", ch.position); !r) return std::move(r).error();
  }
  if (const json::value* d = body.if_contains("deleted"); d != nullptr && !d->is_null()) {
    if (!d->is_bool()) return InvalidField("deleted");
    ch.deleted = d->get_bool();
  }
  if (kind == EntryKind::kPost) {
    if (const json::value* l = body.if_contains("labels"); l != nullptr && !l->is_null()) {
      // The limit of 50 counts array elements as sent, so repeated keys count each time and are
      // kept.
      if (!l->is_array() || l->get_array().size() > 50) return InvalidField("labels");
      std::vector<std::string> keys;
      for (const json::value& k : l->get_array()) {
        if (!k.is_string()) return InvalidField("labels");
        keys.emplace_back(k.get_string());
      }
      // Assigned even when the array was empty, which keeps "labels": [] (an empty list) distinct
      // from an absent field (nullopt).
      ch.labels = std::move(keys);
    }
  }
  return ch;
}

Result<LabelChanges> BindLabelChanges(const json::object& body) {
  LabelChanges ch;
  for (auto [key, out] : {std::pair{"key", &ch.key},
                          {"value", &ch.value},
                          {"color", &ch.color},
                          {"description", &ch.description}}) {
    if (auto r = OptString(body, key, *out); !r) return std::move(r).error();
  }
  return ch;
}

// Reads the parameters in the order sent and checks each as it comes, except the cursor, which
// waits for the end. For pages, everything but page, limit and status is passed over unchecked.
Result<ListParams> BindListParams(const frame::Context& c, EntryKind kind) {
  ListParams p;
  // Pages keep this order, because their "order" parameter is never read.
  p.order = kind == EntryKind::kPage ? ListOrder::kPosition : ListOrder::kNewest;
  std::optional<std::string> cursor;
  std::vector<std::string> seen;
  for (const auto& [key, value] : frame::DecodeForm(c.RawQuery())) {
    // The first of a repeated parameter counts.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (key == "page") {
      auto v = ParseInt(value);
      if (!v || *v < 1 || *v > 1000000) return InvalidField("page");
      p.page = *v;
    } else if (key == "limit") {
      auto v = ParseInt(value);
      if (!v || *v < 1 || *v > kMaxLimit) return InvalidField("limit");
      // ListJson divides by this value, so the lower bound of 1 matters there as well.
      p.limit = *v;
    } else if (key == "status") {
      if (value == "published") {
        p.status = StatusFilter::kPublished;
      } else if (value == "draft") {
        p.status = StatusFilter::kDraft;
      } else if (value == "scheduled") {
        p.status = StatusFilter::kScheduled;
      } else if (value == "deleted") {
        p.status = StatusFilter::kDeleted;
      } else if (value == "all") {
        // "all" is a filter of its own; when the parameter is missing, p.status stays nullopt, and
        // later code can tell the two apart.
        p.status = StatusFilter::kAll;
      } else {
        return InvalidField("status");
      }
    } else if (kind == EntryKind::kPage) {
      continue;
    } else if (key == "label") {
      // The size is in bytes, not characters, and the same holds for "q" below.
      if (value.empty() || value.size() > 200) return InvalidField("label");
      p.label = value;
    } else if (key == "author") {
      auto v = frame::ParsePathId(value);
      // The sign is tested separately so that "+5" is refused whatever ParsePathId makes of it.
      if (!v || value.front() == '+' || value.front() == '-') return InvalidField("author");
      p.author = *v;
    } else if (key == "q") {
      if (value.size() > 200) return InvalidField("q");
      p.q = value;
    } else if (key == "order") {
      if (value == "newest") {
        p.order = ListOrder::kNewest;
      } else if (value == "oldest") {
        p.order = ListOrder::kOldest;
      } else if (value == "updated") {
        p.order = ListOrder::kUpdated;
      } else {
        return InvalidField("order");
      }
    } else if (key == "cursor") {
      cursor = value;
    } else if (key == "count") {
      if (value == "false" || value == "0") {
        p.count = false;
      } else if (value != "true" && value != "1") {
        return InvalidField("count");
      }
    }
  }
  // Decoding needs the final order, and "order" may follow "cursor" in the query. With
  // cursor=…&order=oldest, decoding inside the loop would compare the cursor with the default
  // order and refuse it.
  if (cursor) {
    p.cursor = DecodeCursor(*cursor, p.order);
    if (!p.cursor) return InvalidField("cursor");
  }
  return p;
}

// The first "id" in the query decides: if it is malformed the call fails and the body is not
// consulted. The body is read only when the query has no "id" at all.
Result<std::uint64_t> BindDeleteID(const frame::Context& c) {
  for (const auto& [key, value] : frame::DecodeForm(c.RawQuery())) {
    if (key != "id") continue;
    auto id = frame::ParsePathId(value);
    if (!id || value.front() == '+' || value.front() == '-') return InvalidField("id");
    return *id;
  }
  auto body = BodyObject(c);
  if (!body) return std::move(body).error();
  const json::value* id = body->if_contains("id");
  if (id == nullptr || !id->is_int64() || id->get_int64() <= 0) return InvalidField("id");
  return static_cast<std::uint64_t>(id->get_int64());
}

// Writes order letter, relevance, time ticks and id, joined by colons, then Base64url. Newest
// order with relevance 0, tick count 1700 and id 42 gives "n:0:1700:42" before encoding. The ticks
// are in TimePoint's own unit, so changing that unit changes what cursors already handed out mean.
std::string EncodeCursor(ListOrder order, const Cursor& cursor) {
  const char o = order == ListOrder::kOldest ? 'o' : order == ListOrder::kUpdated ? 'u' : 'n';
  std::string text(1, o);
  text += ':' + std::to_string(cursor.relevance) + ':' +
          std::to_string(cursor.at.time_since_epoch().count()) + ':' + std::to_string(cursor.id);
  return security::Base64UrlEncode(text);
}

// Refuses a cursor made under another order, since its position means nothing there, and any
// cursor for position order. The text comes from the client, so every part is checked again.
std::optional<Cursor> DecodeCursor(std::string_view text, ListOrder order) {
  if (text.size() > 200 || order == ListOrder::kPosition) return std::nullopt;
  auto raw = security::Base64UrlDecode(text);
  if (!raw) return std::nullopt;
  const char o = order == ListOrder::kOldest ? 'o' : order == ListOrder::kUpdated ? 'u' : 'n';
  std::string_view s = *raw;
  if (s.size() < 2 || s[0] != o || s[1] != ':') return std::nullopt;
  s.remove_prefix(2);
  std::int64_t parts[3];
  // The first two parts end at a colon and the last takes the rest. "0:1700:42" yields 0, then
  // 1700, then 42; a fourth part would leave a colon in the last one and fail in ParseInt.
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = i < 2 ? s.find(':') : s.size();
    if (colon == std::string_view::npos) return std::nullopt;
    auto v = ParseInt(s.substr(0, colon));
    // Only the time, part 1, may be negative, as it may lie before the epoch.
    if (!v || (i != 1 && *v < 0)) return std::nullopt;
    parts[i] = *v;
    s.remove_prefix(i < 2 ? colon + 1 : colon);
  }
  if (parts[2] <= 0) return std::nullopt;
  Cursor c;
  c.relevance = parts[0];
  c.at = TimePoint{TimePoint::duration{parts[1]}};
  c.id = static_cast<std::uint64_t>(parts[2]);
  return c;
}

// The kind decides which keys exist: "position" appears only for pages and "labels" only for
// posts, while a missing author or time is still written as null.
json::object EntryJson(const EntryRecord& e, EntryKind kind, bool with_content) {
  json::object o;
  o["id"] = e.id;
  o["slug"] = e.slug;
  o["title"] = e.title;
  o["summary"] = e.summary;
  o["cover_url"] = e.cover_url;
  o["status"] = e.status;
  o["published_at"] = TimeOrNull(e.published_at);
  o["version"] = e.version;
  if (kind == EntryKind::kPage) o["position"] = e.position;
  if (kind == EntryKind::kPost) {
    json::array labels;
    for (const LabelRecord& l : e.labels) {
      labels.push_back(json::object{{"key", l.key}, {"value", l.value}, {"color", l.color}});
    }
    o["labels"] = std::move(labels);
  }
  if (e.author) {
    o["author"] = json::object{{"id", e.author->id},
                               {"username", e.author->username},
                               {"nickname", e.author->nickname},
                               {"avatar_url", e.author->avatar_url}};
  } else {
    o["author"] = nullptr;
  }
  o["reading_minutes"] = e.reading_minutes;
  o["comment_count"] = e.comment_count;
  if (with_content) {
    o["content"] = e.content;
    o["content_html"] = e.content_html;
  }
  o["created_at"] = FormatRfc3339(e.created_at);
  o["updated_at"] = FormatRfc3339(e.updated_at);
  o["deleted_at"] = TimeOrNull(e.deleted_at);
  return o;
}

json::object LabelJson(const LabelRecord& l) {
  return json::object{{"id", l.id},
                      {"key", l.key},
                      {"value", l.value},
                      {"color", l.color},
                      {"description", l.description},
                      {"post_count", l.post_count},
                      {"created_at", FormatRfc3339(l.created_at)},
                      {"updated_at", FormatRfc3339(l.updated_at)},
                      {"deleted_at", TimeOrNull(l.deleted_at)}};
}

// Items go out without their content.
json::object ListJson(const EntryPage& page, EntryKind kind, const ListParams& params) {
  json::array items;
  items.reserve(page.items.size());
  for (const EntryRecord& e : page.items) items.push_back(EntryJson(e, kind, false));
  json::object pagination;
  pagination["page"] = params.page;
  pagination["limit"] = params.limit;
  if (page.total) {
    pagination["total"] = *page.total;
    // Rounds up: 21 items at a limit of 10 give (21 + 9) / 10 = 3 pages, and 0 items give 0.
    pagination["pages"] = (*page.total + params.limit - 1) / params.limit;
  } else {
    pagination["total"] = nullptr;
    pagination["pages"] = nullptr;
  }
  // The cursor carries the letter of params.order, so the client must ask for the next page with
  // the same order.
  if (page.next && kind == EntryKind::kPost) {
    pagination["next_cursor"] = EncodeCursor(params.order, *page.next);
  } else {
    pagination["next_cursor"] = nullptr;
  }
  return json::object{{"items", std::move(items)}, {"pagination", std::move(pagination)}};
}

}  // namespace folio::content
