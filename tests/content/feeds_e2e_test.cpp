// /feed.xml, /rss.xml and /sitemap.xml against the real folio-server, read by feedparser and
// xmllint, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "content/feed_dates.hpp"
#include "readers_site.hpp"
#include "xml_tools.hpp"

namespace folio::content_test {
namespace {

namespace json = boost::json;

// Starts a site for each test and engine, with "root" as the admin who writes the posts. The
// helpers create posts, read a feed through both XML tools and work out the entry ids to expect.
// The site title holds an apostrophe and angle brackets, so the feed title is an escaping check
// too.
class FeedsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(GetParam(), EnvList{{"SITE_TITLE", "Ada's <Notes>"}});
    // Fatal, so that no admin is requested from a site that is not up; googletest then skips the
    // test body as well.
    ASSERT_TRUE(site_->Up());
    admin_ = site_->Admin("root");
  }

  // Fills in status and content just where the caller gave none, so a test can ask for a draft by
  // passing its own status. Tests take a returned 0 as failure.
  std::uint64_t Post(json::object fields) {
    if (!fields.contains("status")) fields["status"] = "published";
    if (!fields.contains("content")) fields["content"] = "Some *text*.";
    return site_->CreatePost(admin_, fields);
  }

  // The feed as a feed reader sees it, after xmllint found it well-formed.
  json::value Read(const std::string& target) {
    Reply r = site_->Send("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(content_test::XmllintErrors(r.body), "") << r.body;
    auto view = content_test::FeedReaderView(r.body);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    // The expectations above do not stop the test, so a missing view is handed back as JSON null.
    if (!view) return nullptr;
    EXPECT_FALSE(view->at("bozo").as_bool()) << view->at("bozo_exception") << "\n" << r.body;
    return *view;
  }

  // Keeps the document's order, so tests can compare both which entries are present and how they
  // are sorted.
  static std::vector<std::string> Ids(const json::value& view) {
    std::vector<std::string> ids;
    for (const auto& e : view.at("entries").as_array()) ids.emplace_back(e.at("id").as_string());
    return ids;
  }

  // Builds the expected entry id from the stored row: a post with id 7 created in 2026 gives
  // "tag:blog.example.org,2026:post:7". The year comes from created_at and not from the clock, so
  // a run across New Year still agrees. PostgreSQL is told to use UTC, as the session's time zone
  // could otherwise shift the year; SQLite's strftime gives text, hence the cast.
  std::string TagOf(std::uint64_t id) {
    const std::int64_t year = site_->Count(
        GetParam() == Engine::kPostgres
            ? "SELECT CAST(EXTRACT(YEAR FROM created_at AT TIME ZONE 'UTC') AS integer) FROM "
              "posts WHERE id = " +
                  std::to_string(id)
            : "SELECT CAST(strftime('%Y', created_at) AS integer) FROM posts WHERE id = " +
                  std::to_string(id));
    return "tag:blog.example.org," + std::to_string(year) + ":post:" + std::to_string(id);
  }

  std::unique_ptr<Site> site_;
  std::string admin_;
};

TEST_P(FeedsTest, AtomAndRssAsAFeedReaderSeesThem) {
  // The label must exist first, as the post below refers to it by its key "cpp".
  Reply label = site_->Send("POST", "/api/v1/label/l",
                            R"({"key":"cpp","value":"C++ & more","color":"#123456"})", admin_);
  ASSERT_EQ(label.status, 201) << label.body;
  const std::uint64_t first = Post({{"title", "First <post>"},
                                    {"summary", "About & more"},
                                    {"slug", "first-post"},
                                    {"labels", json::array{"cpp"}}});
  // Has no slug of its own, so its link is checked below just by its beginning.
  const std::uint64_t second = Post({{"title", "第二篇"}, {"content", "中文 **粗体**"}});
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  for (const char* path : {"/feed.xml", "/rss.xml"}) {
    SCOPED_TRACE(path);
    json::value v = Read(path);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("version").as_string(), std::string(path) == "/feed.xml" ? "atom10" : "rss20");
    EXPECT_EQ(v.at("feed").at("title").as_string(), "Ada's <Notes>");
    // Newest first: the post created last leads.
    EXPECT_EQ(Ids(v), (std::vector<std::string>{TagOf(second), TagOf(first)}));
    const auto& newest = v.at("entries").at(0);
    EXPECT_EQ(newest.at("title").as_string(), "第二篇");
    EXPECT_NE(newest.at("link").as_string().find("https://blog.example.org/post/"),
              std::string::npos);
    // feedparser drops the final line break.
    EXPECT_EQ(std::string(newest.at("content").at(0).at(1).as_string()),
              "<p>中文 <strong>粗体</strong></p>");
    const auto& older = v.at("entries").at(1);
    EXPECT_EQ(older.at("link").as_string(), "https://blog.example.org/post/first-post");
    EXPECT_EQ(older.at("summary").as_string(), "About & more");
    EXPECT_FALSE(older.at("published").is_null());
    EXPECT_FALSE(older.at("updated").is_null());
  }
  Reply atom = site_->Send("GET", "/feed.xml");
  EXPECT_EQ(atom.raw.Header("Content-Type"), "application/atom+xml; charset=utf-8");
  // Looks at the raw text because the attributes are the point: the key goes in term and the
  // display name in label, with its "&" escaped.
  EXPECT_NE(atom.body.find(R"(<category term="cpp" label="C++ &amp; more"/>)"), std::string::npos);
  EXPECT_EQ(site_->Send("GET", "/rss.xml").raw.Header("Content-Type"),
            "application/rss+xml; charset=utf-8");

  // One label's feed; an unknown label is not found.
  json::value cpp = Read("/feed.xml?label=cpp");
  // The second post has no label, so it must drop out.
  EXPECT_EQ(Ids(cpp), (std::vector<std::string>{TagOf(first)}));
  EXPECT_EQ(site_->Send("GET", "/feed.xml?label=nope").status, 404);
}

// An entry's id rests on the creation year and the post's id, not on title or slug. If it changed
// on an edit, feed readers would show the old post as new.
TEST_P(FeedsTest, EntryIdsAreStableAndHiddenPostsNeverAppear) {
  const std::uint64_t kept = Post({{"title", "Original title"}, {"slug", "original"}});
  ASSERT_NE(kept, 0u);
  const std::string before = Ids(Read("/feed.xml")).at(0);

  // Renamed and re-slugged: same entry id, new title and link.
  Reply got = site_->Send("GET", "/api/v1/post/p/" + std::to_string(kept));
  // The edit sends back the version just read from the server.
  const auto version = got.json.at("data").at("version").to_number<std::int64_t>();
  Reply renamed = site_->Send(
      "PUT", "/api/v1/post/p",
      json::serialize(json::object{
          {"id", kept}, {"version", version}, {"title", "A new title"}, {"slug", "moved"}}),
      admin_);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  json::value after = Read("/feed.xml");
  EXPECT_EQ(Ids(after).at(0), before);
  EXPECT_EQ(after.at("entries").at(0).at("title").as_string(), "A new title");
  EXPECT_EQ(after.at("entries").at(0).at("link").as_string(),
            "https://blog.example.org/post/moved");

  // Three ways to be hidden: a draft, a publishing time far ahead, and a deleted post. The sitemap
  // checks below look for each by its slug.
  const std::uint64_t draft = Post({{"title", "Draft"}, {"status", "draft"}});
  const std::uint64_t scheduled =
      Post({{"title", "Later"}, {"published_at", "2200-01-01T00:00:00Z"}});
  const std::uint64_t deleted = Post({{"title", "Gone"}});
  // Must succeed, or the deleted post would still be public and the checks below would fail for
  // the wrong reason.
  ASSERT_EQ(
      site_->Send("DELETE", "/api/v1/post/p?id=" + std::to_string(deleted), "", admin_).status,
      200);
  for (const char* path : {"/feed.xml", "/rss.xml"}) {
    SCOPED_TRACE(path);
    // Compares the whole list, so a hidden post that slipped in would show as an extra id.
    EXPECT_EQ(Ids(Read(path)), std::vector<std::string>{before});
  }
  Reply sitemap = site_->Send("GET", "/sitemap.xml");
  ASSERT_EQ(sitemap.status, 200);
  EXPECT_NE(sitemap.body.find("/post/moved<"), std::string::npos) << sitemap.body;
  // The "<" that starts the closing tag ends the match, so a longer slug with the same beginning
  // does not count.
  for (const char* hidden : {"/post/draft<", "/post/later<", "/post/gone<"}) {
    EXPECT_EQ(sitemap.body.find(hidden), std::string::npos) << sitemap.body;
  }
  // The product is 0 when creating either post failed. Without this, the absence checked above
  // would also hold for posts that never existed.
  EXPECT_NE(draft * scheduled, 0u);
}

TEST_P(FeedsTest, ControlCharactersAndCdataEndsDoNotBreakTheXml) {
  // Mixes a CDATA end, a CDATA start, an entity written as plain text, control characters and
  // U+FFFE; the same text goes into title, summary and content.
  const std::string nasty = "a ]]> b \x01\x02\x0b c <![CDATA[ d ]]> &amp; \xef\xbf\xbe e";
  ASSERT_NE(Post({{"title", "T " + nasty}, {"summary", "S " + nasty}, {"content", "C " + nasty}}),
            0u);
  for (const char* path : {"/feed.xml", "/rss.xml", "/sitemap.xml"}) {
    SCOPED_TRACE(path);
    Reply r = site_->Send("GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(content_test::XmllintErrors(r.body), "") << r.body;
  }
  json::value v = Read("/feed.xml");
  const std::string title(v.at("entries").at(0).at("title").as_string());
  // With the three controls removed, the spaces around them meet, so "b" and "c" stand two spaces
  // apart. The CDATA marks must survive as ordinary text.
  EXPECT_NE(title.find("a ]]> b  c <![CDATA[ d ]]>"), std::string::npos) << title;
}

TEST_P(FeedsTest, RevalidationAnswers304) {
  ASSERT_NE(Post({{"title", "One"}}), 0u);
  for (const char* path : {"/feed.xml", "/rss.xml", "/sitemap.xml"}) {
    SCOPED_TRACE(path);
    Reply first = site_->Send("GET", path);
    ASSERT_EQ(first.status, 200);
    // A missing header becomes an empty string, which the assertions below turn into a clear
    // failure.
    const std::string etag = first.raw.Header("ETag").value_or("");
    const std::string modified = first.raw.Header("Last-Modified").value_or("");
    ASSERT_FALSE(etag.empty());
    ASSERT_TRUE(content::ParseHttpDate(modified).has_value()) << modified;
    EXPECT_EQ(first.raw.Header("Cache-Control"), "public, max-age=0, must-revalidate");

    // The tag is sent back exactly as received; the 304 must have no body but repeat the tag.
    Reply by_tag = site_->Send("GET", path, "", "", {{"If-None-Match", etag}});
    EXPECT_EQ(by_tag.status, 304);
    EXPECT_EQ(by_tag.body, "");
    EXPECT_EQ(by_tag.raw.Header("ETag"), etag);
    EXPECT_EQ(site_->Send("GET", path, "", "", {{"If-Modified-Since", modified}}).status, 304);
    EXPECT_EQ(site_->Send("GET", path, "", "", {{"If-None-Match", "\"other\""}}).status, 200);
    // If-None-Match decides when both are sent.
    EXPECT_EQ(site_
                  ->Send("GET", path, "", "",
                         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}})
                  .status,
              200);
    // The post is newer than the epoch, so the full document must come back.
    EXPECT_EQ(
        site_->Send("GET", path, "", "", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}})
            .status,
        200);
  }
  // A new post changes the tag.
  Reply before = site_->Send("GET", "/feed.xml");
  ASSERT_NE(Post({{"title", "Two"}}), 0u);
  // Asks with the tag from before the second post, which must no longer match.
  Reply after = site_->Send("GET", "/feed.xml", "", "",
                            {{"If-None-Match", before.raw.Header("ETag").value_or("")}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.raw.Header("ETag"), before.raw.Header("ETag"));
}

