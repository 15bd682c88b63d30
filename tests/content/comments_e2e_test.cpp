// Comments through HTTP against the real folio-server, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "readers_site.hpp"

namespace folio::content_test {
namespace {

namespace json = boost::json;

// Shared state for the comment tests: one running site, three accounts and a post. There is no
// SetUp, because each test calls Open itself with the settings it needs, and one test opens
// several sites in turn.
class CommentsTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A site with an admin, two users and one published post; `env` adds settings.
  void Open(EnvList env = {}) {
    // Limits far off, unless the case sets its own.
    EnvList settings = {{"COMMENT_LIMIT_PER_MINUTE", "1000"}, {"COMMENT_LIMIT_PER_DAY", "10000"}};
    // A given setting replaces the default of the same key instead of following it, so each key is
    // passed once. For example, a per-minute limit of 3 removes the 1000 above.
    for (auto& [key, value] : env) {
      std::erase_if(settings, [&](const auto& kv) { return kv.first == key; });
      settings.emplace_back(key, value);
    }
    // One database handle per process: the old site goes first.
    site_.reset();
    // GetParam picks the engine, so the same test body runs on a fresh site for each database.
    site_ = std::make_unique<Site>(GetParam(), std::move(settings));
    ASSERT_TRUE(site_->Up());
    admin_ = site_->Admin("root");
    ada_ = site_->User("ada");
    bob_ = site_->User("bob");
    post_ = site_->CreatePost(admin_,
                              {{"title", "Hello"}, {"content", "Text"}, {"status", "published"}});
    ASSERT_NE(post_, 0u);
  }

  // Returns the raw reply so that callers can check refusals as well as successes. An empty who
  // sends the request anonymously, and a target of 0 stands for the fixture's post.
  Reply Write(const std::string& who, const std::string& content, std::uint64_t reply_id = 0,
              std::uint64_t target = 0, const std::string& type = "post") {
    json::object body{
        {"target_type", type}, {"target_id", target == 0 ? post_ : target}, {"content", content}};
    // Zero means a top-level comment, and the field is then left out of the body instead of being
    // sent as 0.
    if (reply_id != 0) body["reply_id"] = reply_id;
    return site_->Send("POST", "/api/v1/comment/c", json::serialize(body), who);
  }

  // For comments that are expected to succeed. A refusal is recorded as a test failure but does
  // not stop the test; the returned 0 then stands for no comment.
  std::uint64_t WriteID(const std::string& who, const std::string& content,
                        std::uint64_t reply_id = 0) {
    Reply r = Write(who, content, reply_id);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json.at("data").at("id").to_number<std::uint64_t>() : 0;
  }

  // The extra text is appended to the query as it is, so it has to begin with an ampersand, as in
  // "&limit=1".
  Reply Thread(const std::string& who = "", const std::string& extra = "") {
    return site_->Send(
        "GET", "/api/v1/comment/list?target_type=post&target_id=" + std::to_string(post_) + extra,
        "", who);
  }

  // "id:depth" for each comment, "(id)" for placeholders, "*" after a pending one.
  std::string Shape(const Reply& r) {
    std::string out;
    // A failed read becomes text that matches no expected shape, so the comparison fails and
    // prints the status and body.
    if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.body;
    for (const auto& item : r.json.at("data").at("items").as_array()) {
      const auto& o = item.as_object();
      if (!out.empty()) out += " ";
      const std::string id = std::to_string(o.at("id").to_number<std::uint64_t>());
      // Wherever a placeholder turns up, in whichever test, its text must be empty and its author
      // null. Its depth is not printed, so expected strings hold only the id in brackets.
      if (o.at("deleted").as_bool()) {
        out += "(" + id + ")";
        EXPECT_EQ(o.at("content").as_string(), "");
        EXPECT_TRUE(o.at("author").is_null());
        continue;
      }
      out += id + ":" + std::to_string(o.at("depth").to_number<std::int64_t>());
      if (o.at("status").as_string() == "pending") out += "*";
    }
    return out;
  }

