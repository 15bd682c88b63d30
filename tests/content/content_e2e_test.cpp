// folio-server as a black box on both engines: who may do what with posts, pages and labels,
// hidden items, slugs, labels, versions, search, keyset pages, caching and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "content_test_support.hpp"

namespace folio::content_test {
namespace {

namespace json = boost::json;

// Gives each test its own server on an empty database. Several tests rely on that: they use
// literal ids such as 1 and expect lists to hold only what they created.
class ContentE2E : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto s = ContentServer::Start(GetParam(), dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  // The role is an argument of each request, so one server serves anonymous, user and admin calls
  // side by side, also from several threads at once.
  HttpResponse Send(std::string method, std::string target, std::string body = "",
                    Who who = Who::kAnonymous, testing::HeaderList headers = {}) const {
    return server_->Send(std::move(method), std::move(target), std::move(body), who,
                         std::move(headers));
  }

  // Creates a post (or page) as the admin; the answer's data.
  json::object Create(const json::object& body, const char* kind = "post") const {
    auto r =
        Send("POST", std::string("/api/v1/") + kind + "/p", json::serialize(body), Who::kAdmin);
    EXPECT_EQ(r.status, 201) << r.body;
    auto data = ContentServer::Data(r);
    // Without usable data the result is an empty object, and the first lookup of a field in it
    // throws and ends the test.
    return data.is_object() ? data.as_object() : json::object();
  }

  // The value repeats the key and the colour is fixed, which the test of the answer's shape relies
  // on when it compares a whole label.
  json::object Label(const std::string& key) const {
    auto r = Send("POST", "/api/v1/label/l",
                  json::serialize(json::object{{"key", key}, {"value", key}, {"color", "#123abc"}}),
                  Who::kAdmin);
    EXPECT_EQ(r.status, 201) << r.body;
    auto data = ContentServer::Data(r);
    return data.is_object() ? data.as_object() : json::object();
  }

  // The slugs of a list answer's items, in order.
  static std::vector<std::string> Slugs(const HttpResponse& r) {
    std::vector<std::string> out;
    auto data = ContentServer::Data(r);
    if (!data.is_object()) return out;
    // Titles are turned into slugs, so a list of slugs is a readable way to compare both the
    // content and the order of a list.
    for (const auto& item : data.at("items").as_array()) {
      out.emplace_back(item.at("slug").as_string());
    }
    return out;
  }

  // Declared before the server and therefore destroyed after it, so the directory outlives the
  // process that works in it.
  TempDir dir_;
  std::unique_ptr<ContentServer> server_;
};

// No slug is given, so the server derives one from the title; tests then look the post up by that
// slug.
json::object Published(std::string title, std::string content = "text") {
  return {{"title", std::move(title)}, {"content", std::move(content)}, {"status", "published"}};
}

// Sends each request as all three roles and compares the status. Reads are open to everyone, while
// writes give 401 without a login and 403 to an ordinary user.
TEST_P(ContentE2E, RoleTable) {
  const auto post = Create(Published("Role post"));
  Create(Published("Role page"), "page");
  Label("roles");
  const std::string pid = std::to_string(post.at("id").as_int64());
  // The PUT row needs the current version. Both refused attempts must leave it unchanged, or the
  // admin's request with the same number would end in a conflict.
  const std::string v = std::to_string(post.at("version").as_int64());
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int anonymous, user, admin;
  };
  // Each write by the admin runs last, on the row the earlier ones left alone.
  const Case cases[] = {
      {"GET", "/api/v1/post/p/" + pid, "", 200, 200, 200},
      {"GET", "/api/v1/post/list", "", 200, 200, 200},
      {"GET", "/api/v1/page/p/role-page", "", 200, 200, 200},
      {"GET", "/api/v1/page/list", "", 200, 200, 200},
      {"GET", "/api/v1/label/l/roles", "", 200, 200, 200},
      {"GET", "/api/v1/label/list", "", 200, 200, 200},
      {"POST", "/api/v1/post/p", R"({"title":"By whom"})", 401, 403, 201},
      {"PUT", "/api/v1/post/p", R"({"id":)" + pid + R"(,"version":)" + v + R"(,"title":"T2"})", 401,
       403, 200},
      {"DELETE", "/api/v1/post/p?id=" + pid, "", 401, 403, 200},
      {"POST", "/api/v1/page/p", R"({"title":"A page"})", 401, 403, 201},
      {"PUT", "/api/v1/page/p", R"({"id":1,"version":1,"position":3})", 401, 403, 200},
      {"DELETE", "/api/v1/page/p", R"({"id":1})", 401, 403, 200},
      {"POST", "/api/v1/label/l", R"({"key":"new-one","value":"New"})", 401, 403, 201},
      {"PUT", "/api/v1/label/l/roles", R"({"value":"Roles"})", 401, 403, 200},
      {"DELETE", "/api/v1/label/l/roles", "", 401, 403, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The order matters: the admin comes last because that request really changes or deletes the
    // row.
    const std::pair<Who, int> whos[] = {
        {Who::kAnonymous, c.anonymous}, {Who::kUser, c.user}, {Who::kAdmin, c.admin}};
    for (const auto& [who, want] : whos) {
      auto r = Send(c.method, c.target, c.body, who);
      EXPECT_EQ(r.status, want) << r.body;
      // The refusal has one fixed body for all targets, so it tells an ordinary user nothing about
      // the item.
      if (want == 403) {
        EXPECT_EQ(r.body, R"({"data":null,"message":"access forbidden","status":403})");
      }
    }
  }
}

TEST_P(ContentE2E, HiddenItemsAre404ExceptToAdmins) {
  // Without a status a new post is a draft.
  Create({{"title", "A draft"}, {"content", "secret draft"}});
  Create({{"title", "Later"}, {"status", "published"}, {"published_at", "2199-01-01T00:00:00Z"}});
  const auto gone = Create(Published("Gone"));
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=" + std::to_string(gone.at("id").as_int64()), "",
                 Who::kAdmin)
                .status,
            200);
  Create(Published("Visible"));
  // A draft, a scheduled post and a deleted one must all answer like a post that never existed,
  // with the same body, so a reader cannot tell which of them it is.
  for (const char* slug : {"a-draft", "later", "gone"}) {
    SCOPED_TRACE(slug);
    for (Who who : {Who::kAnonymous, Who::kUser}) {
      auto r = Send("GET", std::string("/api/v1/post/p/") + slug, "", who);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"data":null,"message":"not found","status":404})");
    }
  }
  // The deleted post no longer holds its slug, so the admin reads it by id.
  auto admin_draft = Send("GET", "/api/v1/post/p/a-draft", "", Who::kAdmin);
  EXPECT_EQ(admin_draft.status, 200);
  // A hidden post shown to an admin must not be kept by a cache, where others could receive it, so
  // it has no tag for revalidation either.
  EXPECT_EQ(admin_draft.Header("Cache-Control"), "private, no-store");
  EXPECT_FALSE(admin_draft.Header("ETag"));
  EXPECT_EQ(
      Send("GET", "/api/v1/post/p/" + std::to_string(gone.at("id").as_int64()), "", Who::kAdmin)
          .status,
      200);

  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list")), std::vector<std::string>{"visible"});
  // Only admins choose another status; for everyone else the parameter changes nothing.
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list?status=draft", "", Who::kUser)),
            std::vector<std::string>{"visible"});
  // The order under all is by publication date, or by creation date where there is none, newest
  // first. The post dated 2199 leads, and the draft, created before the others, ends the list.
  const std::pair<const char*, std::vector<std::string>> admin_lists[] = {
      {"draft", {"a-draft"}},
      {"scheduled", {"later"}},
      {"deleted", {"gone"}},
      {"published", {"visible"}},
      {"all", {"later", "visible", "gone", "a-draft"}},
  };
  for (const auto& [status, want] : admin_lists) {
    SCOPED_TRACE(status);
    auto r = Send("GET", std::string("/api/v1/post/list?status=") + status, "", Who::kAdmin);
    EXPECT_EQ(Slugs(r), want);
    // The caching rule depends on the list asked for, not on who asks: even for an admin, the
    // published list is public.
    EXPECT_EQ(r.Header("Cache-Control"), std::string(status) == "published"
                                             ? "public, max-age=0, must-revalidate"
                                             : "private, no-store");
  }
}

