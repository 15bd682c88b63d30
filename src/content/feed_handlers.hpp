// The handler holder of /feed.xml, /rss.xml and /sitemap.xml: ungated reads outside /api/v1
// that answer XML with ETag and Last-Modified, and 304 to a matching If-None-Match (or, without
// one, to an If-Modified-Since no older than the document).
#pragma once

#include "frame/context.hpp"

namespace folio::content {

class FeedType {
 public:
  void Atom(frame::Context& c) const;
  void Rss(frame::Context& c) const;
  void Sitemap(frame::Context& c) const;
};

inline constexpr FeedType Feeds{};

}  // namespace folio::content
