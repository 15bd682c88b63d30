// Public reads answered from memory (posts, pages, lists, labels, threads, feeds, sitemap)
// against the real folio-server on both engines: a kept answer is byte for byte the computed
// one, with the same validators, and a write from another process shows at once on SQLite and
// within CONTENT_CACHE_CHECK_MS on PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "readers_site.hpp"

namespace folio::content_test {
namespace {

namespace json = boost::json;

const char* const kValidators[] = {"ETag", "Last-Modified", "Cache-Control", "Content-Type"};

class KeptAnswersTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A site with a labelled post, a page and a comment; `env` added to the server's settings.
  void Open(EnvList env) {
    site_ = std::make_unique<Site>(GetParam(), std::move(env));
    ASSERT_TRUE(site_->Up());
    admin_ = site_->Admin("root");
    reader_ = site_->User("reader");
    Reply label = site_->Send("POST", "/api/v1/label/l",
                              R"({"key":"cpp","value":"C++","color":"#123456"})", admin_);
    ASSERT_EQ(label.status, 201) << label.body;
    post_ = site_->CreatePost(admin_, {{"title", "Kept post"},
                                       {"slug", "kept-post"},
                                       {"content", "Some *text*."},
                                       {"status", "published"},
                                       {"labels", json::array{"cpp"}}});
    ASSERT_NE(post_, 0u);
    ASSERT_NE(
        site_->CreatePage(
            admin_,
            {{"title", "About"}, {"slug", "about"}, {"content", "x"}, {"status", "published"}}),
        0u);
    Reply comment = site_->Send(
        "POST", "/api/v1/comment/c",
        R"({"target_type":"post","target_id":)" + std::to_string(post_) + R"(,"content":"hi"})",
        reader_);
    ASSERT_EQ(comment.status, 201) << comment.body;
    comment_ = comment.json.at("data").at("id").to_number<std::uint64_t>();
    site_->Sql("CREATE TABLE probe (n integer)");
  }

  // A write from outside the server's process that no answer shows: it only ends what the
  // server keeps, so the next read is computed.
  void Touch() const { site_->Sql("INSERT INTO probe (n) VALUES (1)"); }

  std::string Thread() const {
    return "/api/v1/comment/list?target_type=post&target_id=" + std::to_string(post_);
  }

  static void ExpectSameAnswer(const Reply& want, const Reply& got) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    for (const char* name : kValidators) {
      EXPECT_EQ(got.raw.Header(name), want.raw.Header(name)) << name;
    }
  }

  std::unique_ptr<Site> site_;
  std::string admin_;
  std::string reader_;
  std::uint64_t post_ = 0;
  std::uint64_t comment_ = 0;
};

TEST_P(KeptAnswersTest, KeptAnswersAreTheComputedOnes) {
  // PostgreSQL's instances then ask for other writers at every look-up, as SQLite always does.
  Open({{"CONTENT_CACHE_CHECK_MS", "0"}});
  for (const std::string& target :
       {std::string("/api/v1/post/p/kept-post"), "/api/v1/post/p/" + std::to_string(post_),
        std::string("/api/v1/post/list?limit=5"), std::string("/api/v1/page/p/about"),
        std::string("/api/v1/page/list"), std::string("/api/v1/label/list"),
        std::string("/api/v1/label/l/cpp"), Thread(), std::string("/feed.xml"),
        std::string("/rss.xml"), std::string("/feed.xml?label=cpp"), std::string("/sitemap.xml")}) {
    SCOPED_TRACE(target);
    Touch();
    const Reply computed = site_->Send("GET", target);
    ASSERT_EQ(computed.status, 200) << computed.body;
    const std::string etag = computed.raw.Header("ETag").value_or("");
    ASSERT_FALSE(etag.empty());
    ExpectSameAnswer(computed, site_->Send("GET", target));

    // 304 from memory and computed alike; a tag that does not match gets the whole answer.
    const Reply kept_304 = site_->Send("GET", target, "", "", {{"If-None-Match", etag}});
    EXPECT_EQ(kept_304.status, 304);
    EXPECT_EQ(kept_304.body, "");
    EXPECT_EQ(kept_304.raw.Header("Content-Length"), std::nullopt);
    Touch();
    ExpectSameAnswer(kept_304, site_->Send("GET", target, "", "", {{"If-None-Match", etag}}));
    ExpectSameAnswer(computed,
                     site_->Send("GET", target, "", "", {{"If-None-Match", "\"other\""}}));

    // A signed-in reader's thread is their own, never the kept one.
    if (target == Thread()) {
      const Reply own = site_->Send("GET", target, "", reader_);
      EXPECT_EQ(own.raw.Header("Cache-Control"), "private, no-store");
      EXPECT_EQ(own.raw.Header("ETag"), std::nullopt);
    }
  }
}

TEST_P(KeptAnswersTest, AnotherProcessesWritesShow) {
  Open({});
  struct Case {
    std::string target;
    std::string outside;  // a statement run by another process
    std::string shows;    // in the answer afterwards
  } cases[] = {
      {"/api/v1/post/p/kept-post",
       "UPDATE posts SET title = 'Outside title' WHERE id = " + std::to_string(post_),
       "Outside title"},
      {Thread(),
       "UPDATE comments SET content = 'outside', content_html = '<p>outside comment</p>' WHERE "
       "id = " +
           std::to_string(comment_),
       "outside comment"},
      // What another instance writes through the routes moves the row's update time too.
      {"/feed.xml",
       "UPDATE posts SET title = 'Atom outside', updated_at = " + site_->Ago({}) +
           " WHERE id = " + std::to_string(post_),
       "Atom outside"},
      {"/rss.xml",
       "UPDATE posts SET title = 'RSS outside', updated_at = " + site_->Ago({}) +
           " WHERE id = " + std::to_string(post_),
       "RSS outside"},
      {"/sitemap.xml",
       "UPDATE pages SET slug = 'outside-page', updated_at = " + site_->Ago({}) +
           " WHERE slug = 'about'",
       "outside-page"},
      {"/api/v1/label/list", "UPDATE labels SET value = 'Outside label' WHERE key = 'cpp'",
       "Outside label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Twice, so that the second answer comes from memory.
    ASSERT_EQ(site_->Send("GET", c.target).status, 200);
    const Reply before = site_->Send("GET", c.target);
    ASSERT_EQ(before.body.find(c.shows), std::string::npos);
    // Ended commands wait a little: rows written in the same millisecond would keep their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    site_->Sql(c.outside);
    Reply after = site_->Send("GET", c.target);
    if (GetParam() == Engine::kPostgres) {
      // Another instance's write shows within CONTENT_CACHE_CHECK_MS (1 s by default).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      for (int i = 0; i < 80 && after.body.find(c.shows) == std::string::npos &&
                      std::chrono::steady_clock::now() < deadline;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = site_->Send("GET", c.target);
      }
    }
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find(c.shows), std::string::npos) << after.body;
    EXPECT_NE(after.raw.Header("ETag"), before.raw.Header("ETag"));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptAnswersTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& param_info) { return EngineName(param_info.param); });

}  // namespace
}  // namespace folio::content_test
