// JSON in HTTP replies: which media types declare JSON or XML, and a parser that reports
// failures as values.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "frame/result.hpp"

namespace folio::frame {

// True when the media type (before any ";", case-insensitive) is application/… or text/… with
// "json" in its subtype: application/json, application/problem+json, text/json.
bool DeclaresJson(std::string_view content_type);

// The same for "xml": application/xml, text/xml, application/atom+xml.
bool DeclaresXml(std::string_view content_type);

// One JSON value (nesting at most 32 deep); the error says what is wrong with the text.
Result<boost::json::value> ParseJson(std::string_view text);

}  // namespace folio::frame
