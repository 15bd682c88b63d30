/*
 * Checks through two tables how a base address yields a root and a host, and how a path pattern is
 * filled in to make an item's link.
 */
#include "content/site_links.hpp"

#include <gtest/gtest.h>

namespace folio::content {
namespace {

TEST(SiteLinksTest, HostRootAndItemLinks) {
  // The root loses only its trailing slashes, so "/base//" ends as "/base" and capitals stay. The
  // host drops user, port and path and is lower-cased; an IPv6 address, a non-ASCII name or an
  // empty base gives "localhost".
  struct Case {
    const char* base;
    const char* root;
    const char* host;
  } hosts[] = {
      {"https://Blog.Example.org/", "https://Blog.Example.org", "blog.example.org"},
      {"http://localhost:5173", "http://localhost:5173", "localhost"},
      {"https://user:pw@blog.example.org:8443/base//", "https://user:pw@blog.example.org:8443/base",
       "blog.example.org"},
      {"https://[::1]:8080", "https://[::1]:8080", "localhost"},
      {"https://bücher.example/", "https://bücher.example", "localhost"},
      {"", "", "localhost"},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(SiteRoot(c.base), c.root);
    EXPECT_EQ(SiteHost(c.base), c.host);
  }

  // The base ends in a slash and each pattern starts with one, yet the link has just one. Only the
  // slug is percent-encoded, its own slash included: "a/b" becomes "a%2Fb", while the pattern's
  // "?p=" stays.
  struct LinkCase {
    const char* name;
    const char* path;
    const char* slug;
    const char* want;
  } links[] = {
      {"default post path", "/post/{slug}", "hello-world", "https://b.example/post/hello-world"},
      {"other scripts", "/post/{slug}", "中文-标题",
       "https://b.example/post/%E4%B8%AD%E6%96%87-%E6%A0%87%E9%A2%98"},
      {"reserved characters", "/p/{slug}", "a/b?c#d&e f",
       "https://b.example/p/a%2Fb%3Fc%23d%26e%20f"},
      {"id and slug", "/{id}/{slug}.html", "x", "https://b.example/42/x.html"},
      {"query form", "/?p={id}", "x", "https://b.example/?p=42"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ItemLink("https://b.example/", c.path, c.slug, 42), c.want);
  }
}

}  // namespace
}  // namespace folio::content
