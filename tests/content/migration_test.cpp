// A database of the schema before the blog's content existed, with rows in every table the
// content touches, opened by folio-server: every row and column stays as it was, and the old
// posts become readable (as drafts, to admins) with their HTML and search index.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "content_test_support.hpp"
#include "persistence/database.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::content_test {
namespace {

using persistence::Value;

// Every row of every table of the account schema, each column as text, table by table.
Result<std::set<std::string>> Snapshot() {
  auto db = persistence::RequireDB();
  if (!db) return db.error();
  std::set<std::string> rows;
  // Columns are named one by one from the table definitions, not with SELECT *, so a column the
  // definitions do not list leaves the row's text unchanged.
  for (const persistence::TableDef* t : persistence::SchemaTables()) {
    std::string cols;
    for (const auto& c : t->columns) {
      if (!cols.empty()) cols += ", ";
      // The cast lets numbers, times and strings all be read through Text() and joined into one
      // comparable line.
      cols += "CAST(" + persistence::QuoteIdent(c.name) + " AS text)";
    }
    auto run = (*db)->Run("SELECT " + cols + " FROM " + persistence::QuoteIdent(t->name), {},
                          [&](const persistence::RowReader& row) -> Result<void> {
                            // A line is the table's name and then each value after a bar, as in
                            // "post_labels|1|1". The name keeps equal rows of different tables
                            // apart.
                            std::string line = t->name;
                            for (int i = 0; i < row.ColumnCount(); ++i) {
                              auto v = row.Text(i);
                              if (!v) return v.error();
                              line += '|';
                              // NULL is spelled out, so a column that turns from NULL into an
                              // empty string changes the line.
                              line += row.IsNull(i) ? std::string_view("NULL") : *v;
                            }
                            // A set ignores the order in which the engine returns rows, but it
                            // also merges equal lines; the row count checked in the test relies on
                            // the seeded rows being distinct.
                            rows.insert(line);
                            return Ok();
                          },
                          std::source_location::current(), {.reuse = false});
    if (!run) return run.error();
  }
  return rows;
}

class MigrationTest : public ::testing::TestWithParam<Engine> {};

TEST_P(MigrationTest, RowsOfThePreviousSchemaStayIntact) {
  TempDir dir;
  std::set<std::string> before;
  // Cut to whole seconds, so that fractions of a second play no part in the compared text.
  const persistence::TimePoint t0 =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Passed to Start to fill the tables while they still have the old columns. It stores the
  // reference snapshot in `before`, which is captured by reference and read after the start.
  auto seed = [&]() -> Result<void> {
    auto db = persistence::RequireDB();
    if (!db) return db.error();
    // Order matters: the posts and the comment refer to user 1 and post 1 by literal id, which
    // counts on fresh tables numbering their rows from 1.
    const char* statements[] = {
        "INSERT INTO users (created_at, updated_at, username, nickname, avatar_url, email, "
        "gender, role, password) VALUES (?, ?, 'old', 'Old Author', '', 'old@example.org', '', "
        "'user', '')",
        "INSERT INTO posts (created_at, updated_at, user_id, title, content) VALUES (?, ?, 1, "
        "'Old post', '# Old\n\n<script>x</script> body with oldterm 旧文')",
        "INSERT INTO posts (created_at, updated_at, deleted_at, user_id, title, content) VALUES "
        "(?, ?, ?, 1, 'Old deleted', 'gone')",
        "INSERT INTO labels (created_at, updated_at, key, value, color) VALUES (?, ?, 'old', "
        "'Old', '#000000')",
        "INSERT INTO comments (created_at, updated_at, user_id, target_id, target_type, "
        "reply_id, content, depth) VALUES (?, ?, 1, 1, 'post', 0, 'first!', 0)",
    };
    for (const char* sql : statements) {
      std::vector<Value> params = {Value(t0), Value(t0)};
      // The number of parameters must match the placeholders: the deleted post has three, the
      // other statements two.
      if (std::string_view(sql).find("deleted_at") != std::string_view::npos) {
        params.emplace_back(t0);
      }
      auto r = (*db)->Run(sql, params, [](const persistence::RowReader&) { return Ok(); },
                          std::source_location::current(), {.reuse = false});
      if (!r) return r.error();
    }
    // Run apart from the loop because it takes no times. Post 1 and label 1 have to exist by now.
    auto link = (*db)->Run("INSERT INTO post_labels (post_id, label_id) VALUES (1, 1)", {},
                           [](const persistence::RowReader&) { return Ok(); },
                           std::source_location::current(), {.reuse = false});
    if (!link) return link.error();
    auto snap = Snapshot();
    if (!snap) return snap.error();
    before = std::move(*snap);
    return Ok();
  };
  auto server = ContentServer::Start(GetParam(), dir.path(), seed);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // One user, two posts, one label, one comment and one post-label link make six. Without this
  // check an empty snapshot would let the comparison below pass without comparing anything.
  ASSERT_EQ(before.size(), 6u);

  auto after = Snapshot();
  ASSERT_TRUE(after.ok()) << after.error().Text();
  // The check goes one way: each old line must still be there, while rows added since are allowed.
  // A single altered value changes the line, so the old one is no longer found.
  for (const std::string& row : before) EXPECT_EQ(after->count(row), 1u) << row;

  // The old post is a draft: hidden from readers, whole to the admin, rendered and indexed.
  auto& s = **server;
  EXPECT_EQ(s.Send("GET", "/api/v1/post/p/1").status, 404);
  auto r = s.Send("GET", "/api/v1/post/p/1", "", Who::kAdmin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto post = ContentServer::Data(r);
  EXPECT_EQ(post.at("status"), "draft");
  EXPECT_EQ(post.at("version"), 1);
  EXPECT_EQ(post.at("slug"), "");
  // A Markdown line that opens with <script> is an HTML block to its end, so "body with oldterm
  // 旧文" is left out along with the tag. The searches below still find those words, so the index
  // cannot have been built from this HTML.
  EXPECT_EQ(post.at("content_html"), "<h1>Old</h1>\n<!-- raw HTML omitted -->\n");
  EXPECT_EQ(post.at("labels").as_array().size(), 1u);
  EXPECT_EQ(post.at("author").at("username"), "old");
  for (const char* q : {"oldterm", "%E6%97%A7%E6%96%87"}) {  // and 旧文: two characters
    SCOPED_TRACE(q);
    // All statuses are asked for, since the post is still a draft.
    auto found = s.Send("GET", std::string("/api/v1/post/list?status=all&q=") + q, "", Who::kAdmin);
    EXPECT_NE(found.body.find("\"Old post\""), std::string::npos) << found.body;
  }
  auto label = ContentServer::Data(s.Send("GET", "/api/v1/label/l/old"));
  EXPECT_EQ(label.at("description"), "");
  // The label is linked to the post, yet a draft does not count; the same label shows 1 once the
  // post is published below.
  EXPECT_EQ(label.at("post_count"), 0);

  // Publishing it through the API is an ordinary update of version 1.
  auto published =
      s.Send("PUT", "/api/v1/post/p", R"({"id":1,"version":1,"status":"published"})", Who::kAdmin);
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(s.Send("GET", "/api/v1/post/p/1").status, 200);
  EXPECT_EQ(ContentServer::Data(s.Send("GET", "/api/v1/label/l/old")).at("post_count"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace folio::content_test
