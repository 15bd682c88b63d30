// The feed documents as a real feed reader (feedparser) and xmllint see them.
#include "content/feed_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "content/feed_dates.hpp"
#include "xml_tools.hpp"

namespace folio::content {
namespace {

using namespace std::chrono;
using json = boost::json::value;

// Reads the parts as UTC: sys_days counts days from 1970-01-01 and the clock time is added on top.
// At(2024, 2, 29, 0, 0, 0) is midnight at the start of the leap day.
Seconds At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Stored text with everything that could break a document: markup, entities, quotes, a CDATA
// end, controls XML forbids, noncharacters, a stray byte, and text of other scripts.
constexpr char kNastyTitle[] = "1 < 2 & \"3\" > '0' ]]> \x01\x0b\x1f\xef\xbf\xbe\xff end 中文 🎉";
// What must be left of kNastyTitle: the three control characters, the three bytes of U+FFFE and
// the lone 0xff are gone, while markup and other scripts stay. The space before and the space
// after the removed run both survive, hence the two spaces before "end".
constexpr char kCleanTitle[] = "1 < 2 & \"3\" > '0' ]]>  end 中文 🎉";

// The input shared by the writer tests. The first entry fills in every field used here and puts
// hostile text in several; the second leaves author, summary and categories unset, so the writers
// also meet missing optional parts.
Feed SampleFeed() {
  Feed feed;
  feed.id = "https://blog.example.org/feed.xml";
  feed.title = "Ada's <Notes> & more";
  feed.self_link = "https://blog.example.org/feed.xml?label=a&b";
  feed.site_link = "https://blog.example.org";
  feed.author = "Ada's <Notes> & more";
  feed.updated = At(2026, 12, 21, 13, 51, 22);

  FeedEntry first;
  first.id = TagUri("blog.example.org", 2025, "post", 42);
  first.title = kNastyTitle;
  first.link = "https://blog.example.org/post/%E4%B8%AD%E6%96%87-1?a=1&b=2";
  // The space after \x02 ends the escape; without it the hex digits of "Ada" would be read as part
  // of it. Dropping the control leaves two spaces, which the tests expect.
  first.author = "Countess \x02 Ada";
  first.summary = "A summary with ]]> and \x07 a bell";
  // Already HTML, so its &lt; and &gt; must reach the reader as written; just the form feed has to
  // go.
  first.content_html = "<p>x &lt; y ]]&gt; <em>done</em>\x0c</p>\n<p>中文</p>";
  first.published = At(2025, 2, 28, 23, 59, 59);
  first.updated = At(2026, 12, 21, 13, 51, 22);
  // Each pair is a key and a display name. The Atom test gets the key back as the tag, the RSS
  // test the display name.
  first.categories = {{"c-plus-plus", "C++"}, {"notes", "Notes & <Ideas>"}};

  FeedEntry second;
  second.id = TagUri("blog.example.org", 2024, "post", 7);
  second.title = "Second";
  second.link = "https://blog.example.org/post/second";
  second.content_html = "<p>Plain.</p>";
  second.published = At(2024, 2, 29, 0, 0, 0);
  second.updated = At(2024, 3, 1, 12, 0, 0);
  feed.entries = {first, second};
  return feed;
}

// The year and id are plain decimal numbers, and the kind keeps a post and a page with the same id
// apart.
TEST(TagUriTest, NamesHostYearKindAndId) {
  EXPECT_EQ(TagUri("blog.example.org", 2026, "post", 42), "tag:blog.example.org,2026:post:42");
  EXPECT_EQ(TagUri("localhost", 1999, "page", 1), "tag:localhost,1999:page:1");
}

TEST(FeedWriterTest, AtomAsAFeedReaderSeesIt) {
  const std::string atom = AtomFeed(SampleFeed());
  // Checked first and fatal: a document that is not well-formed would make the reader's findings
  // below hard to interpret.
  ASSERT_EQ(content_test::XmllintErrors(atom), "");
  auto view = content_test::FeedReaderView(atom);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  const json& v = *view;
  // feedparser sets "bozo" when it had trouble with a document yet still returns what it could
  // read, so the flag must be checked apart from the values.
  EXPECT_FALSE(v.at("bozo").as_bool()) << v.at("bozo_exception");
  EXPECT_EQ(v.at("version").as_string(), "atom10");
  EXPECT_EQ(v.at("feed").at("id").as_string(), "https://blog.example.org/feed.xml");
  EXPECT_EQ(v.at("feed").at("title").as_string(), "Ada's <Notes> & more");
  EXPECT_EQ(v.at("feed").at("updated").as_string(), "2026-12-21T13:51:22Z");
  EXPECT_EQ(v.at("feed").at("author").as_string(), "Ada's <Notes> & more");
  // Comparing the serialized list pins the order, the relation names and the number of links at
  // once. The "&" in the self link must come back as a single character after escaping and
  // parsing.
  EXPECT_EQ(boost::json::serialize(v.at("feed").at("links")),
            R"([["alternate","https://blog.example.org"],)"
            R"(["self","https://blog.example.org/feed.xml?label=a&b"]])");

  const auto& entries = v.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  const json& e = entries[0];
  EXPECT_EQ(e.at("id").as_string(), "tag:blog.example.org,2025:post:42");
  EXPECT_EQ(e.at("title").as_string(), kCleanTitle);
  EXPECT_EQ(e.at("link").as_string(), "https://blog.example.org/post/%E4%B8%AD%E6%96%87-1?a=1&b=2");
  EXPECT_EQ(e.at("published").as_string(), "2025-02-28T23:59:59Z");
  EXPECT_EQ(e.at("updated").as_string(), "2026-12-21T13:51:22Z");
  EXPECT_EQ(e.at("author").as_string(), "Countess  Ada");
  EXPECT_EQ(e.at("summary").as_string(), "A summary with ]]> and  a bell");
  ASSERT_EQ(e.at("content").as_array().size(), 1u);
  EXPECT_EQ(e.at("content").at(0).at(0).as_string(), "text/html");
  // The "]]&gt;" inside the HTML stays escaped after the XML layer has been undone, and the form
  // feed before </p> is gone.
  EXPECT_EQ(e.at("content").at(0).at(1).as_string(),
            "<p>x &lt; y ]]&gt; <em>done</em></p>\n<p>中文</p>");
  EXPECT_EQ(boost::json::serialize(e.at("tags")), R"(["c-plus-plus","notes"])");

  const json& second = entries[1];
  EXPECT_EQ(second.at("id").as_string(), "tag:blog.example.org,2024:post:7");
  EXPECT_EQ(second.at("published").as_string(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(second.at("updated").as_string(), "2024-03-01T12:00:00Z");
  EXPECT_EQ(second.at("content").at(0).at(1).as_string(), "<p>Plain.</p>");
}

TEST(FeedWriterTest, RssAsAFeedReaderSeesIt) {
  const std::string rss = RssFeed(SampleFeed());
  ASSERT_EQ(content_test::XmllintErrors(rss), "");
  // The reader turns dates into one common form, so RSS's own spelling is checked in the raw text.
  // The same instant shows up below as 2026-12-21T13:51:22Z.
  EXPECT_NE(rss.find("<lastBuildDate>Mon, 21 Dec 2026 13:51:22 +0000</lastBuildDate>"),
            std::string::npos);
  EXPECT_NE(rss.find("<pubDate>Fri, 28 Feb 2025 23:59:59 +0000</pubDate>"), std::string::npos);
  EXPECT_NE(rss.find("<guid isPermaLink=\"false\">tag:blog.example.org,2025:post:42</guid>"),
            std::string::npos);
  auto view = content_test::FeedReaderView(rss);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  const json& v = *view;
  EXPECT_FALSE(v.at("bozo").as_bool()) << v.at("bozo_exception");
  EXPECT_EQ(v.at("version").as_string(), "rss20");
  EXPECT_EQ(v.at("feed").at("title").as_string(), "Ada's <Notes> & more");
  EXPECT_EQ(v.at("feed").at("updated").as_string(), "2026-12-21T13:51:22Z");

  const auto& entries = v.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  const json& e = entries[0];
  EXPECT_EQ(e.at("id").as_string(), "tag:blog.example.org,2025:post:42");
  // A tag URI is an identifier and not a page address, so the reader must not take the guid for
  // the entry's link.
  EXPECT_FALSE(e.at("guidislink").as_bool());
  EXPECT_EQ(e.at("title").as_string(), kCleanTitle);
  EXPECT_EQ(e.at("link").as_string(), "https://blog.example.org/post/%E4%B8%AD%E6%96%87-1?a=1&b=2");
  EXPECT_EQ(e.at("published").as_string(), "2025-02-28T23:59:59Z");
  EXPECT_EQ(e.at("author").as_string(), "Countess  Ada");
  ASSERT_EQ(e.at("content").as_array().size(), 1u);
  EXPECT_EQ(e.at("content").at(0).at(1).as_string(),
            "<p>x &lt; y ]]&gt; <em>done</em></p>\n<p>中文</p>");
  // The display names of the categories, where Atom gave "c-plus-plus" and "notes".
  EXPECT_EQ(boost::json::serialize(e.at("tags")), R"(["C++","Notes & <Ideas>"])");
  EXPECT_EQ(entries[1].at("published").as_string(), "2024-02-29T00:00:00Z");
}

// Keeps the feed's own title, links and date and drops just the entries; both formats must still
// be well-formed and give the reader an empty list.
TEST(FeedWriterTest, AnEmptyFeedIsStillValid) {
  Feed feed = SampleFeed();
  feed.entries.clear();
  for (const std::string& doc : {AtomFeed(feed), RssFeed(feed)}) {
    ASSERT_EQ(content_test::XmllintErrors(doc), "");
    auto view = content_test::FeedReaderView(doc);
    ASSERT_TRUE(view.ok()) << view.error().Text();
    EXPECT_FALSE(view->at("bozo").as_bool()) << view->at("bozo_exception");
    EXPECT_TRUE(view->at("entries").as_array().empty());
  }
}

}  // namespace
}  // namespace folio::content