  std::unique_ptr<Site> site_;
  std::string admin_, ada_, bob_;
  std::uint64_t post_ = 0;
};

// Runs reading, writing, editing and deleting as each kind of account. A missing login gives 401,
// and a login without the right to that comment gives 403.
TEST_P(CommentsTest, PermissionTable) {
  Open();
  const std::uint64_t mine = WriteID(ada_, "ada's comment");
  ASSERT_NE(mine, 0u);
  const std::string path = "/api/v1/comment/c/" + std::to_string(mine);
  struct Case {
    const char* who_name;
    std::string who;
    int list, create, update, remove;
  } cases[] = {
      {"anonymous", "", 200, 401, 401, 401},
      {"other user", bob_, 200, 201, 403, 403},
      {"author", ada_, 200, 201, 200, 200},
  };
  // All rows edit the same comment, ada's, so bob's 403 comes from ownership while his own new
  // comment is accepted with 201.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who_name);
    EXPECT_EQ(Thread(c.who).status, c.list);
    EXPECT_EQ(Write(c.who, "another").status, c.create);
    EXPECT_EQ(site_->Send("PUT", path, R"({"content":"edited"})", c.who).status, c.update);
  }
  // Deletion last, since it removes the comment for the rows after it.
  EXPECT_EQ(site_->Send("DELETE", path, "", "").status, 401);
  EXPECT_EQ(site_->Send("DELETE", path, "", bob_).status, 403);
  EXPECT_EQ(site_->Send("DELETE", path, "", ada_).status, 200);
  // The admin's rights need a comment that still exists and belongs to someone else; ada's was
  // deleted just above.
  const std::uint64_t bobs = WriteID(bob_, "bob's");
  const std::string bob_path = "/api/v1/comment/c/" + std::to_string(bobs);
  EXPECT_EQ(site_->Send("PUT", bob_path, R"({"content":"by the admin"})", admin_).status, 200);
  EXPECT_EQ(site_->Send("DELETE", bob_path, "", admin_).status, 200);
  // A second deletion finds nothing, even for the admin.
  EXPECT_EQ(site_->Send("DELETE", bob_path, "", admin_).status, 404);

  // The answer shows the author without the e-mail address.
  Reply r = Write(ada_, "hello");
  ASSERT_EQ(r.status, 201);
  const auto& author = r.json.at("data").at("author").as_object();
  EXPECT_EQ(author.at("username").as_string(), "ada");
  EXPECT_EQ(author.at("nickname").as_string(), "ada N");
  EXPECT_FALSE(author.contains("email"));
  // Searching the whole body catches an address under whatever field name it might appear, not
  // just under email.
  EXPECT_EQ(r.body.find("@example.org"), std::string::npos);
}

