/*
 * Runs migrate() on SQLite and PostgreSQL and checks the result in two ways: the schema read back
 * from the engine's catalog as text, and the captured log of the statements that were sent. The
 * parameterized tests start from an empty, a current, a differing or a blocked database. The two
 * legacy tests build their tables with other DDL first and install the handle with SetDB, because
 * migrate() takes no handle and the repositories work on the installed one. They clear the log
 * between runs, so that a check sees the statements of one run alone, and reset the handle at the
 * end.
 */
#include "persistence/migrate.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "engine_fixture.hpp"
#include "persistence/mapper.hpp"
#include "persistence/record_mappings.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {
namespace {

using testing::Engine;
using testing::EngineFixture;

// The table name is bound as the single parameter of the query. A failed query marks the test as
// failed and yields no lines, so the caller can still finish its snapshot.
std::vector<std::string> Lines(Database& db, std::string_view sql, const std::string& table) {
  const Value p[] = {Value(table)};
  auto r = testing::Column(db, sql, p);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : std::vector<std::string>{};
}

// The schema as the engine's own catalog describes it, one line per table, column, key and index.
std::string Snapshot(Database& db) {
  const bool sqlite = db.dialect() == Dialect::kSqlite;
  // The SQLite filter leaves out internal tables such as sqlite_sequence, which AUTOINCREMENT
  // brings into being. Neither query returns views, which FirstFailureStopsTheRun depends on.
  auto tables = testing::Column(
      db, sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite_%' ORDER BY name"
                 : "SELECT tablename::text FROM pg_tables WHERE schemaname = current_schema() "
                   "ORDER BY tablename");
  EXPECT_TRUE(tables);
  std::string out;
  // The two-space indent tells detail lines from "table " headings. ColumnOrder cuts it off by
  // position, and the tests search for it as the start of a line.
  auto add = [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) out += "  " + l + "\n";
  };
  for (const auto& t : *tables) {
    out += "table " + t + "\n";
    if (sqlite) {
      add(Lines(db,
                "SELECT name || ' ' || lower(type) || CASE WHEN \"notnull\" THEN ' not null' ELSE "
                "'' END || coalesce(' default ' || dflt_value, '') || CASE WHEN pk THEN ' pk' "
                "ELSE '' END FROM pragma_table_info(?) ORDER BY cid",
                t));
      add(Lines(db,
                "SELECT 'fk ' || \"from\" || ' -> ' || \"table\" || '.' || \"to\" || ' on delete ' "
                "|| on_delete || ' on update ' || on_update FROM pragma_foreign_key_list(?) ORDER "
                "BY \"from\"",
                t));
      // Origin 'c' keeps the indexes made by CREATE INDEX and drops those that SQLite builds by
      // itself for primary keys and unique constraints.
      add(Lines(db,
                "SELECT 'index ' || l.name || CASE WHEN l.\"unique\" THEN ' unique' ELSE '' END || "
                "' (' || (SELECT group_concat(name) FROM pragma_index_info(l.name)) || ')' FROM "
                "pragma_index_list(?) AS l WHERE l.origin = 'c' ORDER BY l.name",
                t));
    } else {
      // System columns have numbers below 1, and a dropped column leaves its row in pg_attribute,
      // so both are filtered out. The type modifier makes a length visible: varchar(20) reads as
      // "character varying(20)", not as a bare type.
      add(Lines(db,
                "SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || CASE WHEN "
                "a.attnotnull THEN ' not null' ELSE '' END || coalesce(' default ' || "
                "pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a LEFT JOIN pg_attrdef d "
                "ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = ?::regclass "
                "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                t));
      add(Lines(db,
                "SELECT conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint WHERE "
                "conrelid = ?::regclass ORDER BY conname",
                t));
      // This also lists the index behind each primary key, since PostgreSQL keeps it as an
      // ordinary unique index.
      add(Lines(db,
                "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND "
                "tablename = ? ORDER BY indexname",
                t));
    }
  }
  return out;
}

// The column names of one table in the snapshot, in order.
std::vector<std::string> ColumnOrder(const std::string& snapshot, const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(snapshot);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("table ", 0) == 0) {
      // The whole heading is compared, so "users" does not match a longer table name, and the next
      // heading ends the section.
      inside = line == "table " + table;
      continue;
    }
    if (!inside) continue;
    // Takes the first word after the indent. For "  id integer pk" the next blank is at 4, so two
    // characters from position 2 give "id".
    const std::string word = line.substr(2, line.find(' ', 2) - 2);
    // Drops the lines that are not columns. "fk" and "index" start the SQLite lines, while "fk_",
    // "CREATE" and "_pkey" mark PostgreSQL constraints and indexes. A column whose name fits one
    // of these patterns would vanish from the result, so a new column or constraint name may need
    // a change here.
    if (word == "fk" || word == "index" || word.rfind("fk_", 0) == 0 || word == "CREATE" ||
        word.find("_pkey") != std::string::npos) {
      continue;
    }
    out.push_back(word);
  }
  return out;
}

