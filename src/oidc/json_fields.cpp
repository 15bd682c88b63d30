/*
 * Checks provider replies and reads them one member at a time. ParseObject yields the object, then
 * each reader looks up one key and writes its output only once the value has proved usable.
 * Success does not tell whether the member was present, so callers set their defaults beforehand.
 */
#include "oidc/json_fields.hpp"

#include <limits>

#include "frame/http_json.hpp"

namespace folio::oidc {
namespace {

Error WrongType(std::string_view key, std::string_view want) {
  return Error("invalid JSON: member \"" + std::string(key) + "\" is not " + std::string(want));
}

}  // namespace

bool IsJsonReply(const frame::HttpResponse& reply) {
  // The substring test also accepts types such as "application/problem+json" and parameters after
  // the type; it is case-sensitive.
  return reply.status >= 200 && reply.status <= 299 &&
         reply.content_type.find("json") != std::string::npos;
}

Result<boost::json::object> ParseObject(std::string_view body) {
  auto parsed = frame::ParseJson(body);
  if (!parsed) return std::move(parsed).error();
  if (parsed->is_null()) return boost::json::object();
  if (!parsed->is_object()) return Error("invalid JSON: the reply is not an object");
  return std::move(parsed->get_object());
}

Result<void> ReadText(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return WrongType(key, "a string");
  out = std::string(v->get_string());
  return Ok();
}

Result<void> ReadTexts(const boost::json::object& o, std::string_view key,
                       std::vector<std::string>& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return WrongType(key, "a list of strings");
  // Items are gathered in a local list so that a wrong item halfway leaves `out` untouched.
  std::vector<std::string> texts;
  for (const auto& item : v->get_array()) {
    // A null item becomes an empty string, which keeps the later items at their positions.
    if (item.is_null()) {
      texts.emplace_back();
      continue;
    }
    if (!item.is_string()) return WrongType(key, "a list of strings");
    texts.emplace_back(item.get_string());
  }
  out = std::move(texts);
  return Ok();
}

Result<void> ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  // The range is checked before the cast: 9223372036854775807 passes, while one more would not fit
  // and is reported as a wrong type.
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return Ok();
  }
  return WrongType(key, "an integer");
}

}  // namespace folio::oidc