TEST_P(CommentsTest, EditWindowAndValidation) {
  Open();
  const std::uint64_t id = WriteID(ada_, "first words");
  const std::string path = "/api/v1/comment/c/" + std::to_string(id);
  Reply edited = site_->Send("PUT", path, R"({"content":"*new* words"})", ada_);
  ASSERT_EQ(edited.status, 200) << edited.body;
  // The HTML in the answer is rendered from the new text, so an edit does not leave the old markup
  // behind.
  EXPECT_EQ(edited.json.at("data").at("content_html").as_string(), "<p><em>new</em> words</p>\n");
  // Sixteen minutes later only an admin may change it.
  site_->Sql("UPDATE comments SET created_at = " + site_->Ago(std::chrono::minutes(16)) +
             " WHERE id = " + std::to_string(id));
  // The creation time was moved back 16 minutes, which closes the window for the author. The next
  // line shows that the admin is not bound by it.
  EXPECT_EQ(site_->Send("PUT", path, R"({"content":"late"})", ada_).status, 403);
  EXPECT_EQ(site_->Send("PUT", path, R"({"content":"admin"})", admin_).status, 200);
  EXPECT_EQ(site_->Send("PUT", path, R"({"status":"spam"})", ada_).status, 403);

  // An empty field marks the rows answered with 404, where the target is missing and no input
  // field is to blame.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string field;
  } cases[] = {
      {"no content", R"({"target_type":"post","target_id":)" + std::to_string(post_) + "}", 400,
       "content"},
      {"blank content",
       R"({"target_type":"post","target_id":)" + std::to_string(post_) + R"(,"content":" \n"})",
       400, "content"},
      {"too long",
       R"({"target_type":"post","target_id":)" + std::to_string(post_) + R"(,"content":")" +
           std::string(10'001, 'x') + R"("})",
       400, "content"},
      {"unknown target type", R"({"target_type":"user","target_id":1,"content":"x"})", 400,
       "target_type"},
      {"no target id", R"({"target_type":"post","content":"x"})", 400, "target_id"},
      {"missing post", R"({"target_type":"post","target_id":999999,"content":"x"})", 404, ""},
      {"page that is not there",
       R"({"target_type":"page","target_id":)" + std::to_string(post_) + R"(,"content":"x"})", 404,
       ""},
      {"reply to nothing",
       R"({"target_type":"post","target_id":)" + std::to_string(post_) +
           R"(,"content":"x","reply_id":999999})",
       400, "reply_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = site_->Send("POST", "/api/v1/comment/c", c.body, ada_);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 400 names the offending field in its data; the check is skipped for the rows that expect
    // no name.
    if (!c.field.empty() && r.json.is_object()) {
      EXPECT_EQ(r.json.at("data").at("field").as_string(), c.field) << r.body;
    }
  }
  // 10,000 characters of a three-byte script fit.
  std::string longest;
  // This text is 30,000 bytes long but 10,000 characters, and it is accepted, while 10,001 plain
  // letters were refused above. The limit therefore counts characters, not bytes.
  for (int i = 0; i < 10'000; ++i) longest += "中";
  EXPECT_EQ(Write(ada_, longest).status, 201);
}

// Builds one thread step by step and reuses it for the depth limit, the display order, the reply
// rules and paging, so later checks depend on the comments written before them.
TEST_P(CommentsTest, DepthRulesAndDisplayOrder) {
  Open();
  // A chain from the top level down to depth 5.
  std::vector<std::uint64_t> chain = {WriteID(ada_, "level 0")};
  // Each reply answers the one before it, so the index in chain equals the depth: chain[0] is at
  // the top and chain[5] at depth 5.
  for (int depth = 1; depth <= 5; ++depth) chain.push_back(WriteID(bob_, "deeper", chain.back()));
  // A reply to the depth-5 comment joins it under the same parent, at depth 5.
  Reply deepest = Write(ada_, "even deeper", chain.back());
  ASSERT_EQ(deepest.status, 201) << deepest.body;
  EXPECT_EQ(deepest.json.at("data").at("depth").to_number<std::int64_t>(), 5);
  // The request named chain[5], but the stored parent is chain[4]. Moving the reply up one level
  // keeps it at depth 5 instead of opening a sixth.
  EXPECT_EQ(deepest.json.at("data").at("reply_id").to_number<std::uint64_t>(), chain[4]);
  const std::uint64_t beside = deepest.json.at("data").at("id").to_number<std::uint64_t>();
  const std::uint64_t second = WriteID(bob_, "second top level");
  // Written after the second top-level comment but answering the first, so it tells thread order
  // apart from writing order.
  const std::uint64_t early_reply = WriteID(ada_, "reply to the first", chain[0]);

  auto id = [](std::uint64_t v) { return std::to_string(v); };
  // A comment's whole subtree is printed before its next sibling. The late reply therefore follows
  // everything under chain[1], yet still comes before the second top-level comment.
  EXPECT_EQ(Shape(Thread()), id(chain[0]) + ":0 " + id(chain[1]) + ":1 " + id(chain[2]) + ":2 " +
                                 id(chain[3]) + ":3 " + id(chain[4]) + ":4 " + id(chain[5]) +
                                 ":5 " + id(beside) + ":5 " + id(early_reply) + ":1 " + id(second) +
                                 ":0");

  // A reply must name a live comment on the same target.
  const std::uint64_t other_post =
      site_->CreatePost(admin_, {{"title", "Other"}, {"content", "x"}, {"status", "published"}});
  // chain[0] is live but belongs to the first post, so naming it under another post is refused
  // with 400.
  Reply elsewhere = Write(ada_, "wrong thread", chain[0], other_post);
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  ASSERT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + id(second), "", bob_).status, 200);
  EXPECT_EQ(Write(ada_, "to a deleted one", second).status, 400);

  // Pages by top-level comment: page and limit, or the cursor.
  Reply first_page = Thread("", "&limit=1");
  EXPECT_EQ(Shape(first_page).find(id(second)), std::string::npos);
  const auto& pagination = first_page.json.at("data").at("pagination");
  // The total counts top-level comments that are still shown. The replies under chain[0] do not
  // add to it, and the second top-level comment was deleted without replies, which leaves 1.
  EXPECT_EQ(pagination.at("total").to_number<std::int64_t>(), 1);
  const std::uint64_t third = WriteID(bob_, "third top level");
  // The cursor is the id of the last top-level comment already seen. After chain[0] the next one
  // is the third, because the second is gone.
  Reply next = Thread("", "&limit=1&cursor=" + id(chain[0]));
  EXPECT_EQ(Shape(next), id(third) + ":0");
  EXPECT_EQ(Thread("", "&cursor=abc").status, 400);
  EXPECT_EQ(Thread("", "&limit=101").status, 400);
}

