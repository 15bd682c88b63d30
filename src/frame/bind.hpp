// Binding of request input into request records: JSON bodies and numeric path parameters.
//
// A body is read as JSON only when the request declares a positive Content-Length and its media
// type (the Content-Type value up to the first ";" or space, any case) is application/json;
// otherwise nothing is read and every field stays empty. A non-empty body declared as
// application/x-protobuf cannot be bound and fails. Keys the record does not have are ignored.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/context.hpp"
#include "frame/result.hpp"

namespace folio::frame {

class JsonBody {
 public:
  // The body of `c` under the rules above. Fails for a body that is not JSON or not an object.
  static Result<JsonBody> FromRequest(const Context& c);

  // Fill `out` from `key` when it is present and not null; fail when its value is not a string.
  Result<void> String(std::string_view key, std::string& out) const;
  // The same for a non-negative integer; a negative, fractional or too large number fails.
  Result<void> Uint(std::string_view key, std::uint64_t& out) const;

 private:
  explicit JsonBody(std::optional<boost::json::object> object) : object_(std::move(object)) {}

  const boost::json::value* Find(std::string_view key) const;

  std::optional<boost::json::object> object_;  // nullopt when nothing was read
};

// The media type of a Content-Type value: the text up to the first ";" or space, lower-cased.
std::string MediaType(std::string_view content_type);

// A path id: base-10, an optional "+" or "-", leading zeros allowed, within 64 bits, above 0.
// nullopt for anything else, the empty text included.
std::optional<std::uint64_t> ParsePathId(std::string_view text);

}  // namespace folio::frame