TEST_P(ContentE2E, ScheduledPostAppearsWhenItsTimeComes) {
  // Two seconds ahead: no scheduler runs, the read itself compares the time.
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
  // Cutting to whole seconds shortens the lead to between one and two seconds. The first read has
  // to fall inside that time, and the 2.5 seconds of sleep go past its end.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(soon.time_since_epoch());
  const std::time_t t = secs.count();
  char when[32];
  // The Z in the format stands for UTC, which is why gmtime is used and not local time.
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  Create({{"title", "Soon"}, {"status", "published"}, {"published_at", when}});
  EXPECT_EQ(Send("GET", "/api/v1/post/p/soon").status, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Send("GET", "/api/v1/post/p/soon").status, 200);
}

TEST_P(ContentE2E, SlugTable) {
  struct Case {
    const char* name;
    json::object body;
    int status;
    std::string slug;  // expected slug, or the field named by a 400
  };
  // The rows share one server and build on each other: the second and third titles collide with
  // the first and get -2 and -3, and the taken slug is the one given in the row above it.
  const Case cases[] = {
      {"derived", {{"title", "Hello, World!"}}, 201, "hello-world"},
      {"derived again", {{"title", "Hello  World"}}, 201, "hello-world-2"},
      {"and again", {{"title", "hello world?"}}, 201, "hello-world-3"},
      {"chinese", {{"title", "你好，世界"}}, 201, "你好-世界"},
      {"mixed scripts", {{"title", "Ünïcode Straße 2024"}}, 201, "ünïcode-straße-2024"},
      {"emoji only", {{"title", "🎉🎉"}}, 201, "post-"},
      {"digits only", {{"title", "2024"}}, 201, "post-"},
      {"given", {{"title", "x"}, {"slug", "My-Own"}}, 201, "my-own"},
      {"given taken", {{"title", "y"}, {"slug", "my-own"}}, 409, ""},
      {"all digits", {{"title", "z"}, {"slug", "12345"}}, 400, "slug"},
      {"bad characters", {{"title", "z"}, {"slug", "a/b"}}, 400, "slug"},
      {"double dash", {{"title", "z"}, {"slug", "a--b"}}, 400, "slug"},
      {"too long", {{"title", "z"}, {"slug", std::string(81, 'a')}}, 400, "slug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", "/api/v1/post/p", json::serialize(c.body), Who::kAdmin);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto data = ContentServer::Data(r);
    if (c.status == 201) {
      const std::string slug(data.at("slug").as_string());
      // The bare prefix marks titles that yield no usable slug. An emoji leaves nothing, and
      // digits alone would be read as an id, so the post gets post- followed by its own id.
      if (c.slug == "post-") {
        EXPECT_EQ(slug, "post-" + std::to_string(data.at("id").as_int64()));
      } else {
        EXPECT_EQ(slug, c.slug);
      }
    } else if (c.status == 409) {
      EXPECT_EQ(r.body, R"({"data":null,"message":"slug already exists","status":409})");
    } else {
      // For a 400 the same column holds the name of the refused field.
      EXPECT_EQ(data.at("field").as_string(), c.slug);
    }
  }
  // A long title is cut to 80 characters, also when a suffix is needed.
  const std::string long_title(100, 'b');
  EXPECT_EQ(Create({{"title", long_title}}).at("slug").as_string(), std::string(80, 'b'));
  // The suffix counts towards the limit: 78 letters plus the two characters of -2 make 80 again.
  EXPECT_EQ(Create({{"title", long_title}}).at("slug").as_string(), std::string(78, 'b') + "-2");

  // :id is an id when it is all digits, else a slug (escaped or not).
  const auto p = Create(Published("Lookup"));
  const std::string id = std::to_string(p.at("id").as_int64());
  EXPECT_EQ(ContentServer::Data(Send("GET", "/api/v1/post/p/" + id)).at("slug"), "lookup");
  EXPECT_EQ(ContentServer::Data(Send("GET", "/api/v1/post/p/lookup")).at("id"), p.at("id"));
  // Appending a zero gives a number that no post has. It is still taken as an id and answers 404.
  EXPECT_EQ(Send("GET", "/api/v1/post/p/" + id + "0").status, 404);
  Create(Published("中文标题"));
  EXPECT_EQ(Send("GET", "/api/v1/post/p/%E4%B8%AD%E6%96%87%E6%A0%87%E9%A2%98").status, 200);
  // A deleted post frees its slug.
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=" + id, "", Who::kAdmin).status, 200);
  // The result is the plain slug without -2, so the deleted post no longer counts as a collision.
  EXPECT_EQ(Create(Published("Lookup")).at("slug"), "lookup");
}