TEST_P(CommentsTest, DeletedCommentsWithRepliesStayAsPlaceholders) {
  Open();
  const std::uint64_t top = WriteID(ada_, "top");
  const std::uint64_t middle = WriteID(bob_, "middle", top);
  const std::uint64_t leaf = WriteID(ada_, "leaf", middle);
  // A deleted comment without replies, for contrast: this one has to disappear instead of leaving
  // a placeholder.
  const std::uint64_t lonely = WriteID(bob_, "lonely");
  auto del = [&](std::uint64_t id, const std::string& who) {
    EXPECT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + std::to_string(id), "", who).status,
              200);
  };
  auto id = [](std::uint64_t v) { return std::to_string(v); };
  del(top, ada_);
  del(middle, bob_);
  del(lonely, bob_);
  // The leaf keeps depth 2 although both comments above it are deleted, so the placeholders hold
  // its place in the tree.
  EXPECT_EQ(Shape(Thread()), "(" + id(top) + ") (" + id(middle) + ") " + id(leaf) + ":2");
  // Once the last reply goes, the placeholders above it go too.
  del(leaf, ada_);
  EXPECT_EQ(Shape(Thread()), "");
  // The total has to follow as well: a top-level placeholder stops counting once nothing live is
  // left under it.
  EXPECT_EQ(Thread().json.at("data").at("pagination").at("total").to_number<std::int64_t>(), 0);
}

// Goes through the three modes: off holds nothing, first holds an account's comments until one is
// approved, and all holds each one from an ordinary user.
TEST_P(CommentsTest, ModerationModes) {
  struct Case {
    const char* mode;
    bool first_waits, second_waits_after_approval;
  } cases[] = {{"off", false, false}, {"first", true, false}, {"all", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Opening a new site for each mode also clears the comments, so ada has no approved comment at
    // the start of each round.
    Open({{"COMMENT_MODERATION", c.mode}});
    const std::uint64_t first = WriteID(ada_, "my first");
    const std::string first_shape = std::to_string(first) + ":0" + (c.first_waits ? "*" : "");
    // The author sees a pending comment marked; anonymous readers and other users do not.
    EXPECT_EQ(Shape(Thread(ada_)), first_shape);
    // When the comment waits, the thread looks empty to everyone but its author and the admin,
    // with no placeholder to hint at it.
    EXPECT_EQ(Shape(Thread()), c.first_waits ? "" : first_shape);
    EXPECT_EQ(Shape(Thread(bob_)), c.first_waits ? "" : first_shape);
    EXPECT_EQ(Shape(Thread(admin_)), first_shape);
    // The admin's own comments are never held.
    const std::uint64_t admins = WriteID(admin_, "from the admin");
    EXPECT_NE(Shape(Thread()).find(std::to_string(admins) + ":0"), std::string::npos);

    Reply queue = site_->Send("GET", "/api/v1/comment/list?status=pending", "", admin_);
    ASSERT_EQ(queue.status, 200) << queue.body;
    // Only ada's comment can be waiting here. The admin's was never held, and the later comments
    // of this round are not written yet.
    EXPECT_EQ(queue.json.at("data").at("items").as_array().size(), c.first_waits ? 1u : 0u);
    EXPECT_EQ(site_->Send("GET", "/api/v1/comment/list?status=pending", "", ada_).status, 403);
    EXPECT_EQ(site_->Send("GET", "/api/v1/comment/list?status=pending").status, 401);

    if (c.first_waits) {
      Reply approved = site_->Send("PUT", "/api/v1/comment/c/" + std::to_string(first),
                                   R"({"status":"visible"})", admin_);
      ASSERT_EQ(approved.status, 200) << approved.body;
      EXPECT_NE(Shape(Thread()).find(std::to_string(first) + ":0"), std::string::npos);
    }
    // This is where first and all differ: ada now has an approved comment, so under first the new
    // one is shown at once, while under all it waits again.
    const std::uint64_t second = WriteID(ada_, "my second");
    const bool waits = c.second_waits_after_approval;
    // Compares two booleans: the id must be missing from the public thread exactly when this mode
    // holds the comment.
    EXPECT_EQ(Shape(Thread()).find(std::to_string(second)) == std::string::npos, waits);

    // Spam is hidden from everyone in the thread, admins too, and listed by status.
    const std::uint64_t spam = WriteID(bob_, "buy now");
    ASSERT_EQ(site_
                  ->Send("PUT", "/api/v1/comment/c/" + std::to_string(spam), R"({"status":"spam"})",
                         admin_)
                  .status,
              200);
    EXPECT_EQ(Shape(Thread(admin_)).find(std::to_string(spam)), std::string::npos);
    Reply spam_list = site_->Send("GET", "/api/v1/comment/list?status=spam", "", admin_);
    // Exactly one, because the site is new in each round and only bob's comment was marked.
    EXPECT_EQ(spam_list.json.at("data").at("items").as_array().size(), 1u);
    // Another user cannot reach a pending or spam comment at all.
    EXPECT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + std::to_string(spam), "", ada_).status,
              404);
  }
}

