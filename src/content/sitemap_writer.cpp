/*
 * Builds sitemap XML in memory and decides which piece of it a request gets. `PlanSitemap` only
 * does arithmetic: its result says whether to write one range of addresses, the index, or nothing.
 * Both writers share `Entry`, since their elements have the same children.
 */
#include "content/sitemap_writer.hpp"

#include <algorithm>

#include "content/xml_text.hpp"

namespace folio::content {
namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// `element` goes out unescaped, so it must be a plain tag name.
void Entry(std::string& out, const char* element, const SitemapUrl& url) {
  out += "<";
  out += element;
  out += "><loc>";
  AppendXmlText(out, url.loc);
  out += "</loc><lastmod>";
  out += Rfc3339(url.lastmod);
  out += "</lastmod></";
  out += element;
  out += ">\n";
}

}  // namespace

std::string SitemapUrlSet(std::span<const SitemapUrl> urls) {
  std::string out = kHeader;
  out.reserve(256 + urls.size() * 128);
  out += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const SitemapUrl& u : urls) Entry(out, "url", u);
  out += "</urlset>\n";
  return out;
}

std::string SitemapIndex(std::span<const SitemapUrl> sitemaps) {
  std::string out = kHeader;
  out += "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const SitemapUrl& s : sitemaps) Entry(out, "sitemap", s);
  out += "</sitemapindex>\n";
  return out;
}

SitemapPart PlanSitemap(std::size_t total, std::optional<std::size_t> page, std::size_t per_set) {
  if (total <= per_set) {
    if (page && *page != 1) return {SitemapPart::kNotFound};
    return {SitemapPart::kUrlSet, 0, total};
  }
  const std::size_t pages = (total + per_set - 1) / per_set;
  if (!page) return {SitemapPart::kIndex, 0, 0, pages};
  // Page 0 has to go before the subtraction below, which would wrap. With 120,000 addresses and
  // 50,000 per set there are 3 pages, and page 3 starts at 100,000 with the remaining 20,000.
  if (*page < 1 || *page > pages) return {SitemapPart::kNotFound};
  const std::size_t first = (*page - 1) * per_set;
  return {SitemapPart::kUrlSet, first, std::min(per_set, total - first)};
}

}  // namespace folio::content
