/*
 * Translates between HTTP and the comment service: query strings, path parameters and JSON bodies
 * become parameter structs, and results become JSON. The binders check form only, meaning types,
 * ranges and known status words, and stop at the first bad field with an error naming it. Whether
 * a target type is known or content acceptable is left to the service. Building a list's JSON also
 * takes the parameters it was fetched with, since page and limit are repeated in the answer.
 */
#include "content/comment_wire.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "content/content_errors.hpp"
#include "content/entry_wire.hpp"
#include "content/time_format.hpp"
#include "frame/form_encoding.hpp"

namespace folio::content {
namespace {

namespace json = boost::json;

// A positive decimal id without sign or leading zeros.
std::optional<std::uint64_t> ParseID(std::string_view text) {
  // This refuses "0" as well as "012", which keeps 0 free to mean no id.
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Fails on a sign, on a number too large for 64 bits and, through `end`, on trailing text such
  // as "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Looser than ParseID: "-3" and "007" are read as -3 and 7, so callers must check the range
// themselves. Empty text gives nullopt.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A JSON id: a positive integer.
Result<std::uint64_t> JsonID(const json::object& body, std::string_view key, bool required) {
  const json::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) return InvalidField(key);
    // 0 stands for an absent or null optional id. A 0 written in the body is refused below.
    return std::uint64_t{0};
  }
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that, so
  // both kinds have to be accepted. Strings and fractional numbers are refused.
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return InvalidField(key);
}

// Has three outcomes: an error for a value of another type, nullopt for a missing or null key, and
// otherwise the string, which may be empty.
Result<std::optional<std::string>> JsonString(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return InvalidField(key);
  return std::optional<std::string>(std::string(v->get_string()));
}

}  // namespace

Result<CommentListParams> BindCommentListParams(const frame::Context& c) {
  CommentListParams p;
  p.limit = kDefaultLimit;
  std::vector<std::string> seen;
  bool has_cursor = false;
  for (const auto& [key, value] : frame::DecodeForm(c.RawQuery())) {
    // The first of a repeated parameter counts.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    // Noted before the value is examined: `page=2&page=x` binds page 2 and never looks at the
    // second value. Unknown keys are ignored.
    seen.push_back(key);
    if (key == "target_type") {
      p.target_type = value;
    } else if (key == "target_id") {
      auto v = ParseID(value);
      if (!v) return InvalidField("target_id");
      p.target_id = *v;
    } else if (key == "status") {
      auto s = ParseCommentStatus(value);
      if (!s) return InvalidField("status");
      p.status = *s;
    } else if (key == "page") {
      auto v = ParseCount(value);
      // The upper bound also limits the offset that List computes from page and limit.
      if (!v || *v < 1 || *v > 1000000) return InvalidField("page");
      p.page = *v;
    } else if (key == "limit") {
      auto v = ParseCount(value);
      if (!v || *v < 1 || *v > kMaxLimit) return InvalidField("limit");
      p.limit = *v;
    } else if (key == "cursor") {
      // Set even for an empty cursor, which is accepted and leaves `after_id` unset, so the list
      // starts from the beginning.
      has_cursor = true;
      // The cursor is the last top-level comment of the page before.
      if (!value.empty()) {
        auto v = ParseID(value);
        if (!v) return InvalidField("cursor");
        p.after_id = *v;
      }
    } else if (key == "count") {
      if (value == "false") {
        p.count = false;
      } else if (value != "true") {
        return InvalidField("count");
      }
    }
  }
  // Tested after the loop because the parameters come in any order. The moderation queue pages by
  // number only, so even an empty cursor is refused with it.
  if (has_cursor && p.status) return InvalidField("cursor");
  return p;
}