TEST_P(CommentsTest, RateLimitsAndSwitchingCommentsOff) {
  Open({{"COMMENT_LIMIT_PER_MINUTE", "3"}, {"COMMENT_LIMIT_PER_DAY", "5"}});
  // These three fill the minute's limit, so the next write by ada is the first to be refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(ada_, "quick " + std::to_string(i)).status, 201);
  Reply refused = Write(ada_, "one too many");
  EXPECT_EQ(refused.status, 429) << refused.body;
  const auto retry = refused.raw.Header("Retry-After");
  ASSERT_TRUE(retry.has_value());
  // The wait belongs to the minute window, so it has to lie between 1 and 60 seconds.
  EXPECT_GE(std::stoi(*retry), 1);
  EXPECT_LE(std::stoi(*retry), 60);
  // Deleting does not buy room; another account is not affected.
  const std::uint64_t last =
      Thread().json.at("data").at("items").at(0).at("id").to_number<std::uint64_t>();
  EXPECT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + std::to_string(last), "", ada_).status,
            200);
  // The deleted comment still counts, so ada remains at three within the minute. The limit is kept
  // per account, which is why bob's write passes.
  EXPECT_EQ(Write(ada_, "still too many").status, 429);
  EXPECT_EQ(Write(bob_, "bob is fine").status, 201);
  // Two minutes later the minute has passed but the day's limit of 5 is near.
  site_->Sql("UPDATE comments SET created_at = " + site_->Ago(std::chrono::minutes(2)));
  // All rows are now two minutes old, so the minute is empty again. The three earlier comments
  // plus this one and the next make five for the day.
  EXPECT_EQ(Write(ada_, "fourth").status, 201);
  EXPECT_EQ(Write(ada_, "fifth").status, 201);
  Reply daily = Write(ada_, "sixth");
  EXPECT_EQ(daily.status, 429);
  // Only two comments lie within the last minute, so this refusal comes from the daily limit. The
  // oldest is about two minutes old, which gives a wait near 86,280 seconds, far over 60.
  EXPECT_GT(std::stoi(daily.raw.Header("Retry-After").value_or("0")), 60);

  // With comments switched off, writing is forbidden but reading the thread still works.
  ASSERT_TRUE(site_->Restart({{"ENABLE_COMMENTS", "false"}}));
  EXPECT_EQ(Write(bob_, "off").status, 403);
  EXPECT_EQ(Thread().status, 200);
}