// Follows labels through their whole life: attached, replaced as a set, detached by deletion and
// brought back under the same key.
TEST_P(ContentE2E, LabelsAttachedReplacedDetachedAndBroughtBack) {
  Label("alpha");
  Label("beta");
  Label("gamma");
  auto post = Create(
      {{"title", "Labelled"}, {"status", "published"}, {"labels", json::array{"beta", "alpha"}}});
  auto keys = [](const json::object& p) {
    std::vector<std::string> out;
    for (const auto& l : p.at("labels").as_array()) out.emplace_back(l.at("key").as_string());
    return out;
  };
  // The labels were sent as beta, alpha but come back with alpha first, so the answer does not
  // keep the order of the request.
  EXPECT_EQ(keys(post), (std::vector<std::string>{"alpha", "beta"}));
  auto unknown =
      Send("POST", "/api/v1/post/p", R"({"title":"x","labels":["alpha","nope"]})", Who::kAdmin);
  EXPECT_EQ(unknown.status, 400);
  // One unknown key refuses the whole post, although alpha exists, and the answer names the key
  // that failed.
  EXPECT_EQ(json::serialize(ContentServer::Data(unknown)), R"({"field":"labels","value":"nope"})");

  auto counts = [&] {
    std::map<std::string, std::int64_t> out;
    auto data = ContentServer::Data(Send("GET", "/api/v1/label/list"));
    for (const auto& l : data.at("items").as_array()) {
      out[std::string(l.at("key").as_string())] = l.at("post_count").as_int64();
    }
    return out;
  };
  EXPECT_EQ(counts(),
            (std::map<std::string, std::int64_t>{{"alpha", 1}, {"beta", 1}, {"gamma", 0}}));

  const std::string id = std::to_string(post.at("id").as_int64());
  // The labels field replaces the full set: sending only gamma also removes alpha and beta.
  auto replaced = Send("PUT", "/api/v1/post/p",
                       R"({"id":)" + id + R"(,"version":1,"labels":["gamma"]})", Who::kAdmin);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(keys(ContentServer::Data(replaced).as_object()), std::vector<std::string>{"gamma"});
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list?label=gamma")),
            std::vector<std::string>{"labelled"});
  EXPECT_TRUE(Slugs(Send("GET", "/api/v1/post/list?label=alpha")).empty());

  // Deleting a label detaches it from every post.
  ASSERT_EQ(Send("DELETE", "/api/v1/label/l/gamma", "", Who::kAdmin).status, 200);
  EXPECT_TRUE(keys(ContentServer::Data(Send("GET", "/api/v1/post/p/" + id)).as_object()).empty());
  // A deleted label is hidden from readers in the same way as a deleted post, while an admin can
  // still open it.
  EXPECT_EQ(Send("GET", "/api/v1/label/l/gamma").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/label/l/gamma", "", Who::kAdmin).status, 200);
  EXPECT_EQ(counts().count("gamma"), 0u);
  // The link rows themselves are counted, since a link left behind could be hidden by the API and
  // come back with the label. Alpha and beta went with the replacement, gamma with its deletion.
  auto rows = server_->Column("SELECT CAST(count(*) AS text) FROM post_labels");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front(), "0");

  // A taken key is 409; the key of a deleted label brings it back with the new values.
  auto taken = Send("POST", "/api/v1/label/l", R"({"key":"alpha","value":"A"})", Who::kAdmin);
  EXPECT_EQ(taken.status, 409);
  auto back =
      Send("POST", "/api/v1/label/l", R"({"key":"gamma","value":"Gamma again"})", Who::kAdmin);
  ASSERT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(ContentServer::Data(back).at("value"), "Gamma again");
  // Bringing the label back clears its deletion time, so anonymous readers can see it again.
  EXPECT_EQ(ContentServer::Data(Send("GET", "/api/v1/label/l/gamma")).at("deleted_at"), nullptr);

  struct Bad {
    const char* body;
    const char* field;
  };
  // Each body breaks one rule and the answer has to name that field. The last colour has the right
  // length but contains a letter that is no hex digit, and a key of digits alone is refused.
  for (const Bad& b :
       {Bad{R"({"key":"a b","value":"x"})", "key"}, Bad{R"({"key":"123","value":"x"})", "key"},
        Bad{R"({"key":"ok","value":""})", "value"},
        Bad{R"({"key":"ok","value":"x","color":"red"})", "color"},
        Bad{R"({"key":"ok","value":"x","color":"#12345g"})", "color"}}) {
    SCOPED_TRACE(b.body);
    auto r = Send("POST", "/api/v1/label/l", b.body, Who::kAdmin);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ContentServer::Data(r).at("field"), b.field);
  }
}

TEST_P(ContentE2E, TwoEditorsWithOneVersion) {
  const auto post = Create(Published("Shared", "first"));
  const std::string id = std::to_string(post.at("id").as_int64());
  // Both requests carry version 1. The first raises it to 2, so the second no longer matches and
  // is refused instead of overwriting the first.
  auto first = Send("PUT", "/api/v1/post/p", R"({"id":)" + id + R"(,"version":1,"content":"mine"})",
                    Who::kAdmin);
  auto second = Send("PUT", "/api/v1/post/p",
                     R"({"id":)" + id + R"(,"version":1,"content":"theirs"})", Who::kAdmin);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(ContentServer::Data(first).at("version"), 2);
  ASSERT_EQ(second.status, 409) << second.body;
  // The conflict answer carries the post as it now stands, so an editor can compare it with their
  // own text without another request.
  auto current = ContentServer::Data(second);
  EXPECT_EQ(current.at("version"), 2);
  EXPECT_EQ(current.at("content"), "mine");
  EXPECT_EQ(current.at("content_html"), "<p>mine</p>\n");
  EXPECT_NE(second.body.find(R"("message":"version conflict","status":409)"), std::string::npos);
  // Absent fields stay as they were.
  EXPECT_EQ(current.at("title"), "Shared");

  // Soft delete and bring back with the current version.
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p", R"({"id":)" + id + "}", Who::kAdmin).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/post/p/" + id).status, 404);
  // The version is 3 because the deletion raised it from 2.
  auto restored = Send("PUT", "/api/v1/post/p",
                       R"({"id":)" + id + R"(,"version":3,"deleted":false})", Who::kAdmin);
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The restored post answers under its old slug again.
  EXPECT_EQ(Send("GET", "/api/v1/post/p/shared").status, 200);
  EXPECT_EQ(Send("DELETE", "/api/v1/post/p?id=999999", "", Who::kAdmin).status, 404);
}