TEST_P(FeedsTest, SitemapListsPostsAndPages) {
  const std::uint64_t post = Post({{"title", "Post"}, {"slug", "a-post"}});
  const std::uint64_t page = site_->CreatePage(
      admin_, {{"title", "About"}, {"slug", "关于"}, {"content", "x"}, {"status", "published"}});
  ASSERT_NE(post, 0u);
  ASSERT_NE(page, 0u);
  Reply r = site_->Send("GET", "/sitemap.xml");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(content_test::XmllintErrors(r.body), "");
  // Stops after "20", the century, so the check does not depend on the day the test runs.
  EXPECT_NE(r.body.find("<url><loc>https://blog.example.org/post/a-post</loc><lastmod>20"),
            std::string::npos)
      << r.body;
  // The slug appears as percent-encoded UTF-8, three bytes for each of its two characters.
  EXPECT_NE(r.body.find("<loc>https://blog.example.org/page/%E5%85%B3%E4%BA%8E</loc>"),
            std::string::npos)
      << r.body;
  // While everything fits in one part, part 1 is the same document as the plain address. A part
  // past the end is 404, and a page that is not a number is 400.
  EXPECT_EQ(site_->Send("GET", "/sitemap.xml?page=1").body, r.body);
  EXPECT_EQ(site_->Send("GET", "/sitemap.xml?page=2").status, 404);
  EXPECT_EQ(site_->Send("GET", "/sitemap.xml?page=x").status, 400);
}

