/*
 * Checks how a sitemap is divided into pages and how those pages are written as XML. The first
 * test hands totals and requested page numbers to PlanSitemap and compares the resulting plan. The
 * second renders the same two entries with SitemapUrlSet and SitemapIndex, compares the text, and
 * passes it to xmllint through XmllintErrors.
 */
#include "content/sitemap_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "xml_tools.hpp"

namespace folio::content {
namespace {

using namespace std::chrono;

TEST(SitemapWriterTest, PlanSplitsPastTheLimit) {
  struct Case {
    const char* name;
    std::size_t total;
    std::optional<std::size_t> page;
    SitemapPart::Kind kind;
    // first and count are compared only for kUrlSet and pages only for kIndex, so the zeros
    // elsewhere are fillers. Page numbers start at 1 while first is an offset from 0: page 2 of
    // 50'001 begins at 50'000 and holds the one entry left.
    std::size_t first, count, pages;
  } cases[] = {
      {"empty", 0, std::nullopt, SitemapPart::kUrlSet, 0, 0, 0},
      {"at the limit", 50'000, std::nullopt, SitemapPart::kUrlSet, 0, 50'000, 0},
      {"page 1 of one set", 10, 1, SitemapPart::kUrlSet, 0, 10, 0},
      {"page 2 of one set", 10, 2, SitemapPart::kNotFound, 0, 0, 0},
      {"one past the limit", 50'001, std::nullopt, SitemapPart::kIndex, 0, 0, 2},
      {"its first set", 50'001, 1, SitemapPart::kUrlSet, 0, 50'000, 0},
      {"its last set", 50'001, 2, SitemapPart::kUrlSet, 50'000, 1, 0},
      {"past its last set", 50'001, 3, SitemapPart::kNotFound, 0, 0, 0},
      {"page 0", 120'000, 0, SitemapPart::kNotFound, 0, 0, 0},
      {"three sets", 120'000, std::nullopt, SitemapPart::kIndex, 0, 0, 3},
      {"middle set", 120'000, 2, SitemapPart::kUrlSet, 50'000, 50'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SitemapPart p = PlanSitemap(c.total, c.page);
    EXPECT_EQ(p.kind, c.kind);
    if (p.kind == SitemapPart::kUrlSet) {
      EXPECT_EQ(p.first, c.first);
      EXPECT_EQ(p.count, c.count);
    }
    if (p.kind == SitemapPart::kIndex) {
      EXPECT_EQ(p.pages, c.pages);
    }
  }
}

TEST(SitemapWriterTest, UrlSetAndIndexAreWellFormed) {
  const Seconds t = sys_days{2026y / December / 21} + hours{13} + minutes{51} + seconds{22};
  // The first address needs escaping in XML; the second is already percent-encoded and must come
  // out unchanged. 400 days before 2026-12-21 is 2025-11-16, so the dates also cross a year.
  const std::vector<SitemapUrl> urls = {
      {"https://b.example/post/a?x=1&y=<2>", t},
      {"https://b.example/page/%E4%B8%AD", t - hours{24 * 400}},
  };
  const std::string set = SitemapUrlSet(urls);
  EXPECT_EQ(content_test::XmllintErrors(set), "");
  EXPECT_EQ(set,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "<url><loc>https://b.example/post/a?x=1&amp;y=&lt;2&gt;</loc>"
            "<lastmod>2026-12-21T13:51:22Z</lastmod></url>\n"
            "<url><loc>https://b.example/page/%E4%B8%AD</loc>"
            "<lastmod>2025-11-16T13:51:22Z</lastmod></url>\n"
            "</urlset>\n");
  const std::string index = SitemapIndex(urls);
  EXPECT_EQ(content_test::XmllintErrors(index), "");
  EXPECT_NE(index.find("<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
                       "<sitemap><loc>https://b.example/post/a?x=1&amp;y=&lt;2&gt;</loc>"),
            std::string::npos);
  // With no entries the result must still be a complete document with its root element.
  EXPECT_EQ(content_test::XmllintErrors(SitemapUrlSet({})), "");
}

}  // namespace
}  // namespace folio::content