// Looks for upper-case keywords with a blank after them, so a column such as created_at does not
// count. INSERT and UPDATE are included: a run that changes nothing may not write rows either.
bool NoDdl(const std::string& log) {
  for (const char* word : {"CREATE ", "ALTER ", "DROP ", "INSERT ", "UPDATE "}) {
    if (log.find(word) != std::string::npos) return false;
  }
  return true;
}

class MigrateTest : public EngineFixture {
 protected:
  // The tests call migrate() themselves, after creating the tables they want it to meet, so the
  // fixture is told not to do it.
  bool Migrate() const override { return false; }

  // ASSERT_TRUE leaves just this helper. After a failed statement the calling test goes on,
  // already marked as failed, and the message shows the SQL.
  void Exec(const std::string& sql) {
    auto r = db().Run(
        sql, {}, [](const RowReader&) { return Ok(); }, std::source_location::current());
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
};

TEST_P(MigrateTest, CreatesTheDeclaredSchema) {
  ASSERT_TRUE(migrate());
  const std::string s = Snapshot(db());
  EXPECT_EQ(
      ColumnOrder(s, "users"),
      (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "username",
                                "nickname", "avatar_url", "email", "gender", "role", "password"}));
  EXPECT_EQ(ColumnOrder(s, "post_labels"), (std::vector<std::string>{"post_id", "label_id"}));
  // Each entry is searched for anywhere in the snapshot. The indent and the line end make it match
  // a full line: "  id integer pk" cannot be found inside "  post_id integer pk". The engines
  // differ in form: PostgreSQL shows the composite key as one constraint and leaves out NO ACTION
  // because it is the default, while SQLite marks each key column and spells the action out. The
  // PostgreSQL index lines also expect the tables to be in the schema "public".
  const std::vector<std::string> want =
      sqlite() ? std::vector<std::string>{
                     "  id integer pk\n",
                     "  deleted_at datetime\n",
                     "  role text default 'user'\n",
                     "  enabled numeric default true\n",
                     "  title text not null\n",
                     "  depth integer default 0\n",
                     "  post_id integer pk\n",
                     "  fk label_id -> labels.id on delete SET NULL on update CASCADE\n",
                     "  fk post_id -> posts.id on delete SET NULL on update CASCADE\n",
                     "  fk user_id -> users.id on delete NO ACTION on update NO ACTION\n",
                     "  index idx_users_username unique (username)\n",
                     "  index idx_user_open_ids_sub (sub)\n",
                 }
               : std::vector<std::string>{
                     "  id bigint not null default nextval('users_id_seq'::regclass)\n",
                     "  deleted_at timestamp with time zone\n",
                     "  role text default 'user'::text\n",
                     "  enabled boolean default true\n",
                     "  title text not null\n",
                     "  depth bigint default 0\n",
                     "  post_labels_pkey PRIMARY KEY (post_id, label_id)\n",
                     "  fk_post_labels_post FOREIGN KEY (post_id) REFERENCES posts(id) ON UPDATE "
                     "CASCADE ON DELETE SET NULL\n",
                     "  fk_user_open_ids_user FOREIGN KEY (user_id) REFERENCES users(id)\n",
                     "  CREATE UNIQUE INDEX idx_users_username ON public.users USING btree "
                     "(username)\n",
                     "  CREATE INDEX idx_user_open_ids_sub ON public.user_open_ids USING btree "
                     "(sub)\n",
                 };
  for (const auto& w : want) EXPECT_NE(s.find(w), std::string::npos) << w << "\nin\n" << s;
}

