// The 400 answers of the content routes, which name the field that failed validation.
#pragma once

#include <string_view>

#include "frame/result.hpp"

namespace folio::content {

// 400 "invalid request parameters" with data {"field": field}.
Error InvalidField(std::string_view field);

// The same with the offending value: {"field": field, "value": value}.
Error InvalidFieldValue(std::string_view field, std::string_view value);

}  // namespace folio::content
