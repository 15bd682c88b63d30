// Sitemaps (sitemaps.org 0.9): a URL set of at most 50,000 addresses, and past that an index
// of numbered URL sets. Written from plain values; addresses are escaped (xml_text.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "content/feed_dates.hpp"

namespace folio::content {

// The protocol's limit of addresses in one URL set.
inline constexpr std::size_t kSitemapMaxUrls = 50'000;

struct SitemapUrl {
  std::string loc;  // absolute, percent-encoded address
  Seconds lastmod;
};

// <urlset> with each address and its lastmod (W3C datetime).
std::string SitemapUrlSet(std::span<const SitemapUrl> urls);

// <sitemapindex> naming each URL set with the newest lastmod of its addresses.
std::string SitemapIndex(std::span<const SitemapUrl> sitemaps);

// What /sitemap.xml answers for `total` addresses and its `page` parameter (nullopt: none).
struct SitemapPart {
  enum Kind { kUrlSet, kIndex, kNotFound } kind;
  std::size_t first = 0;  // for kUrlSet: the range of addresses, in the listing's order
  std::size_t count = 0;
  std::size_t pages = 0;  // for kIndex: how many URL sets it names (pages 1..pages)
};

// Up to the limit there is one URL set and no page (page 1 is the same set); past it the bare
// address is the index and pages 1..N are the sets. Another page is kNotFound.
SitemapPart PlanSitemap(std::size_t total, std::optional<std::size_t> page,
                        std::size_t per_set = kSitemapMaxUrls);

}  // namespace folio::content
