/*
 * Sorts Content-Type values by looking for a word in the normalized subtype, and folds both ways a
 * Boost.JSON parse can fail, error code and exception, into one kind of error result.
 */
#include "frame/http_json.hpp"

#include <boost/json/parse.hpp>
#include <string>

#include "frame/ascii.hpp"

namespace folio::frame {
namespace {

// Without a ";" the find gives npos and the whole value is kept; " Text/JSON ; charset=utf-8"
// becomes "text/json".
std::string LowerMediaType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (char c : media) {
    if (c != ' ' && c != '\t') out.push_back(AsciiLower(c));
  }
  return out;
}

bool Declares(std::string_view content_type, std::string_view word) {
  std::string media = LowerMediaType(content_type);
  // The views below point into media, so it must outlive them.
  std::string_view m(media);
  std::size_t slash = m.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = m.substr(0, slash);
  std::string_view subtype = m.substr(slash + 1);
  return (type == "application" || type == "text") && subtype.find(word) != std::string_view::npos;
}

}  // namespace

bool DeclaresJson(std::string_view content_type) { return Declares(content_type, "json"); }

bool DeclaresXml(std::string_view content_type) { return Declares(content_type, "xml"); }

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 32;
  try {
    boost::json::value v = boost::json::parse(text, ec, {}, options);
    // A failed parse yields a null value, just as the valid text "null" does; only ec tells them
    // apart.
    if (ec) return Error("invalid JSON: " + ec.message());
    return v;
  } catch (const std::exception& e) {
    // Syntax errors arrive through ec; this covers what is still thrown, such as a failed
    // allocation.
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace folio::frame