// Editors racing with one version: exactly one write lands, every other one sees it.
TEST_P(ContentE2E, ConcurrentEditorsWithOneVersion) {
  const auto post = Create(Published("Raced", "start"));
  const std::string id = std::to_string(post.at("id").as_int64());
  constexpr int kEditors = 8;
  // Sized in advance so that each thread writes only to its own element and the vector never
  // grows; no lock is needed.
  std::vector<HttpResponse> answers(kEditors);
  {
    std::vector<std::thread> editors;
    for (int i = 0; i < kEditors; ++i) {
      // The number is captured by value, because the loop variable changes while the threads are
      // running.
      editors.emplace_back([&, i] {
        answers[i] = Send(
            "PUT", "/api/v1/post/p",
            R"({"id":)" + id + R"(,"version":1,"content":"editor )" + std::to_string(i) + R"("})",
            Who::kAdmin);
      });
    }
    // The answers may be read only after all threads have finished.
    for (auto& t : editors) t.join();
  }
  int won = -1;
  for (int i = 0; i < kEditors; ++i) {
    if (answers[i].status == 200) {
      // A second 200 would mean that one edit silently replaced another.
      EXPECT_EQ(won, -1) << "two writes landed";
      won = i;
    } else {
      EXPECT_EQ(answers[i].status, 409) << answers[i].body;
    }
  }
  ASSERT_NE(won, -1);
  for (int i = 0; i < kEditors; ++i) {
    if (i == won) continue;
    // Each refused editor must be shown the winner's text at version 2, not the starting text and
    // not their own.
    auto current = ContentServer::Data(answers[i]);
    EXPECT_EQ(current.at("version"), 2);
    EXPECT_EQ(current.at("content").as_string(), "editor " + std::to_string(won));
  }
}

