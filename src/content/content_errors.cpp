#include "content/content_errors.hpp"

#include <boost/json/object.hpp>
#include <memory>

#include "frame/service_error.hpp"

namespace folio::content {

Error WithData(Error service_error, boost::json::value data) {
  std::string text = service_error.Text();
  return Error::WithPayload<ErrorData>(std::move(text),
                                       std::make_shared<ErrorData>(ErrorData{std::move(data)}),
                                       std::move(service_error));
}

Error InvalidField(std::string_view field) {
  boost::json::object data;
  data["field"] = field;
  return WithData(frame::errs::New(400, "invalid request parameters"), std::move(data));
}

Error InvalidFieldValue(std::string_view field, std::string_view value) {
  boost::json::object data;
  data["field"] = field;
  data["value"] = value;
  return WithData(frame::errs::New(400, "invalid request parameters"), std::move(data));
}

}  // namespace folio::content