TEST_P(MigrateTest, SecondRunChangesNothing) {
  ASSERT_TRUE(migrate());
  const std::string before = Snapshot(db());
  // Without this the CREATE statements of the first run would still be in the log and NoDdl would
  // fail.
  log_.Clear();
  ASSERT_TRUE(migrate());
  EXPECT_TRUE(NoDdl(log_.Contents())) << log_.Contents();
  EXPECT_EQ(Snapshot(db()), before);
}

// The starting table differs from the declared one in several ways at once: nickname has a length,
// gender has NOT NULL and a default, role has another default, four columns are absent, and
// legacy_note and its index are not declared. The row inserted before the run shows that data
// survives the change.
TEST_P(MigrateTest, AltersWhatDiffersAndKeepsWhatIsNotDeclared) {
  const std::string id =
      sqlite() ? "id integer PRIMARY KEY AUTOINCREMENT" : "id bigserial PRIMARY KEY";
  Exec("CREATE TABLE users (" + id + ", created_at " + (sqlite() ? "datetime" : "timestamptz") +
       ", username text, nickname varchar(20), email text, role text DEFAULT 'guest', gender text "
       "NOT NULL DEFAULT '', legacy_note text)");
  Exec("CREATE INDEX legacy_idx ON users (legacy_note)");
  // Role is left out, so the row stores the old default 'guest', which is compared again after the
  // default has become 'user'.
  Exec(
      "INSERT INTO users (username, nickname, email, gender, legacy_note) VALUES ('old', 'Oldie', "
      "'old@example.com', 'm', 'keep me')");
  Exec(std::string("CREATE TABLE user_open_ids (") + id + ", user_id " +
       (sqlite() ? "integer" : "bigint") + ", issuer text, sub text)");
  // The user inserted above is the first row of its table and gets id 1. The reference has to be
  // valid, because the migration adds the foreign key that this table lacks.
  Exec("INSERT INTO user_open_ids (user_id, issuer, sub) VALUES (1, 'iss', 'sub')");

  ASSERT_TRUE(migrate());
  const std::string s = Snapshot(db());
  // Existing columns keep their places, the undeclared one included, and the absent ones follow in
  // declared order: updated_at, deleted_at, avatar_url, password. The order therefore differs from
  // that of a fresh database.
  EXPECT_EQ(ColumnOrder(s, "users"),
            (std::vector<std::string>{"id", "created_at", "username", "nickname", "email", "role",
                                      "gender", "legacy_note", "updated_at", "deleted_at",
                                      "avatar_url", "password"}));
  // The line end directly after the type proves that the length of nickname and the NOT NULL and
  // default of gender are gone.
  for (const char* w : {"  nickname text\n", "  gender text\n"}) {
    EXPECT_NE(s.find(w), std::string::npos) << w << "\nin\n" << s;
  }
  EXPECT_NE(
      s.find(sqlite() ? "  role text default 'user'\n" : "  role text default 'user'::text\n"),
      std::string::npos)
      << s;
  EXPECT_NE(s.find("legacy_idx"), std::string::npos) << "an undeclared index stays\n" << s;
  EXPECT_NE(s.find("idx_users_email"), std::string::npos) << s;
  EXPECT_NE(s.find(sqlite() ? "  fk user_id -> users.id" : "  fk_user_open_ids_user FOREIGN KEY"),
            std::string::npos)
      << s;

  // Reading through the repository shows that the mapper copes with a row whose added columns were
  // not filled by any insert.
  auto old = repo::User.GetUserByUsernameOrEmail("old");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->Nickname, "Oldie");
  EXPECT_EQ(old->Gender, "m");
  EXPECT_EQ(old->Role, "guest") << "a stored value is not rewritten";
  auto note = testing::Column(db(), "SELECT legacy_note FROM users");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, std::vector<std::string>{"keep me"});
  EXPECT_TRUE(repo::User.GetUserOpenIDByIssuerAndSub("iss", "sub"));

  // Plain SQL goes around the mapper, so the role of this row can come from nothing but the column
  // default in the database.
  Exec("INSERT INTO users (username, email) VALUES ('raw', 'raw@example.com')");
  EXPECT_EQ(repo::User.GetUserByUsernameOrEmail("raw")->Role, "user");
  model::User fresh;
  fresh.Username = "fresh";
  fresh.Email = "fresh@example.com";
  ASSERT_TRUE(repo::User.CreateUser(fresh));
  // Key generation has to go on past the rows that were there before the run, otherwise new users
  // would collide with old ids.
  EXPECT_GT(fresh.ID, old->ID);

  // The inserts above are in the log too and would count as changes.
  log_.Clear();
  ASSERT_TRUE(migrate());
  EXPECT_TRUE(NoDdl(log_.Contents())) << log_.Contents();
}

