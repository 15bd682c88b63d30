// Errors of the content routes that answer with data: a field that failed validation, and a
// write that lost against another writer (with the record as it now is).
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "frame/result.hpp"

namespace folio::content {

// The data an error answers with, carried next to its ServiceError.
struct ErrorData {
  boost::json::value data;
};

// `service_error` answered with `data` instead of null.
Error WithData(Error service_error, boost::json::value data);

// 400 "invalid request parameters" with data {"field": field}.
Error InvalidField(std::string_view field);

// The same with the offending value: {"field": field, "value": value}.
Error InvalidFieldValue(std::string_view field, std::string_view value);

}  // namespace folio::content