// One post combines headings, tables, strikethrough, task lists and links with markup that could
// run code, so both the supported and the removed parts are checked in a single rendering.
TEST_P(ContentE2E, MarkdownIsRenderedSafely) {
  const auto post =
      Create(Published("Markdown",
                       "# Title\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n\n"
                       "<script>alert(1)</script>\n\n[x](javascript:alert(1)) www.example.org"));
  const std::string html(post.at("content_html").as_string());
  EXPECT_NE(html.find("<h1>Title</h1>"), std::string::npos);
  EXPECT_NE(html.find("<table>"), std::string::npos);
  EXPECT_NE(html.find("<del>2</del>"), std::string::npos);
  EXPECT_NE(html.find("checkbox"), std::string::npos);
  // A bare www address becomes a link with http in front. The tag ends right after the address, so
  // links in posts carry no rel attribute, unlike those in comments.
  EXPECT_NE(html.find("<a href=\"http://www.example.org\">"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  // The Markdown comes back as written.
  EXPECT_NE(std::string(post.at("content").as_string()).find("<script>"), std::string::npos);
}

TEST_P(ContentE2E, SearchInEnglishAndChinese) {
  Create(Published("Rust and C++", "Memory safety without a garbage collector."));
  Create(Published("数据库", "我们讨论中文全文检索的实现，数据库索引。"));
  Create(Published("Garbage day", "Collect the bins."));
  // This post and the draft below contain a word that no visible post has, so a search for it
  // shows whether hidden rows leak into the results.
  const auto gone = Create(Published("Deleted words", "a zebra crossing"));
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=" + std::to_string(gone.at("id").as_int64()), "",
                 Who::kAdmin)
                .status,
            200);
  Create({{"title", "Draft zebra"}, {"content", "zebra"}});
  struct Case {
    const char* q;
    std::vector<std::string> slugs;
  };
  // The percent sign has to find nothing: it is searched as a character and does not act as a
  // wildcard that matches every post.
  const Case cases[] = {
      {"garbage", {"garbage-day", "rust-and-c"}},  // in the title first
      {"GARBAGE collector", {"rust-and-c"}},       // every term, any case
      {"saf", {"rust-and-c"}},                     // a substring of three letters
      {"中文", {"数据库"}},                        // two characters
      {"全文检索", {"数据库"}},
      {"数据 索引", {"数据库"}},
      {"zebra", {}},  // only in a deleted post and a draft
      {"%", {}},
      {"C++", {"rust-and-c"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    std::string q;
    // Each byte is escaped, including spaces, plus signs and the bytes of Chinese characters.
    // Reading them as unsigned keeps bytes above 127 from turning negative and being printed with
    // more than two digits.
    for (unsigned char ch : std::string(c.q)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      q += buf;
    }
    auto r = Send("GET", "/api/v1/post/list?q=" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Slugs(r), c.slugs);
  }
  // Admins find deleted posts when they ask for them.
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list?status=deleted&q=zebra", "", Who::kAdmin)),
            std::vector<std::string>{"deleted-words"});
}

// Every search answer (order, pages, cursors, total) is what a plain read of every row gives:
// the posts whose title or text holds each term, those with more terms in the title first, then
// by the list's order. Checked again after writes through the server and from outside it.
TEST_P(ContentE2E, SearchAnswersAsAReadOfEveryRow) {
  const bool sqlite = GetParam() == Engine::kSqlite;
  Label("pets");
  // The remainders spread the features unevenly over 24 posts, so the lists and queries overlap in
  // many ways. The posts are created in order on an empty database, so note i has id i + 1, which
  // the updates further down rely on.
  for (int i = 0; i < 24; ++i) {
    std::string title = "Note " + std::to_string(i);
    if (i % 7 == 0) title += " about the Cat";
    if (i % 8 == 3) title += " 中文";
    std::string text = "body of note " + std::to_string(i);
    if (i % 3 == 0) text += ", the cat sat";
    if (i % 4 == 1) text += "，我们的中文博客";
    json::object body = Published(title, text);
    if (i % 2 == 0) body["labels"] = json::array{"pets"};
    if (i % 10 == 9) body["status"] = "draft";
    if (i % 11 == 5) body["published_at"] = "2199-01-01T00:00:00Z";
    // The remainder keeps the day to one digit: note 12 gives 12 % 9 + 1 = 4 and so the 4th of
    // January.
    if (i % 5 == 2) body["published_at"] = "2020-01-0" + std::to_string(i % 9 + 1) + "T00:00:00Z";
    const auto post = Create(body);
    if (i % 9 == 4) {
      ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=" + std::to_string(post.at("id").as_int64()), "",
                     Who::kAdmin)
                    .status,
                200);
    }
  }
  // Lists that name a status are read as the admin, because for others that parameter has no
  // effect.
  struct List {
    const char* params;
    bool admin;
  };
  const List lists[] = {
      {"", false},
      {"&order=oldest", false},
      {"&order=updated", false},
      {"&label=pets", false},
      {"&status=all", true},
      {"&status=all&order=oldest", true},
      {"&status=draft", true},
      {"&status=deleted", true},
      {"&status=scheduled", true},
  };
  const char* queries[] = {"cat",      "Cat", "中文", "cat 中文", "the cat",
                           "note cat", "ca",  "文",   "cat ca",   "zebra"};
  // The expected slugs, from the rows themselves.
  auto expected = [&](const std::vector<std::string>& terms, const std::string& params) {
    const bool all = params.find("status=all") != std::string::npos;
    const bool updated = params.find("order=updated") != std::string::npos;
    const char* dir = params.find("order=oldest") != std::string::npos ? " ASC" : " DESC";
    // LIKE ignores the case of ASCII letters in SQLite but not in PostgreSQL, which needs ILIKE
    // for the same result.
    const char* like = sqlite ? " LIKE ?" : " ILIKE ?";
    std::string sql = "SELECT slug FROM posts e WHERE ";
    // The values are bound by position, so they must be added in the order in which the question
    // marks appear: the time first, then two for each term in the filter, then one for each term
    // in the ordering.
    std::vector<persistence::Value> values;
    const auto now = std::chrono::system_clock::now();
    // The public and scheduled lists hold only posts with a publication date. The other lists can
    // contain posts without one and fall back to the creation date.
    std::string key = "e.published_at";
    if (all) {
      sql += "1 = 1";
      key = "COALESCE(e.published_at, e.created_at)";
    } else if (params.find("status=draft") != std::string::npos) {
      sql += "e.deleted_at IS NULL AND e.status = 'draft'";
      key = "COALESCE(e.published_at, e.created_at)";
    } else if (params.find("status=deleted") != std::string::npos) {
      sql += "e.deleted_at IS NOT NULL";
      key = "COALESCE(e.published_at, e.created_at)";
    } else if (params.find("status=scheduled") != std::string::npos) {
      sql += "e.deleted_at IS NULL AND e.status = 'published' AND e.published_at > ?";
      values.emplace_back(now);
    } else {
      sql += "e.deleted_at IS NULL AND e.status = 'published' AND e.published_at <= ?";
      values.emplace_back(now);
    }
    if (updated) key = "e.updated_at";
    // Each term adds its own condition, so a post must contain them all, but one may be in the
    // title and another in the text.
    for (const auto& t : terms) {
      sql += std::string(" AND (e.title") + like + " OR e.content" + like + ")";
      values.emplace_back("%" + t + "%");
      values.emplace_back("%" + t + "%");
    }
    if (params.find("label=pets") != std::string::npos) {
      sql +=
          " AND e.id IN (SELECT pl.post_id FROM post_labels pl JOIN labels l ON l.id = "
          "pl.label_id WHERE l.key = 'pets')";
    }
    // Adds up how many terms the title holds. For "note cat" the title "Note 7 about the Cat"
    // scores 2, while "Note 3 中文", with the cat only in its text, scores 1 and comes later.
    sql += " ORDER BY (0";
    for (const auto& t : terms) {
      sql += std::string(" + CASE WHEN e.title") + like + " THEN 1 ELSE 0 END";
      values.emplace_back("%" + t + "%");
    }
    // The id settles equal dates and runs in the same direction as the date, so the order is
    // complete and pages cannot overlap.
    sql += ") DESC, " + key + dir + ", e.id" + dir;
    auto slugs = server_->Column(sql, values);
    EXPECT_TRUE(slugs.ok()) << slugs.error().Text();
    return slugs.ok() ? *slugs : std::vector<std::string>{};
  };
  auto encode = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
    return out;
  };
  // Compares every list and query; false at the first difference, which `report` makes a
  // failure.
  auto check_all = [&](bool report) {
    bool same = true;
    for (const char* q : queries) {
      std::vector<std::string> terms;
      std::string term;
      // The loop has no condition of its own: it has to reach the closing zero byte, because only
      // there is the last term stored.
      for (const char* c = q;; ++c) {
        if (*c == ' ' || *c == '\0') {
          if (!term.empty()) terms.push_back(term);
          term.clear();
          if (*c == '\0') break;
        } else {
          term += *c;
        }
      }
      for (const List& l : lists) {
        SCOPED_TRACE(std::string(q) + l.params);
        const Who who = l.admin ? Who::kAdmin : Who::kAnonymous;
        const std::string base = "/api/v1/post/list?q=" + encode(q) + l.params;
        const auto want = expected(terms, l.params);
        // One page holding all, with its total.
        auto whole = Send("GET", base + "&limit=100", "", who);
        const auto whole_data = ContentServer::Data(whole);
        // The order of the conditions matters: the total is looked up only after the answer is
        // known to hold an object.
        same = same && whole_data.is_object() && Slugs(whole) == want &&
               whole_data.at("pagination").at("total") ==
                   json::value(static_cast<std::int64_t>(want.size()));
        // The second page of three.
        const std::vector<std::string> second(want.begin() + std::min<std::size_t>(3, want.size()),
                                              want.begin() + std::min<std::size_t>(6, want.size()));
        // Page two holds items 4 to 6. The bounds above are clamped, so with four results one is
        // expected, and with three or fewer an empty page.
        same = same && Slugs(Send("GET", base + "&limit=3&page=2", "", who)) == second;
        // Pages of three through their cursors, without the total.
        std::vector<std::string> walked;
        std::string cursor;
        // Twenty rounds of three cover 60 posts, more than exist here. The bound is for a cursor
        // that never reaches an end, which then fails the comparison instead of hanging the test.
        for (int round = 0; round < 20; ++round) {
          auto r = Send("GET",
                        base + "&limit=3&count=false" + (cursor.empty() ? "" : "&cursor=" + cursor),
                        "", who);
          if (r.status != 200) {
            same = false;
            break;
          }
          for (const auto& s : Slugs(r)) walked.push_back(s);
          const auto data = ContentServer::Data(r);
          const json::value next = data.at("pagination").at("next_cursor");
          if (next.is_null()) break;
          cursor = std::string(next.as_string());
        }
        // Walking the cursors must give the same list as the single large page, without gaps or
        // repeats.
        same = same && walked == want;
        if (!same) {
          if (report) ADD_FAILURE() << "answer differs from the rows: " << whole.body;
          return false;
        }
      }
    }
    return true;
  };
  // The answers have to be right before the writes too; otherwise a later difference could not be
  // put down to a missed change.
  ASSERT_TRUE(check_all(true));

  // Writes through the server: a title that gains the term, a draft published, a deletion.
  ASSERT_EQ(
      Send("PUT", "/api/v1/post/p", R"({"id":2,"version":1,"title":"Cat on top"})", Who::kAdmin)
          .status,
      200);
  // Id 10 is note 9, a draft with the cat and the Chinese words in its text, so publishing it
  // brings it into the public results for both.
  ASSERT_EQ(
      Send("PUT", "/api/v1/post/p", R"({"id":10,"version":1,"status":"published"})", Who::kAdmin)
          .status,
      200);
  // Id 1 is note 0, which has the cat in its title and so ranked high. It must drop out of the
  // public lists and turn up among the deleted ones.
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=1", "", Who::kAdmin).status, 200);
  ASSERT_TRUE(check_all(true));

  // Writes from outside the server's process, as another instance or folio-admin makes: SQLite
  // answers them at once, PostgreSQL within its check interval (1 s by default).
  ASSERT_TRUE(
      server_->Exec("UPDATE posts SET title = 'The cat came back', updated_at = ? WHERE id = 5",
                    {persistence::Value(std::chrono::system_clock::now())}));
  // Id 4 is note 3, with Chinese words in its title; as a draft it has to leave the public
  // results.
  ASSERT_TRUE(server_->Exec("UPDATE posts SET status = 'draft' WHERE id = 4"));
  // Chinese text gained and lost, which SQLite's pair index cannot split from outside.
  ASSERT_TRUE(server_->Exec("UPDATE posts SET content = 'now 中文 too' WHERE id = 3"));
  // Id 6 is note 5, whose text contained the Chinese words until now, so a search must not find it
  // by its old text.
  ASSERT_TRUE(server_->Exec("UPDATE posts SET content = 'no longer' WHERE id = 6"));
  const persistence::Value now(std::chrono::system_clock::now());
  // The row is written without the server, so the statement itself supplies the fields the server
  // normally derives, such as the slug, the HTML and the reading time.
  ASSERT_TRUE(server_->Exec(
      "INSERT INTO posts (created_at, updated_at, user_id, title, content, slug, status, "
      "published_at, version, content_html, reading_minutes) VALUES (?, ?, ?, 'Outside', "
      "'a cat from elsewhere, 中文', 'outside', 'published', ?, 1, '', 1)",
      {now, now, persistence::Value(server_->admin_id()), now}));
  // Undoes the deletion made through the server earlier, this time from outside, so the post has
  // to return to the results.
  ASSERT_TRUE(server_->Exec("UPDATE posts SET deleted_at = NULL WHERE id = 1"));
  // Changes only the date of note 6. It stays in the same results but moves to another place,
  // which checks that the order is refreshed and not just the set of matches.
  ASSERT_TRUE(server_->Exec(
      "UPDATE posts SET published_at = ? WHERE id = 7",
      {persistence::Value(std::chrono::system_clock::now() - std::chrono::hours(24 * 400))}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // PostgreSQL may need a moment, so differences are tolerated until the deadline and not
  // reported. SQLite skips the loop and must be right at the first try.
  while (!sqlite && std::chrono::steady_clock::now() < deadline && !check_all(false)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The final check reports its differences and applies to both engines.
  EXPECT_TRUE(check_all(true));
}

TEST_P(ContentE2E, KeysetPagesStayStableWhilePostsAreAdded) {
  for (int i = 0; i < 7; ++i) Create(Published("Post " + std::to_string(i)));
  std::vector<std::string> seen;
  std::string cursor;
  for (int round = 0; round < 10; ++round) {
    auto r = Send("GET", "/api/v1/post/list?limit=3&count=false" +
                             (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = ContentServer::Data(r);
    // Leaving out the count gives null and not 0, so a client can tell an uncounted list from an
    // empty one.
    EXPECT_EQ(data.at("pagination").at("total"), nullptr);
    for (const auto& s : Slugs(r)) seen.push_back(s);
    // New posts arrive between requests; they sort before the cursor and never show up.
    Create(Published("Inserted " + std::to_string(round)));
    const auto& next = data.at("pagination").at("next_cursor");
    // The new post is created before this exit, so the last round adds one too. Seven posts in
    // pages of three take three rounds and leave three inserted posts.
    if (next.is_null()) break;
    cursor = std::string(next.as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"post-6", "post-5", "post-4", "post-3", "post-2",
                                            "post-1", "post-0"}));
  auto oldest = Send("GET", "/api/v1/post/list?order=oldest&limit=2");
  EXPECT_EQ(Slugs(oldest), (std::vector<std::string>{"post-0", "post-1"}));
  auto page2 = Send("GET", "/api/v1/post/list?order=oldest&limit=2&page=2");
  EXPECT_EQ(Slugs(page2), (std::vector<std::string>{"post-2", "post-3"}));
  auto pagination = ContentServer::Data(page2).at("pagination");
  // Seven original posts and three inserted ones make 10, which at two per page gives 5 pages.
  EXPECT_EQ(pagination.at("total"), 10);
  EXPECT_EQ(pagination.at("pages"), 5);
  // A cursor of one order is no cursor of another.
  const std::string c(ContentServer::Data(oldest).at("pagination").at("next_cursor").as_string());
  // The cursor came from the oldest-first list. The default order refuses it with 400 instead of
  // continuing from a wrong place.
  EXPECT_EQ(Send("GET", "/api/v1/post/list?cursor=" + c).status, 400);
}

TEST_P(ContentE2E, EtagRevalidation) {
  Create(Published("Cached"));
  for (const char* target :
       {"/api/v1/post/p/cached", "/api/v1/post/list?limit=5", "/api/v1/label/list"}) {
    SCOPED_TRACE(target);
    auto first = Send("GET", target);
    ASSERT_EQ(first.status, 200);
    auto etag = first.Header("ETag");
    ASSERT_TRUE(etag);
    EXPECT_EQ(first.Header("Cache-Control"), "public, max-age=0, must-revalidate");
    // Sending the tag back asks whether the content has changed. The answer is then a 304 without
    // a body that repeats the same tag.
    auto again = Send("GET", target, "", Who::kAnonymous, {{"If-None-Match", *etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), etag);
    // The header may list several tags and mark them as weak; one match among them is enough.
    auto weak = Send("GET", target, "", Who::kAnonymous, {{"If-None-Match", "\"x\", W/" + *etag}});
    EXPECT_EQ(weak.status, 304);
    auto other = Send("GET", target, "", Who::kAnonymous, {{"If-None-Match", "\"other\""}});
    EXPECT_EQ(other.status, 200);
  }
  // A change gives a new tag.
  auto before = Send("GET", "/api/v1/post/p/cached").Header("ETag");
  ASSERT_EQ(
      Send("PUT", "/api/v1/post/p", R"({"id":1,"version":1,"summary":"new"})", Who::kAdmin).status,
      200);
  // The old tag no longer matches after the edit, so the full answer is sent again under a new
  // one.
  auto after = Send("GET", "/api/v1/post/p/cached", "", Who::kAnonymous,
                    {{"If-None-Match", before.value_or("")}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), before);
}

// Public reads are answered from memory; every kind of change must still show at once (or, for
// a write from another process on PostgreSQL, within CONTENT_CACHE_CHECK_MS, 1 s by default).
TEST_P(ContentE2E, KeptAnswersFollowEveryChange) {
  // The post is read before each change below, so there is an older answer that could wrongly be
  // repeated.
  const auto post = Create(Published("Fresh"));
  const std::string id = std::to_string(post.at("id").as_int64());
  // Returns null when the answer has no data object, so a failed request shows up as a wrong value
  // in the comparison.
  auto field = [&](const std::string& target, const char* name) {
    auto data = ContentServer::Data(Send("GET", target));
    return data.is_object() ? data.as_object().at(name) : json::value();
  };
  auto first = Send("GET", "/api/v1/post/p/fresh");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/post/p/fresh").body, first.body);
  EXPECT_EQ(field("/api/v1/post/p/fresh", "comment_count"), json::value(0));
  // The label list is read while it is still empty, so that an empty answer exists before the
  // first label is made.
  EXPECT_EQ(Send("GET", "/api/v1/label/list").status, 200);

  // A comment through this process.
  auto commented =
      Send("POST", "/api/v1/comment/c",
           R"({"target_type":"post","target_id":)" + id + R"(,"content":"first"})", Who::kUser);
  ASSERT_EQ(commented.status, 201) << commented.body;
  EXPECT_EQ(field("/api/v1/post/p/fresh", "comment_count"), json::value(1));
  // The post can be reached by slug and by id, and the new count has to show under both addresses.
  EXPECT_EQ(field("/api/v1/post/p/" + id, "comment_count"), json::value(1));

  // A label made through this process shows in the kept label list.
  Label("fresh-label");
  auto labels = field("/api/v1/label/list", "items");
  ASSERT_TRUE(labels.is_array());
  EXPECT_EQ(labels.as_array().size(), 1u);

  // A write from outside the server's process, as another instance or folio-admin makes.
  ASSERT_TRUE(server_->Exec("UPDATE posts SET title = 'Outside' WHERE id = " + id));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  json::value title;
  // Eighty waits of 50 ms add up to the same 4 seconds as the deadline.
  for (int i = 0; i < 80 && std::chrono::steady_clock::now() < deadline; ++i) {
    title = field("/api/v1/post/p/fresh", "title");
    // SQLite leaves after its first read whatever the result, so a late update fails the
    // comparison below instead of being waited for.
    if (title == json::value("Outside") || GetParam() == Engine::kSqlite) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(title, json::value("Outside"));  // SQLite: at once, from the file's change counter

  // A scheduled post enters a kept list when its time comes.
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
  const std::time_t t =
      std::chrono::duration_cast<std::chrono::seconds>(soon.time_since_epoch()).count();
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  Create({{"title", "Later"}, {"status", "published"}, {"published_at", when}});
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list")), std::vector<std::string>{"fresh"});
  // The repeated read makes sure that the list without the scheduled post has been answered more
  // than once. No write follows, so only the passing of time can make that answer outdated.
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list")), std::vector<std::string>{"fresh"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/post/list")), (std::vector<std::string>{"later", "fresh"}));

  // Deleting through this process hides the kept post.
  ASSERT_EQ(Send("DELETE", "/api/v1/post/p?id=" + id, "", Who::kAdmin).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/post/p/fresh").status, 404);
}

TEST_P(ContentE2E, BadInputNamesTheField) {
  // Post 1 has to exist, so that the PUT without a version is refused for the missing version and
  // not for a missing post.
  Create(Published("Valid"));
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* field;
  };
  // One byte more than 1 MiB.
  const std::string big(1024 * 1024 + 1, 'x');
  // The row with the script address uses a raw string with its own delimiter, because its text
  // contains a closing bracket followed by a quote, which would end a plain one.
  const Case cases[] = {
      {"POST", "/api/v1/post/p", R"({"content":"no title"})", "title"},
      {"POST", "/api/v1/post/p", R"({"title":"   "})", "title"},
      {"POST", "/api/v1/post/p", R"({"title":")" + std::string(301, 'a') + R"("})", "title"},
      {"POST", "/api/v1/post/p", R"({"title":7})", "title"},
      {"POST", "/api/v1/post/p", R"({"title":"t","content":")" + big + R"("})", "content"},
      {"POST", "/api/v1/post/p", R"j({"title":"t","cover_url":"javascript:alert(1)"})j",
       "cover_url"},
      {"POST", "/api/v1/post/p", R"({"title":"t","cover_url":"ftp://x.org/a.png"})", "cover_url"},
      {"POST", "/api/v1/post/p", R"({"title":"t","status":"secret"})", "status"},
      {"POST", "/api/v1/post/p", R"({"title":"t","published_at":"yesterday"})", "published_at"},
      {"POST", "/api/v1/post/p", R"({"title":"t","labels":"a"})", "labels"},
      {"POST", "/api/v1/post/p", R"([1,2])", "body"},
      {"PUT", "/api/v1/post/p", R"({"id":1,"title":"no version"})", "version"},
      {"PUT", "/api/v1/post/p", R"({"version":1})", "id"},
      {"DELETE", "/api/v1/post/p?id=abc", "", "id"},
      {"GET", "/api/v1/post/list?order=random", "", "order"},
      {"GET", "/api/v1/post/list?status=secret", "", "status"},
      {"GET", "/api/v1/post/list?limit=0", "", "limit"},
      {"GET", "/api/v1/post/list?limit=101", "", "limit"},
      {"GET", "/api/v1/post/list?page=0", "", "page"},
      {"GET", "/api/v1/post/list?cursor=***", "", "cursor"},
      {"GET", "/api/v1/post/list?cursor=bm90LWEtY3Vyc29y", "", "cursor"},
      {"GET", "/api/v1/post/list?author=x", "", "author"},
  };
  for (const Case& c : cases) {
    // Both parts are cut to 60 characters, so the oversized body does not flood the output of a
    // failing case.
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 60));
    // All requests are sent as the admin; otherwise the role check would answer the writes with
    // 401 or 403 before the input is looked at.
    auto r = Send(c.method, c.target, c.body, Who::kAdmin);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    auto data = ContentServer::Data(r);
    ASSERT_TRUE(data.is_object()) << r.body.substr(0, 200);
    EXPECT_EQ(data.at("field"), c.field);
    EXPECT_NE(r.body.find(R"("message":"invalid request parameters","status":400)"),
              std::string::npos);
  }
}

TEST_P(ContentE2E, PostAnswerShape) {
  Label("shape");
  std::string words;
  for (int i = 0; i < 478; ++i) words += "word ";
  auto post = Create({{"title", "Shape"},
                      {"content", words},
                      {"summary", "S"},
                      {"cover_url", "https://img.example.org/c.png"},
                      {"status", "published"},
                      {"published_at", "2020-01-02T03:04:05+01:00"},
                      {"labels", json::array{"shape"}}});
  // The time was given with an offset of one hour, so 03:04:05 comes back as 02:04:05 in UTC.
  EXPECT_EQ(post.at("published_at"), "2020-01-02T02:04:05Z");
  EXPECT_EQ(post.at("reading_minutes"), 2);  // 479 words with the title
  const auto& author = post.at("author").as_object();
  EXPECT_EQ(author.at("id"), static_cast<std::int64_t>(server_->admin_id()));
  EXPECT_EQ(author.at("username"), "ada");
  EXPECT_FALSE(author.contains("email"));
  // Compares the label as a whole object, so an additional field such as an id would fail here.
  EXPECT_EQ(post.at("labels").as_array().at(0).as_object(),
            (json::object{{"key", "shape"}, {"value", "shape"}, {"color", "#123abc"}}));
  auto list = ContentServer::Data(Send("GET", "/api/v1/post/list"));
  const auto& item = list.at("items").as_array().at(0).as_object();
  // List items leave out the text and its HTML, while the reading time is still given.
  EXPECT_FALSE(item.contains("content"));
  EXPECT_FALSE(item.contains("content_html"));
  EXPECT_EQ(item.at("reading_minutes"), 2);
  // There is one post and it is the admin's, so filtering by that author must place the label at
  // the same position in the body as the unfiltered list does.
  EXPECT_EQ(Send("GET", "/api/v1/post/list?author=" + std::to_string(server_->admin_id()))
                .body.find("\"shape\""),
            Send("GET", "/api/v1/post/list").body.find("\"shape\""));
  EXPECT_TRUE(Slugs(Send("GET", "/api/v1/post/list?author=999")).empty());
  std::string cjk;
  for (int i = 0; i < 900; ++i) cjk += "字";
  // The text has no spaces, yet its 900 characters take two minutes, so Chinese text is not
  // counted as one long word.
  EXPECT_EQ(Create(Published("汉字", cjk)).at("reading_minutes"), 2);
}

TEST_P(ContentE2E, PagesInNavigationOrder) {
  Create({{"title", "About"}, {"status", "published"}, {"position", 2}}, "page");
  Create({{"title", "Contact"}, {"status", "published"}, {"position", 1}}, "page");
  Create({{"title", "Archive"}, {"status", "published"}, {"position", 2}}, "page");
  Create({{"title", "Hidden draft"}, {"position", 0}}, "page");
  auto list = Send("GET", "/api/v1/page/list");
  // Position decides first, so contact with 1 leads. About and archive share position 2 and come
  // back in the order in which they were created.
  EXPECT_EQ(Slugs(list), (std::vector<std::string>{"contact", "about", "archive"}));
  // The admin's full list includes the draft, and its position 0 puts it ahead of the published
  // pages.
  EXPECT_EQ(Slugs(Send("GET", "/api/v1/page/list?status=all", "", Who::kAdmin)),
            (std::vector<std::string>{"hidden-draft", "contact", "about", "archive"}));
  auto page = ContentServer::Data(Send("GET", "/api/v1/page/p/about"));
  EXPECT_EQ(page.at("position"), 2);
  EXPECT_FALSE(page.as_object().contains("labels"));
  EXPECT_EQ(Send("GET", "/api/v1/page/p/hidden-draft").status, 404);
  // Pages and posts have slugs of their own.
  EXPECT_EQ(Create(Published("About")).at("slug"), "about");
}

// Runs every test on both databases, with the engine's name as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ContentE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         EngineName);

}  // namespace
}  // namespace folio::content_test