// The sitemap protocol allows 50,000 addresses in one file, so 50,001 posts are the smallest
// number that needs a second part. Writing them by one SQL statement spares 50,001 requests to the
// server.
TEST_P(FeedsTest, PastFiftyThousandAddressesTheSitemapIsAnIndex) {
  if (GetParam() == Engine::kPostgres) GTEST_SKIP() << "the parts are the same on both engines";
  // The rows need an owner, so the admin's id is looked up before the insert.
  const std::uint64_t author = site_->UserID("root");
  // 50,001 published posts, written straight into the table.
  site_->Sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
      "INSERT INTO posts (created_at, updated_at, user_id, title, content, slug, summary, "
      "cover_url, status, published_at, version, content_html, reading_minutes) SELECT "
      "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', " +
      std::to_string(author) +
      ", 'p' || i, 'x', 'p-' || i, '', '', 'published', '2025-01-01 00:00:00+00:00', 1, "
      "'<p>x</p>', 1 FROM n");
  Reply index = site_->Send("GET", "/sitemap.xml");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(content_test::XmllintErrors(index.body), "");
  EXPECT_NE(index.body.find("<sitemapindex"), std::string::npos);
  EXPECT_NE(index.body.find("<loc>https://blog.example.org/sitemap.xml?page=2</loc>"),
            std::string::npos);
  // 50,001 addresses make two parts, 50,000 and 1, so no third may be listed.
  EXPECT_EQ(index.body.find("?page=3"), std::string::npos);
  Reply first = site_->Send("GET", "/sitemap.xml?page=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(content_test::XmllintErrors(first.body), "");
  std::size_t urls = 0;
  // The ++at steps past the start of the last hit, or find would return it for ever. The closing
  // bracket in "<url>" keeps "<urlset" out of the count.
  for (std::size_t at = 0; (at = first.body.find("<url>", at)) != std::string::npos; ++at) ++urls;
  EXPECT_EQ(urls, 50'000u);
  Reply second = site_->Send("GET", "/sitemap.xml?page=2");
  ASSERT_EQ(second.status, 200);
  // The row written last is the one that spills into the second part.
  EXPECT_NE(second.body.find("<loc>https://blog.example.org/post/p-50001</loc>"),
            std::string::npos);
  EXPECT_EQ(site_->Send("GET", "/sitemap.xml?page=3").status, 404);
}

// Runs every test above once per engine and ends its name in Sqlite or Postgres, so a failure
// shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, FeedsTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& param_info) { return EngineName(param_info.param); });

}  // namespace
}  // namespace folio::content_test
