// The real XML tools that check what the writers produce: xmllint for well-formedness and
// feedparser (tests/content/feed_check.py) for what a feed reader sees.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "frame/result.hpp"

namespace folio::content_test {

// xmllint's verdict on `document`: empty when well-formed, else its complaint.
std::string XmllintErrors(const std::string& document);

// feed_check.py's report on `document` (bozo flag, feed fields, entries).
Result<boost::json::value> FeedReaderView(const std::string& document);

}  // namespace folio::content_test