// The wait is counted from the oldest of the newest comments in each window, the longer of the
// two waits wins, and times written after the clock reading of the request count too.
TEST_P(CommentsTest, RetryAfterComesFromTheOldestOfTheNewestInEachWindow) {
  // Small limits make the numbers easy to follow: the wait is the window's length minus the age of
  // the oldest comment that fills it. Three comments aged 10, 45 and 20 seconds give 60 - 45 = 15.
  Open({{"COMMENT_LIMIT_PER_MINUTE", "3"}, {"COMMENT_LIMIT_PER_DAY", "5"}});
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // The ages are deliberately out of order in places, so the oldest has to be found by time and
    // not by id or order of writing. A negative age lies in the future.
    std::vector<seconds> ages;  // of ada's earlier comments, written in this order
    int status;
    std::int64_t retry_after;  // with 429; the request itself may take up to 2 s off it
  } cases[] = {
      {"two in the minute", {seconds{10}, seconds{20}}, 201, 0},
      {"three in the minute", {seconds{10}, seconds{45}, seconds{20}}, 429, 15},
      {"one of three just left the minute", {seconds{10}, seconds{20}, seconds{61}}, 201, 0},
      {"five in the day", {hours{2}, hours{6}, hours{3}, hours{4}, hours{5}}, 429, 86'400 - 21'600},
      {"both full: the longer wait",
       {hours{3}, hours{2}, seconds{30}, seconds{20}, seconds{10}},
       429,
       86'400 - 10'800},
      {"one of five left the day", {hours{2}, hours{3}, hours{4}, hours{5}, hours{25}}, 201, 0},
      {"a time after now counts", {seconds{-5}, seconds{10}, seconds{20}}, 429, 40},
  };
  // In the case where both windows are full, the minute asks for 60 - 30 = 30 seconds and the day
  // for 86,400 - 10,800 = 75,600, so the day's wait is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are removed from the table itself, because comments deleted through the API would still
    // count against the limits of the next case.
    site_->Sql("DELETE FROM comments");
    // Each comment is aged before the next is written; otherwise the setup would itself run into
    // the minute's limit. For the same reason the case with both windows full writes its hours-old
    // comments first.
    for (seconds age : c.ages) {
      const std::uint64_t id = WriteID(ada_, "earlier");
      ASSERT_NE(id, 0u);
      site_->Sql("UPDATE comments SET created_at = " + site_->Ago(age) +
                 " WHERE id = " + std::to_string(id));
    }
    Reply r = Write(ada_, "now");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 429) continue;
    const std::int64_t retry = std::stoll(r.raw.Header("Retry-After").value_or("0"));
    // The answer may not exceed the exact wait and may fall short by at most 2 seconds, so an
    // expected 15 accepts 13 to 15.
    EXPECT_LE(retry, c.retry_after);
    EXPECT_GE(retry, c.retry_after - 2);
  }
}

