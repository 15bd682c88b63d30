/*
 * Checks the text side of the schema code without opening a database. Table definitions are turned
 * into CREATE statements for each dialect, default expressions are reduced to one comparable form,
 * and the text of an existing CREATE TABLE is split into its items. Most of the generated SQL is
 * compared character for character, so a change in quoting, spacing or column order shows up here.
 */
#include "persistence/schema.hpp"

#include <gtest/gtest.h>

#include "persistence/record_mappings.hpp"
#include "persistence/sqlite_ddl.hpp"

namespace folio::persistence {
namespace {

// An unknown name yields an empty definition instead of a failure, so a misspelt table shows up as
// mismatching SQL. The fallback is static because the function returns a reference.
const TableDef& Table(std::string_view name) {
  for (const TableDef* t : SchemaTables()) {
    if (t->name == name) return *t;
  }
  static const TableDef kNone;
  return kNone;
}

// The dialects place the key differently. SQLite's users table declares it inline with
// AUTOINCREMENT, while PostgreSQL uses bigserial plus a closing PRIMARY KEY clause. The two-column
// key of post_labels takes the closing clause on SQLite too.
TEST(SchemaTest, CreateTableStatements) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* table;
    // A null value means that just the boolean default is looked for, not the full statement.
    const char* want;
  } cases[] = {
      {"sqlite users", Dialect::kSqlite, "users",
       "CREATE TABLE \"users\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,\"created_at\" "
       "datetime,\"updated_at\" datetime,\"deleted_at\" datetime,\"username\" text,\"nickname\" "
       "text,\"avatar_url\" text,\"email\" text,\"gender\" text,\"role\" text DEFAULT "
       "'user',\"password\" text)"},
      {"postgres users", Dialect::kPostgres, "users",
       "CREATE TABLE \"users\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" "
       "timestamptz,\"deleted_at\" timestamptz,\"username\" text,\"nickname\" text,\"avatar_url\" "
       "text,\"email\" text,\"gender\" text,\"role\" text DEFAULT 'user',\"password\" "
       "text,PRIMARY KEY (\"id\"))"},
      {"sqlite join table", Dialect::kSqlite, "post_labels",
       "CREATE TABLE \"post_labels\" (\"post_id\" integer,\"label_id\" integer,PRIMARY KEY "
       "(\"post_id\",\"label_id\"),CONSTRAINT \"fk_post_labels_post\" FOREIGN KEY (\"post_id\") "
       "REFERENCES \"posts\"(\"id\") ON DELETE SET NULL ON UPDATE CASCADE,CONSTRAINT "
       "\"fk_post_labels_label\" FOREIGN KEY (\"label_id\") REFERENCES \"labels\"(\"id\") ON "
       "DELETE SET NULL ON UPDATE CASCADE)"},
      {"postgres posts", Dialect::kPostgres, "posts",
       "CREATE TABLE \"posts\" (\"id\" bigserial,\"created_at\" timestamptz,\"updated_at\" "
       "timestamptz,\"deleted_at\" timestamptz,\"user_id\" bigint,\"title\" text NOT "
       "NULL,\"content\" text NOT NULL,PRIMARY KEY (\"id\"),CONSTRAINT \"fk_posts_user\" FOREIGN "
       "KEY (\"user_id\") REFERENCES \"users\"(\"id\"))"},
      {"sqlite boolean default", Dialect::kSqlite, "oidc_configs", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = CreateTableSql(c.dialect, Table(c.table));
    if (c.want != nullptr) {
      EXPECT_EQ(sql, c.want);
    } else {
      EXPECT_NE(sql.find("\"enabled\" numeric DEFAULT true"), std::string::npos) << sql;
    }
  }
  // Picks the index by position, so adding one ahead of idx_users_username in the definition
  // breaks this check.
  EXPECT_EQ(CreateIndexSql(Table("users"), Table("users").indexes[1]),
            "CREATE UNIQUE INDEX \"idx_users_username\" ON \"users\"(\"username\")");
}

// Brings the spellings of one default together so that they can be compared. Parentheses, casts
// and quotes come off, as in ('x'::text) to x; booleans become 1 or 0; NULL counts as no default.
// The cast inside nextval(...) stays, since it belongs to the call's argument.
TEST(SchemaTest, NormalizeDefault) {
  struct Case {
    const char* name;
    std::optional<std::string_view> expr;
    std::optional<std::string> want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"NULL", "NULL", std::nullopt},
      {"postgres NULL cast", "NULL::text", std::nullopt},
      {"double-quoted", "\"user\"", "user"},
      {"single-quoted", "'user'", "user"},
      {"postgres cast", "'user'::text", "user"},
      {"double cast", "'user'::character varying::text", "user"},
      {"doubled quote", "'it''s'", "it's"},
      {"true", "true", "1"},
      {"TRUE", "TRUE", "1"},
      {"false", "false", "0"},
      {"number", "0", "0"},
      {"parenthesised", "(0)", "0"},
      {"parenthesised cast", "('x'::text)", "x"},
      {"quoted number stays text", "'1'", "1"},
      {"function call kept", "nextval('users_id_seq'::regclass)",
       "nextval('users_id_seq'::regclass)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeDefault(c.expr), c.want);
  }
}

TEST(SqliteDdlTest, SplitsItemsOfLegacyText) {
  // The commas in the quoted default, in decimal(10, 2) and in both comments must not split an
  // item, and the lone parenthesis in the block comment must not upset the nesting.
  const char* sql =
      "CREATE TABLE `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`role` text DEFAULT \"us,er\","
      " price decimal(10, 2) DEFAULT (1 + 2), [odd name] text -- a comment, with a comma\n"
      ", 'quoted' text /* (, */, CONSTRAINT `fk_x` FOREIGN KEY (`a`) REFERENCES `b`(`id`),"
      " PRIMARY KEY (a, b), UNIQUE (c), CHECK (d > 0))";
  auto items = SplitTableItems(sql);
  ASSERT_TRUE(items) << items.error().Text();
  // Only the beginning of each item is compared. An empty column marks a table-level constraint,
  // for which ItemColumn returns no name.
  struct Want {
    const char* starts;
    std::optional<std::string> column;
  } want[] = {
      {"`id` integer", "id"},
      {"`role` text DEFAULT \"us,er\"", "role"},
      {"price decimal(10, 2)", "price"},
      {"[odd name] text", "odd name"},
      {"'quoted' text", "quoted"},
      {"CONSTRAINT `fk_x`", std::nullopt},
      {"PRIMARY KEY (a, b)", std::nullopt},
      {"UNIQUE (c)", std::nullopt},
      {"CHECK (d > 0)", std::nullopt},
  };
  // Fatal, because the loop indexes want by the item count.
  ASSERT_EQ(items->size(), std::size(want));
  for (std::size_t i = 0; i < items->size(); ++i) {
    SCOPED_TRACE((*items)[i]);
    EXPECT_EQ((*items)[i].rfind(want[i].starts, 0), 0u);
    EXPECT_EQ(ItemColumn((*items)[i]), want[i].column);
  }
  // A column list that is never closed is an error, not a partial result.
  EXPECT_FALSE(SplitTableItems("CREATE TABLE t (a text"));
}

}  // namespace
}  // namespace folio::persistence