TEST_P(MigrateTest, FirstFailureStopsTheRun) {
  // The view takes the name that the table labels needs, so the engine reports an error at that
  // step. In migration order users and comments come before labels, and posts comes after it.
  Exec("CREATE VIEW labels AS SELECT 1 AS x");
  auto r = migrate();
  ASSERT_FALSE(r);
  // The engine's own error must still be reachable inside the returned one, so that a caller can
  // tell a database failure from others.
  EXPECT_NE(r.error().Find<EngineError>(), nullptr) << r.error().Text();
  const std::string s = Snapshot(db());
  // What was created before the failure is not rolled back. The line end in the search text makes
  // the heading match the exact table name.
  EXPECT_NE(s.find("table users\n"), std::string::npos) << "tables before it stay";
  EXPECT_NE(s.find("table comments\n"), std::string::npos);
  EXPECT_EQ(s.find("table posts\n"), std::string::npos) << "tables after it are not reached";
}

// Each TEST_P above runs once per engine, so a new test has to work with both dialects or branch
// on sqlite().
INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), testing::ParamName);

// A file that an earlier deployment made with the same schema, in that deployment's DDL style.
constexpr const char* kLegacySqliteSchema = R"sql(
CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`username` text,`nickname` text,`avatar_url` text,`email` text,`gender` text,`role` text DEFAULT "user",`password` text);
CREATE INDEX `idx_users_deleted_at` ON `users`(`deleted_at`);
CREATE UNIQUE INDEX `idx_users_email` ON `users`(`email`);
CREATE UNIQUE INDEX `idx_users_username` ON `users`(`username`);
CREATE TABLE `comments` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`user_id` integer,`target_id` integer,`target_type` text,`reply_id` integer,`content` text,`depth` integer DEFAULT 0,CONSTRAINT `fk_comments_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`));
CREATE INDEX `idx_comments_reply_id` ON `comments`(`reply_id`);
CREATE INDEX `idx_comments_target_type` ON `comments`(`target_type`);
CREATE INDEX `idx_comments_target_id` ON `comments`(`target_id`);
CREATE INDEX `idx_comments_user_id` ON `comments`(`user_id`);
CREATE INDEX `idx_comments_deleted_at` ON `comments`(`deleted_at`);
CREATE TABLE `labels` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`key` text,`value` text,`color` text);
CREATE UNIQUE INDEX `idx_labels_key` ON `labels`(`key`);
CREATE INDEX `idx_labels_deleted_at` ON `labels`(`deleted_at`);
CREATE TABLE `oidc_configs` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`name` text,`client_id` text,`client_secret` text,`display_name` text,`icon` text,`oidc_discovery_url` text,`enabled` numeric DEFAULT true,`issuer` text,`authorization_endpoint` text,`token_endpoint` text,`user_info_endpoint` text,`jwks_uri` text);
CREATE UNIQUE INDEX `idx_oidc_configs_name` ON `oidc_configs`(`name`);
CREATE INDEX `idx_oidc_configs_deleted_at` ON `oidc_configs`(`deleted_at`);
CREATE TABLE `posts` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`user_id` integer,`title` text NOT NULL,`content` text NOT NULL,CONSTRAINT `fk_posts_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`));
CREATE INDEX `idx_posts_user_id` ON `posts`(`user_id`);
CREATE INDEX `idx_posts_deleted_at` ON `posts`(`deleted_at`);
CREATE TABLE `post_labels` (`post_id` integer,`label_id` integer,PRIMARY KEY (`post_id`,`label_id`),CONSTRAINT `fk_post_labels_post` FOREIGN KEY (`post_id`) REFERENCES `posts`(`id`) ON DELETE SET NULL ON UPDATE CASCADE,CONSTRAINT `fk_post_labels_label` FOREIGN KEY (`label_id`) REFERENCES `labels`(`id`) ON DELETE SET NULL ON UPDATE CASCADE);
CREATE TABLE `sessions` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`session_key` text);
CREATE UNIQUE INDEX `idx_sessions_session_key` ON `sessions`(`session_key`);
CREATE INDEX `idx_sessions_deleted_at` ON `sessions`(`deleted_at`);
CREATE TABLE `user_open_ids` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`user_id` integer,`issuer` text,`sub` text,CONSTRAINT `fk_user_open_ids_user` FOREIGN KEY (`user_id`) REFERENCES `users`(`id`));
CREATE INDEX `idx_user_open_ids_sub` ON `user_open_ids`(`sub`);
CREATE INDEX `idx_user_open_ids_issuer` ON `user_open_ids`(`issuer`);
CREATE UNIQUE INDEX `idx_user_open_ids_user_id` ON `user_open_ids`(`user_id`);
CREATE INDEX `idx_user_open_ids_deleted_at` ON `user_open_ids`(`deleted_at`);
INSERT INTO `users` (`created_at`,`updated_at`,`deleted_at`,`username`,`nickname`,`avatar_url`,`email`,`gender`,`role`,`password`) VALUES ("2025-07-22 12:45:05.5+08:00","2025-07-23 08:00:00+08:00",NULL,"alice","Alice","","alice@example.com","","user","$2a$10$x");
INSERT INTO `users` (`created_at`,`updated_at`,`deleted_at`,`username`,`nickname`,`email`) VALUES ("2025-07-22 12:45:05+08:00","2025-07-22 12:45:05+08:00","2025-07-24 00:00:00+08:00","gone","Gone","gone@example.com");
INSERT INTO `oidc_configs` (`created_at`,`updated_at`,`name`,`enabled`) VALUES ("2025-07-22 12:45:05+08:00","2025-07-22 12:45:05+08:00","on",1);
INSERT INTO `oidc_configs` (`created_at`,`updated_at`,`name`,`enabled`) VALUES ("2025-07-22 12:45:05+08:00","2025-07-22 12:45:05+08:00","off",0);
INSERT INTO `sessions` (`created_at`,`updated_at`,`session_key`) VALUES ("2025-07-22 12:45:05+08:00","2025-07-22 12:45:05+08:00","k1");
)sql";

