// The response envelope {"data":…,"message":…,"status":…} and the one helper by which handlers
// turn a service result into it.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "frame/context.hpp"
#include "frame/result.hpp"

namespace folio::frame {

// Compact JSON in insertion order, HTML-safe: < > & and U+2028/U+2029 are written as \u escapes;
// invalid UTF-8 becomes U+FFFD; non-finite numbers are written as null.
std::string SerializeJson(const boost::json::value& value);

// Data that an error answers with in place of null (the field that failed validation, the
// record a write lost against), carried beside the error's ServiceError.
struct ErrorData {
  boost::json::value data;
};

// `service_error` (a ServiceError or an error wrapping one) that answers with `data`.
folio::Error WithData(folio::Error service_error, boost::json::value data);

namespace resps {

// Sets the status and "application/json; charset=utf-8", appends the envelope to the body (not
// for 1xx, 204 and 304) and aborts the rest of the chain. A status outside 100..999 is answered
// as 500.
void Custom(Context& c, int status, std::string_view message, const boost::json::value& data);

void Ok(Context& c, std::string_view message, const boost::json::value& data);
void BadRequest(Context& c, std::string_view message);
void UnAuthorized(Context& c, std::string_view message);
void Forbidden(Context& c, std::string_view message);
void InternalServerError(Context& c, std::string_view message);

// The handler convention: an error is answered with its ServiceError's Code and Message (500
// "internal server error" when it carries none) and its ErrorData, else null data; a value with
// Ok("success", value).
void Answer(Context& c, const folio::Result<boost::json::value>& result);
void Answer(Context& c, const folio::Result<void>& result);

}  // namespace resps
}  // namespace folio::frame
