/*
 * Both helpers attach a JSON object to the same 400 error, so two answers differ only in their
 * data; the field and value are copied into that object.
 */
#include "content/content_errors.hpp"

#include <boost/json/object.hpp>

#include "frame/envelope.hpp"
#include "frame/service_error.hpp"

namespace folio::content {

Error InvalidField(std::string_view field) {
  boost::json::object data;
  data["field"] = field;
  return frame::WithData(frame::errs::New(400, "invalid request parameters"), std::move(data));
}

Error InvalidFieldValue(std::string_view field, std::string_view value) {
  boost::json::object data;
  data["field"] = field;
  data["value"] = value;
  return frame::WithData(frame::errs::New(400, "invalid request parameters"), std::move(data));
}

}  // namespace folio::content