// Every row of every table of the file, in its first `columns[table]` columns (all of them when
// the table is not named yet, which then records how many there are).
std::string Rows(const std::string& path, std::map<std::string, int>& columns) {
  sqlite3* raw = nullptr;
  // Opened read-only, so that taking the picture cannot change the file it describes.
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "";
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  // Unlike Snapshot, this keeps internal tables. The AUTOINCREMENT counters in sqlite_sequence are
  // thus compared as well.
  sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                     &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  std::string out;
  for (const std::string& table : tables) {
    // An identifier cannot be bound as a parameter, so the name is quoted into the text. Ordering
    // by rowid gives both calls the same row order.
    sqlite3_prepare_v2(raw, ("SELECT * FROM \"" + table + "\" ORDER BY rowid").c_str(), -1, &stmt,
                       nullptr);
    // The first call records the width and the later call reuses it. The old sessions table has
    // five columns, so its row reads "sessions:1|...|...|NULL|k1|" both times, even though the
    // migration appends more. This works as long as new columns go to the end. A table added since
    // gets its full width, and adds no text while it is empty.
    if (!columns.contains(table)) columns[table] = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += table + ":";
      for (int i = 0; i < columns[table]; ++i) {
        const unsigned char* v = sqlite3_column_text(stmt, i);
        // A null is written as a word, so it differs from the empty string: alice's avatar_url is
        // empty, while that of the second user is null.
        out += v ? std::string(reinterpret_cast<const char*>(v)) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
  }
  // All statements are finalized by now. With one still open, sqlite3_close would refuse and keep
  // the file open.
  sqlite3_close(raw);
  return out;
}

// True when every schema change in the log only adds: columns, indexes or tables.
bool OnlyAdditions(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Works line by line, so it relies on the log giving a statement's keywords on one line. Lines
    // without a change are skipped, and any other must contain one of the additions. Rebuilding a
    // table would fail here: its CREATE TABLE passes, but the INSERT that copies the rows and the
    // DROP do not.
    if (NoDdl(line)) continue;
    if (line.find("ADD COLUMN") == std::string::npos &&
        line.find("CREATE INDEX") == std::string::npos &&
        line.find("CREATE UNIQUE INDEX") == std::string::npos &&
        line.find("CREATE TABLE") == std::string::npos) {
      return false;
    }
  }
  return true;
}

