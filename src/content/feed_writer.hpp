// Atom 1.0 (RFC 4287) and RSS 2.0 documents of a blog's newest posts, written from plain values
// so that the documents can be checked without a database. Every text is escaped and cleaned of
// what XML forbids (xml_text.hpp); dates are UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/feed_dates.hpp"

namespace folio::content {

struct FeedCategory {
  std::string term;   // the label's key
  std::string label;  // its display name
};

struct FeedEntry {
  std::string id;  // permanent: TagUri(...)
  std::string title;
  std::string link;  // absolute address of the front-end's page
  std::string author;
  std::string summary;       // plain text
  std::string content_html;  // the rendered post
  Seconds published;
  Seconds updated;
  std::vector<FeedCategory> categories;
};

struct Feed {
  std::string id;
  std::string title;
  std::string description;  // RSS channel description; Atom subtitle when not empty
  std::string self_link;    // where the feed itself is served
  std::string site_link;    // the front-end's home page
  std::string author;
  Seconds updated;  // the newest entry's update, or a fixed time for an empty feed
  std::vector<FeedEntry> entries;
};

// A permanent entry id (RFC 4151): "tag:blog.example.org,2026:post:42". `host` is the site's host
// name; the year is the one the item was created in, so the id never changes with its slug,
// title or address.
std::string TagUri(std::string_view host, int year, std::string_view kind, std::uint64_t id);

// The documents, each starting with the XML declaration (UTF-8).
std::string AtomFeed(const Feed& feed);
std::string RssFeed(const Feed& feed);

}  // namespace folio::content
