/*
 * Reads request input strictly and reports a mismatch instead of guessing. `JsonBody::FromRequest`
 * settles once whether there is an object; `String` and `Uint` then look keys up through `Find`,
 * so an unread body, a missing key and a null all leave `out` as it was. `ParsePathId` works on
 * path text alone and needs no body.
 */
#include "frame/bind.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>

#include "frame/ascii.hpp"

namespace folio::frame {
namespace {

Error BindError(std::string_view what) {
  return Error("cannot bind request: " + std::string(what));
}

// A positive decimal Content-Length; a missing, malformed or zero one reads nothing.
bool DeclaresBody(const Context& c) {
  std::string_view length = c.Header("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // `from_chars` stops at the first non-digit, so `12x` is caught only by comparing `end`; an
  // empty value fails through `ec`.
  return ec == std::errc() && end == length.data() + length.size() && n > 0;
}

}  // namespace

std::string MediaType(std::string_view content_type) {
  // Without a delimiter `find_first_of` gives npos, and `substr` then takes the whole value.
  return AsciiLower(content_type.substr(0, content_type.find_first_of("; ")));
}

Result<JsonBody> JsonBody::FromRequest(const Context& c) {
  const std::string type = MediaType(c.Header("Content-Type"));
  if (type == "application/x-protobuf" && !c.Body().empty()) {
    return BindError("a protobuf body");
  }
  if (type != "application/json" || !DeclaresBody(c)) return JsonBody(std::nullopt);
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(c.Body(), ec);
  if (ec) return BindError("the body is not JSON");
  if (!parsed.is_object()) return BindError("the body is not an object");
  return JsonBody(std::move(parsed.get_object()));
}

// The pointer leads into `object_`, so it holds only while this `JsonBody` lives.
const boost::json::value* JsonBody::Find(std::string_view key) const {
  if (!object_) return nullptr;
  const boost::json::value* v = object_->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Result<void> JsonBody::String(std::string_view key, std::string& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return BindError(std::string(key) + " is not a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return Ok();
}

Result<void> JsonBody::Uint(std::string_view key, std::uint64_t& out) const {
  const boost::json::value* v = Find(key);
  if (v == nullptr) return Ok();
  if (v->is_uint64()) {
    out = v->get_uint64();
    return Ok();
  }
  // Boost.JSON parses an integer that fits a signed 64-bit value as int64, so a plain `5` arrives
  // here and only larger ones come as uint64. `5.0` is a double and fails.
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return Ok();
  }
  return BindError(std::string(key) + " is not an unsigned integer");
}

std::optional<std::uint64_t> ParsePathId(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because `from_chars` accepts no `+`, and no `-` for an unsigned
  // type. `+007` gives 7; `-5` parses as 5 and is refused below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A negative id is never above 0, and a value past the signed 64-bit range does not parse.
  if (negative || magnitude == 0 ||
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return magnitude;
}

}  // namespace folio::frame