TEST(LegacySqliteTest, AnEarlierDeploymentsFileKeepsEveryRowAndGainsOnlyAdditions) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/legacy.db";
  {
    // The raw handle lives in its own block and is closed before the mapper opens the same file.
    // The error text is copied first and the result is checked last, so a failed script still
    // releases both the message and the handle.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, kLegacySqliteSchema, nullptr, nullptr, &err);
    const std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  std::map<std::string, int> legacy_columns;
  // Must come before the migration: it fixes the expected rows and fills in the old column counts
  // for the comparison afterwards.
  const std::string before = Rows(path, legacy_columns);
  testing::CapturedOutput log;
  auto db = initSQLite(path, MapperSettings{.statement_log_fd = log.fd(), .now = {}});
  ASSERT_TRUE(db) << db.error().Text();
  SetDB(std::move(*db));
  ASSERT_TRUE(migrate());
  // The old file writes the default of role as "user" in double quotes. It has to be accepted as
  // equal to the declared 'user', since changing a default is not an addition.
  EXPECT_TRUE(OnlyAdditions(log.Contents())) << log.Contents();
  EXPECT_EQ(Rows(path, legacy_columns), before);

  auto alice = repo::User.GetUserByUsernameOrEmail("alice");
  ASSERT_TRUE(alice) << alice.error().Text();
  // The stored text is 12:45:05.5 at +08:00, which is 04:45:05.5 in UTC: 4 hours, 45 minutes and
  // 5500 milliseconds. In the same way the update time of 08:00 becomes midnight UTC on 23 July.
  const TimePoint created{std::chrono::sys_days{std::chrono::July / 22 / 2025} +
                          std::chrono::hours{4} + std::chrono::minutes{45} +
                          std::chrono::milliseconds{5500}};
  EXPECT_EQ(alice->CreatedAt, created);
  EXPECT_EQ(alice->UpdatedAt, TimePoint{std::chrono::sys_days{std::chrono::July / 23 / 2025}});
  EXPECT_EQ(alice->Password, "$2a$10$x");
  // This row exists but has a deletion time, and must be reported like a row that does not exist.
  EXPECT_TRUE(repo::User.GetUserByUsernameOrEmail("gone").error().Is(RecordNotFound()));
  EXPECT_TRUE(*repo::User.CheckUsernameExists("alice"));
  auto enabled = repo::User.ListOidcConfigs(true);
  ASSERT_TRUE(enabled);
  // The flag is stored as the number 1 or 0. Passing true leaves out "off", which can still be
  // fetched by name.
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].Name, "on");
  EXPECT_FALSE(repo::User.GetOidcConfigByName("off")->Enabled);
  EXPECT_TRUE(*repo::Session.IsSessionValid("k1"));
  // The session columns added since hold their empty values in the old row.
  auto sessions = Find<model::Session>(*GetDB(), "session_key = ?", std::vector<Value>{"k1"});
  ASSERT_TRUE(sessions) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].UserID, 0u);
  EXPECT_EQ((*sessions)[0].UserAgent, "");
  EXPECT_EQ((*sessions)[0].ClientAddress, "");
  EXPECT_FALSE((*sessions)[0].LastUsedAt.has_value());

  // A second start finds nothing left to change.
  log.Clear();
  ASSERT_TRUE(migrate());
  EXPECT_TRUE(NoDdl(log.Contents())) << log.Contents();
  // Resets the installed handle while the log and the directory it uses still exist, as both go
  // away when the test returns.
  SetDB(nullptr);
}