// Sends markup that could run code in a reader's browser and checks the rendered HTML, along with
// ordinary links and text that must survive.
TEST_P(CommentsTest, NoScriptReachesAReader) {
  Open();
  struct Case {
    const char* name;
    std::string markdown;
    // Fragments that may not occur anywhere in the HTML. The entity row looks for the word without
    // its first letter, so it matches whether the renderer decodes the entity or leaves it as
    // written.
    std::vector<std::string> absent;
    std::vector<std::string> present;
  } cases[] = {
      {"script tag", "<script>alert(1)</script>", {"<script"}, {}},
      {"img onerror", "<img src=x onerror=alert(1)>", {"<img", "onerror"}, {}},
      {"javascript link", "[x](javascript:alert(1))", {"javascript:"}, {}},
      {"data link", "[x](data:text/html;base64,PHNjcmlwdD4=)", {"data:"}, {}},
      {"entity-hidden javascript", "[x](&#106;avascript:alert(1))", {"avascript:"}, {}},
      {"nested markup", "**<b onmouseover=alert(1)>x</b>**", {"onmouseover", "<b "}, {}},
      {"image", "![alt text](https://example.org/a.png)", {"<img"}, {"alt text"}},
      {"autolink", "see https://example.org/x", {}, {R"(rel="nofollow ugc noopener")"}},
      {"link",
       "[site](https://example.org/)",
       {},
       {R"(<a href="https://example.org/" rel="nofollow ugc noopener">site</a>)"}},
      {"entities stay text", "&lt;script&gt;", {"<script"}, {"&lt;script&gt;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Write(ada_, c.markdown);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string html(r.json.at("data").at("content_html").as_string());
    // The Markdown is returned exactly as sent; cleaning applies to the rendered HTML and not to
    // the stored text.
    EXPECT_EQ(r.json.at("data").at("content").as_string(), c.markdown);
    for (const std::string& bad : c.absent) EXPECT_EQ(html.find(bad), std::string::npos) << html;
    for (const std::string& good : c.present) {
      EXPECT_NE(html.find(good), std::string::npos) << html;
    }
  }
}

TEST_P(CommentsTest, ADeletedAccountsCommentsStayWithoutAnAuthor) {
  Open();
  const std::uint64_t id = WriteID(bob_, "bob was here");
  // What deleting one's account does to the row.
  site_->Sql("UPDATE users SET deleted_at = " + site_->Ago(std::chrono::seconds(0)) +
             " WHERE username = 'bob'");
  Reply r = Thread();
  ASSERT_EQ(r.status, 200);
  const auto& item = r.json.at("data").at("items").at(0).as_object();
  EXPECT_EQ(item.at("id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(item.at("content").as_string(), "bob was here");
  // Unlike a placeholder, the comment keeps its text and is not marked as deleted; only the author
  // is missing.
  EXPECT_TRUE(item.at("author").is_null());
  EXPECT_FALSE(item.at("deleted").as_bool());
}

TEST_P(CommentsTest, PostsAndPagesAnswerTheirVisibleCommentCount) {
  // Moderation is switched on so that one comment can be pending; the admin's own comments are
  // shown at once.
  Open({{"COMMENT_MODERATION", "first"}});
  const std::uint64_t shown = WriteID(admin_, "by the admin");
  WriteID(admin_, "a reply", shown);
  const std::uint64_t gone = WriteID(admin_, "deleted later");
  ASSERT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + std::to_string(gone), "", admin_).status,
            200);
  WriteID(ada_, "pending");  // held: ada has no approved comment yet
  const std::uint64_t page =
      site_->CreatePage(admin_, {{"title", "About"}, {"content", "x"}, {"status", "published"}});
  ASSERT_EQ(Write(admin_, "on the page", 0, page, "page").status, 201);

  Reply post = site_->Send("GET", "/api/v1/post/p/" + std::to_string(post_));
  // Two means the first comment and its reply. The deleted one, ada's pending one and the one on
  // the page are all left out.
  EXPECT_EQ(post.json.at("data").at("comment_count").to_number<std::int64_t>(), 2) << post.body;
  Reply list = site_->Send("GET", "/api/v1/post/list");
  // The list has to give the same number as the single post.
  EXPECT_EQ(list.json.at("data").at("items").at(0).at("comment_count").to_number<std::int64_t>(),
            2);
  Reply about = site_->Send("GET", "/api/v1/page/p/" + std::to_string(page));
  EXPECT_EQ(about.json.at("data").at("comment_count").to_number<std::int64_t>(), 1);
}

// Follows one anonymous thread through a first read, a revalidation and three writes, reading
// again right after each write so that an outdated answer would be noticed.
TEST_P(CommentsTest, AnonymousThreadsRevalidateAndShowWritesAtOnce) {
  Open();
  const std::uint64_t first = WriteID(ada_, "first");
  Reply before = Thread();
  ASSERT_EQ(before.status, 200);
  const std::string etag = before.raw.Header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(before.raw.Header("Cache-Control"), "public, max-age=0, must-revalidate");
  // Built by hand because the Thread helper takes no request headers.
  Reply again =
      site_->Send("GET", "/api/v1/comment/list?target_type=post&target_id=" + std::to_string(post_),
                  "", "", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // Each kind of write shows in the next read.
  const std::uint64_t second = WriteID(bob_, "second");
  // The earlier answer may no longer be used here, although it was confirmed as current just
  // before bob wrote.
  EXPECT_EQ(Shape(Thread()), std::to_string(first) + ":0 " + std::to_string(second) + ":0");
  ASSERT_EQ(site_
                ->Send("PUT", "/api/v1/comment/c/" + std::to_string(first),
                       R"({"content":"edited"})", ada_)
                .status,
            200);
  EXPECT_EQ(Thread().json.at("data").at("items").at(0).at("content").as_string(), "edited");
  ASSERT_EQ(site_->Send("DELETE", "/api/v1/comment/c/" + std::to_string(second), "", bob_).status,
            200);
  EXPECT_EQ(Shape(Thread()), std::to_string(first) + ":0");
  // A signed-in reader's answer is their own.
  EXPECT_EQ(Thread(ada_).raw.Header("Cache-Control"), "private, no-store");
}

// Runs each test once per engine and puts the engine's name into the test's name, so a failure
// shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, CommentsTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& param_info) { return EngineName(param_info.param); });

}  // namespace
}  // namespace folio::content_test