Result<CommentCreate> BindCommentCreate(const json::object& body) {
  CommentCreate r;
  auto type = JsonString(body, "target_type");
  if (!type) return std::move(type).error();
  // Only a missing or null type stops here; an empty string passes and is refused by the service.
  if (!*type) return InvalidField("target_type");
  r.target_type = std::move(**type);
  auto target = JsonID(body, "target_id", true);
  if (!target) return std::move(target).error();
  r.target_id = *target;
  auto content = JsonString(body, "content");
  if (!content) return std::move(content).error();
  if (!*content) return InvalidField("content");
  r.content = std::move(**content);
  auto reply = JsonID(body, "reply_id", false);
  if (!reply) return std::move(reply).error();
  r.reply_id = *reply;
  return r;
}

Result<std::uint64_t> BindCommentID(const frame::Context& c) {
  auto id = ParseID(c.Param("id"));
  if (!id) return InvalidField("id");
  return *id;
}

// The id comes from the path, and one in the body is not read. Content and status may both be
// absent here; the service refuses that case.
Result<CommentUpdate> BindCommentUpdate(const frame::Context& c, const json::object& body) {
  CommentUpdate r;
  auto id = BindCommentID(c);
  if (!id) return std::move(id).error();
  r.id = *id;
  auto content = JsonString(body, "content");
  if (!content) return std::move(content).error();
  r.content = std::move(*content);
  auto status = JsonString(body, "status");
  if (!status) return std::move(status).error();
  if (*status) {
    auto s = ParseCommentStatus(**status);
    if (!s) return InvalidField("status");
    r.status = *s;
  }
  return r;
}

json::object CommentJson(const CommentLine& line) {
  const CommentRecord& c = line.comment;
  json::object o;
  o["id"] = c.id;
  o["target_type"] = c.target_type;
  o["target_id"] = c.target_id;
  o["reply_id"] = c.reply_id;
  o["depth"] = c.depth;
  // A placeholder keeps its id, parent and depth so that the client can still attach the replies,
  // but its text is withheld.
  o["content"] = line.placeholder ? "" : c.content;
  o["content_html"] = line.placeholder ? "" : c.content_html;
  // A comment that is shown can also lack an author record; the key is then null rather than left
  // out.
  if (c.author && !line.placeholder) {
    o["author"] = json::object{{"id", c.author->id},
                               {"username", c.author->username},
                               {"nickname", c.author->nickname},
                               {"avatar_url", c.author->avatar_url}};
  } else {
    o["author"] = nullptr;
  }
  // A placeholder reports "visible" and deleted whatever the reason, so these fields do not tell a
  // pending or spam comment from a deleted one.
  o["status"] = line.placeholder ? "visible" : StatusText(c.status);
  o["deleted"] = line.placeholder;
  o["created_at"] = FormatRfc3339(c.created_at);
  o["updated_at"] = FormatRfc3339(c.updated_at);
  return o;
}

json::object CommentListJson(const CommentList& list, const CommentListParams& params) {
  json::array items;
  items.reserve(list.lines.size());
  for (const CommentLine& line : list.lines) items.push_back(CommentJson(line));
  json::object pagination;
  pagination["page"] = params.page;
  pagination["limit"] = params.limit;
  if (list.total) {
    pagination["total"] = *list.total;
    // Rounds up: 21 comments at 10 a page give (21 + 9) / 10 = 3 pages, and none give 0. The
    // binder's minimum limit of 1 rules out a division by zero.
    pagination["pages"] = (*list.total + params.limit - 1) / params.limit;
  } else {
    // Without a count both are null, so that unknown is not mistaken for zero.
    pagination["total"] = nullptr;
    pagination["pages"] = nullptr;
  }
  if (list.next_after) {
    // Sent as decimal text, the form in which ParseID reads it when the client returns it as
    // `cursor`.
    pagination["next_cursor"] = std::to_string(*list.next_after);
  } else {
    pagination["next_cursor"] = nullptr;
  }
  return json::object{{"items", std::move(items)}, {"pagination", std::move(pagination)}};
}

}  // namespace folio::content