// The same for PostgreSQL, in the spellings that DDL written elsewhere uses for the same types.
TEST(LegacyPostgresTest, EquivalentSpellingsAreUpToDate) {
  // Needs a reachable PostgreSQL server and is skipped, not failed, where none can be used.
  auto t = testing::TestDatabase::Create(Engine::kPostgres);
  if (!t) GTEST_SKIP() << t.error().Text();
  testing::CapturedOutput log;
  auto db = (*t)->Open(MapperSettings{.statement_log_fd = log.fd(), .now = {}});
  ASSERT_TRUE(db) << db.error().Text();
  SetDB(std::move(*db));
  std::vector<std::string> ddl;
  // Starts from the program's own DDL and changes the spelling alone, so a new table or column is
  // covered without editing this test.
  for (const TableDef* table : SchemaTables()) {
    std::string sql = CreateTableSql(Dialect::kPostgres, *table);
    for (auto [from, to] : {std::pair{"timestamptz", "timestamp with time zone"},
                            {"\"id\" bigserial", "id BIGSERIAL"},
                            {"bigint", "int8"},
                            {"boolean DEFAULT true", "bool DEFAULT TRUE"},
                            {"text DEFAULT 'user'", "TEXT DEFAULT 'user'::text"}}) {
      // The search resumes at the place just replaced. It ends because no replacement contains its
      // own search text, the comparison being case-sensitive. A new pair has to keep to that or
      // the loop will not stop.
      for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) {
        sql.replace(at, std::strlen(from), to);
      }
    }
    ddl.push_back(sql);
    // Tables and their indexes are queued in SchemaTables() order, which puts a referenced table
    // before the one that refers to it: posts and labels come before post_labels.
    for (const auto& idx : table->indexes) ddl.push_back(CreateIndexSql(*table, idx));
  }
  auto made = GetDB()->Transaction([&](Executor& ex) -> Result<void> {
    for (const auto& sql : ddl) {
      auto r = ex.Run(sql, {}, [](const RowReader&) { return Ok(); },
                      std::source_location::current(), {.reuse = false, .first_row = false});
      // The first failing statement ends the callback with its error, which is what the assertion
      // below prints.
      if (!r) return std::move(r).error();
    }
    return Ok();
  });
  ASSERT_TRUE(made) << made.error().Text();
  const std::string before = Snapshot(*GetDB());
  log.Clear();
  ASSERT_TRUE(migrate());
  // PostgreSQL stores the type and not the spelling, so int8 reads back as bigint. The default
  // with an explicit ::text cast must count as equal too.
  EXPECT_TRUE(NoDdl(log.Contents())) << log.Contents();
  EXPECT_EQ(Snapshot(*GetDB()), before);
  SetDB(nullptr);
}

}  // namespace
}  // namespace folio::persistence
