#include "content/content_schema.hpp"

#include <atomic>
#include <source_location>
#include <string>

#include "content/markdown.hpp"
#include "content/search_terms.hpp"
#include "content/unicode_text.hpp"
#include "frame/log.hpp"
#include "persistence/any_row.hpp"
#include "persistence/migrate.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::content {
namespace {

using persistence::ColumnDef;
using persistence::ColumnKind;
using persistence::Database;
using persistence::Dialect;
using persistence::Executor;
using persistence::RowReader;
using persistence::TableDef;
using persistence::Value;

constexpr Executor::Options kOnce{.reuse = false, .first_row = false};

ColumnDef Column(std::string name, ColumnKind kind, bool not_null = false,
                 std::optional<std::string> default_value = std::nullopt) {
  return ColumnDef{std::move(name), "", kind, not_null, std::move(default_value)};
}

// The publishing columns that posts and pages share.
void AddEntryColumns(TableDef& t) {
  t.columns.push_back(Column("slug", ColumnKind::kText));
  t.columns.push_back(Column("summary", ColumnKind::kText, true, ""));
  t.columns.push_back(Column("cover_url", ColumnKind::kText, true, ""));
  // Rows from before publishing existed stay unpublished until an admin says otherwise.
  t.columns.push_back(Column("status", ColumnKind::kText, true, "draft"));
  t.columns.push_back(Column("published_at", ColumnKind::kNullableTime));
  t.columns.push_back(Column("version", ColumnKind::kInt, true, "1"));
  t.columns.push_back(Column("content_html", ColumnKind::kText, true, ""));
  t.columns.push_back(Column("reading_minutes", ColumnKind::kInt, true, "0"));
  t.indexes.push_back({"idx_" + t.name + "_published_at", "published_at", false});
  t.indexes.push_back({"idx_" + t.name + "_updated_at", "updated_at", false});
}

TableDef PostsTable() {
  TableDef t = persistence::RecordTraits<persistence::model::Post>::Get().table;
  AddEntryColumns(t);
  return t;
}

TableDef PagesTable() {
  TableDef t = persistence::RecordTraits<persistence::model::Post>::Get().table;
  t.name = "pages";
  t.indexes = {{"idx_pages_deleted_at", "deleted_at", false},
               {"idx_pages_user_id", "user_id", false}};
  t.foreign_keys = {{"fk_pages_user", "user_id", "users", "id", "", ""}};
  AddEntryColumns(t);
  t.columns.push_back(Column("position", ColumnKind::kInt, true, "0"));
  return t;
}

TableDef LabelsTable() {
  TableDef t = persistence::RecordTraits<persistence::model::Label>::Get().table;
  t.columns.push_back(Column("description", ColumnKind::kText, true, ""));
  return t;
}

Result<void> Exec(Executor& ex, std::string_view sql, std::span<const Value> params = {},
                  std::source_location where = std::source_location::current()) {
  auto rows = ex.Run(
      sql, params, [](const RowReader&) { return Ok(); }, where, kOnce);
  if (!rows) return std::move(rows).error();
  return Ok();
}

Result<bool> Any(Database& db, std::string_view sql, std::span<const Value> params,
                 std::source_location where = std::source_location::current()) {
  return persistence::AnyRow(db, sql, params, where, kOnce);
}

// A slug is unique among the live rows of its table; deleted rows keep theirs without blocking.
// The listing index answers what readers see (and its count) without reading the rows, whose
// long texts come before the publishing columns.
Result<void> EntryIndexes(Database& db) {
  return db.Transaction([&](Executor& ex) -> Result<void> {
    for (const char* table : {"posts", "pages"}) {
      const std::string t = table;
      if (auto r = Exec(ex, "CREATE UNIQUE INDEX IF NOT EXISTS idx_" + t + "_slug_live ON " + t +
                                " (slug) WHERE deleted_at IS NULL");
          !r) {
        return r;
      }
      if (auto r = Exec(ex, "CREATE INDEX IF NOT EXISTS idx_" + t + "_listing ON " + t +
                                " (status, deleted_at, published_at)");
          !r) {
        return r;
      }
    }
    return Exec(ex,
                "CREATE INDEX IF NOT EXISTS idx_post_labels_label_id ON post_labels (label_id)");
  });
}

// An external-content FTS5 table over posts, kept by triggers inside each writing transaction.
Result<void> SqliteSearch(Database& db) {
  const Value name[] = {Value("posts_fts")};
  auto exists = Any(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", name);
  if (!exists) return std::move(exists).error();
  const Value stale_name[] = {Value("posts_bigrams_stale")};
  auto stale_exists =
      Any(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", stale_name);
  if (!stale_exists) return std::move(stale_exists).error();
  return db.Transaction([&](Executor& ex) -> Result<void> {
    if (!*exists) {
      if (auto r = Exec(ex,
                        "CREATE VIRTUAL TABLE posts_fts USING fts5(title, content, "
                        "content='posts', content_rowid='id', tokenize='trigram')");
          !r) {
        return r;
      }
    }
    const char* triggers[] = {
        "CREATE TRIGGER IF NOT EXISTS posts_fts_insert AFTER INSERT ON posts BEGIN "
        "INSERT INTO posts_fts (rowid, title, content) VALUES (new.id, new.title, new.content); "
        "END",
        "CREATE TRIGGER IF NOT EXISTS posts_fts_delete AFTER DELETE ON posts BEGIN "
        "INSERT INTO posts_fts (posts_fts, rowid, title, content) "
        "VALUES ('delete', old.id, old.title, old.content); END",
        "CREATE TRIGGER IF NOT EXISTS posts_fts_update AFTER UPDATE OF title, content ON posts "
        "BEGIN INSERT INTO posts_fts (posts_fts, rowid, title, content) "
        "VALUES ('delete', old.id, old.title, old.content); "
        "INSERT INTO posts_fts (rowid, title, content) VALUES (new.id, new.title, new.content); "
        "END",
    };
    for (const char* sql : triggers) {
      if (auto r = Exec(ex, sql); !r) return r;
    }
    // The bigrams of Chinese, Japanese and Korean text, which trigrams cannot find; written by
    // the posts' repository, since SQL alone cannot split text into pairs.
    if (auto r = Exec(ex, "CREATE VIRTUAL TABLE IF NOT EXISTS posts_bigrams USING fts5(grams)");
        !r) {
      return r;
    }
    // The posts that have no bigram document, since they were written by something other than
    // the repository (another process, a tool), which the triggers cannot split into pairs:
    // searches read their text until the next start writes their documents. A post listed here
    // never keeps a document, so none is ever out of date.
    if (!*stale_exists) {
      const char* first[] = {
          "CREATE TABLE posts_bigrams_stale (post_id INTEGER PRIMARY KEY)",
          // Documents written before the list existed may predate a change from outside.
          "DELETE FROM posts_bigrams",
          "INSERT INTO posts_bigrams_stale (post_id) SELECT id FROM posts",
      };
      for (const char* sql : first) {
        if (auto r = Exec(ex, sql); !r) return r;
      }
    }
    const char* stale_triggers[] = {
        "CREATE TRIGGER IF NOT EXISTS posts_bigrams_insert AFTER INSERT ON posts BEGIN "
        "INSERT OR IGNORE INTO posts_bigrams_stale (post_id) VALUES (new.id); END",
        "CREATE TRIGGER IF NOT EXISTS posts_bigrams_update AFTER UPDATE OF title, content ON "
        "posts BEGIN DELETE FROM posts_bigrams WHERE rowid = old.id; "
        "INSERT OR IGNORE INTO posts_bigrams_stale (post_id) VALUES (new.id); END",
        "CREATE TRIGGER IF NOT EXISTS posts_bigrams_delete AFTER DELETE ON posts BEGIN "
        "DELETE FROM posts_bigrams WHERE rowid = old.id; "
        "DELETE FROM posts_bigrams_stale WHERE post_id = old.id; END",
    };
    for (const char* sql : stale_triggers) {
      if (auto r = Exec(ex, sql); !r) return r;
    }
    // What a search reads of each match, by id: its filters, sort keys and title (for the
    // relevance), so that only the rows of the page are read (their publishing columns come
    // after the long texts, pages away).
    if (auto r = Exec(ex,
                      "CREATE INDEX IF NOT EXISTS idx_posts_search_keys ON posts (id, status, "
                      "deleted_at, published_at, created_at, updated_at, user_id, title)");
        !r) {
      return r;
    }
    // Rows written before the index existed are indexed once, when it is made.
    if (!*exists) return Exec(ex, "INSERT INTO posts_fts (posts_fts) VALUES ('rebuild')");
    return Ok();
  });
}

// The bigram documents of the posts listed as having none, in batches; each batch reads and
// writes in one transaction, so that a change from outside in between marks its post again.
Result<void> BackfillBigrams(Database& db) {
  for (;;) {
    bool more = false;
    auto written = db.Transaction([&](Executor& ex) -> Result<void> {
      struct Row {
        std::int64_t id;
        std::string text;
      };
      std::vector<Row> rows;
      auto read = ex.Run(
          "SELECT id, title, content FROM posts WHERE id IN (SELECT post_id FROM "
          "posts_bigrams_stale) OR id NOT IN (SELECT rowid FROM posts_bigrams) ORDER BY id "
          "LIMIT 500",
          {},
          [&](const RowReader& row) -> Result<void> {
            auto id = row.Int(0);
            auto title = row.Text(1);
            auto content = row.Text(2);
            if (!id || !title || !content) return Error("unexpected row");
            rows.push_back({*id, std::string(*title) + "\n" + std::string(*content)});
            return Ok();
          },
          std::source_location::current(), kOnce);
      if (!read) return std::move(read).error();
      for (const Row& r : rows) {
        const Value id[] = {Value(r.id)};
        const Value doc[] = {Value(r.id), Value(CjkBigrams(r.text))};
        if (auto w = Exec(ex, "DELETE FROM posts_bigrams WHERE rowid = ?", id); !w) return w;
        if (auto w = Exec(ex, "INSERT INTO posts_bigrams (rowid, grams) VALUES (?, ?)", doc); !w) {
          return w;
        }
        if (auto w = Exec(ex, "DELETE FROM posts_bigrams_stale WHERE post_id = ?", id); !w) {
          return w;
        }
      }
      more = !rows.empty();
      return Ok();
    });
    if (!written) return written;
    if (!more) return Ok();
  }
}

Result<void> PostgresSearch(Database& db) {
  // CREATE EXTENSION needs the database owner (pg_trgm is a trusted extension); without it the
  // search still works, by ILIKE over the rows.
  auto created = db.Transaction(
      [&](Executor& ex) { return Exec(ex, "CREATE EXTENSION IF NOT EXISTS pg_trgm"); });
  auto present =
      Any(db, "SELECT extname FROM pg_catalog.pg_extension WHERE extname = 'pg_trgm'", {});
  if (!present) return std::move(present).error();
  if (!*present) {
    log::Warn("pg_trgm is not available, search runs without an index: " +
              (created ? std::string("extension missing") : created.error().Text()));
    return Ok();
  }
  auto indexed = db.Transaction([&](Executor& ex) -> Result<void> {
    for (const char* column : {"title", "content"}) {
      const std::string c = column;
      if (auto r = Exec(ex, "CREATE INDEX IF NOT EXISTS idx_posts_" + c +
                                "_trgm ON posts USING gin (" + c + " gin_trgm_ops)");
          !r) {
        return r;
      }
    }
    return Ok();
  });
  return indexed;
}

std::atomic<bool> postgres_bigrams{false};

// The pairs of adjacent Chinese, Japanese and Korean characters (the code points of
// IsCjkCodePoint) of a text, and a GIN index of those of each post, which two-character words
// (too short for trigrams) are looked up in. Built in, with no extension: it needs only the right
// to create in the schema, which the tables' migration needs too.
Result<void> PostgresBigrams(Database& db) {
  // The pattern names code points, which only a UTF-8 database holds as such.
  const Value encoding[] = {Value("UTF8")};
  auto utf8 = Any(db, "SELECT 1 WHERE current_setting('server_encoding') = ?", encoding);
  if (!utf8) return std::move(utf8).error();
  if (!*utf8) {
    log::Warn("the database is not UTF-8: two-character CJK search runs without an index");
    postgres_bigrams.store(false, std::memory_order_relaxed);
    return Ok();
  }
  const Value name[] = {Value("folio_cjk_bigrams")};
  auto exists = Any(db, "SELECT proname FROM pg_catalog.pg_proc WHERE proname = ?", name);
  if (!exists) return std::move(exists).error();
  auto made = db.Transaction([&](Executor& ex) -> Result<void> {
    if (!*exists) {
      // The ranges' ends are UTF-8 characters in the text (C++ escapes), not regex escapes,
      // so the body reads the same whatever standard_conforming_strings says.
      if (auto r = Exec(ex,
                        "CREATE FUNCTION folio_cjk_bigrams(t text) RETURNS text[] LANGUAGE sql "
                        "IMMUTABLE PARALLEL SAFE AS $$ SELECT coalesce(array_agg(DISTINCT "
                        "substr(r[1], i, 2)), '{}') FROM regexp_matches(t, "
                        "'([\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af"
                        "\uf900-\ufaff\U00020000-\U0002fa1f]{2,})', 'g') AS r, "
                        "generate_series(1, length(r[1]) - 1) AS i $$");
          !r) {
        return r;
      }
    }
    return Exec(ex,
                "CREATE INDEX IF NOT EXISTS idx_posts_cjk_bigrams ON posts USING gin "
                "(folio_cjk_bigrams(title || ' ' || content))");
  });
  if (!made) log::Warn("two-character CJK search runs without an index: " + made.error().Text());
  postgres_bigrams.store(made.ok(), std::memory_order_relaxed);
  return Ok();
}

// content_html and reading_minutes of rows written before those columns existed, in batches.
Result<void> Backfill(Database& db, const std::string& table) {
  for (;;) {
    struct Row {
      std::int64_t id;
      std::string content;
    };
    std::vector<Row> rows;
    auto read = db.Run(
        "SELECT id, content FROM " + table + " WHERE reading_minutes = 0 ORDER BY id LIMIT 200", {},
        [&](const RowReader& row) -> Result<void> {
          auto id = row.Int(0);
          auto content = row.Text(1);
          if (!id || !content) return Error("unexpected row");
          rows.push_back({*id, std::string(*content)});
          return Ok();
        },
        std::source_location::current(), kOnce);
    if (!read) return std::move(read).error();
    if (rows.empty()) return Ok();
    auto written = db.Transaction([&](Executor& ex) -> Result<void> {
      for (const Row& r : rows) {
        auto html = RenderMarkdown(r.content);
        if (!html) return std::move(html).error();
        const Value params[] = {Value(std::move(*html)), Value(ReadingMinutes(r.content)),
                                Value(r.id)};
        if (auto w = Exec(
                ex, "UPDATE " + table + " SET content_html = ?, reading_minutes = ? WHERE id = ?",
                params);
            !w) {
          return w;
        }
      }
      return Ok();
    });
    if (!written) return written;
  }
}

}  // namespace

const std::vector<const TableDef*>& ContentTables() {
  static const TableDef posts = PostsTable();
  static const TableDef pages = PagesTable();
  static const TableDef labels = LabelsTable();
  static const std::vector<const TableDef*> tables = {&labels, &posts, &pages};
  return tables;
}

Result<void> MigrateContent(Database& db) {
  if (auto r = persistence::AutoMigrate(db, ContentTables()); !r) return r;
  if (auto r = EntryIndexes(db); !r) return r;
  auto search = db.dialect() == Dialect::kSqlite ? SqliteSearch(db) : PostgresSearch(db);
  if (!search) return search;
  if (db.dialect() == Dialect::kSqlite) {
    if (auto r = BackfillBigrams(db); !r) return r;
  } else if (auto r = PostgresBigrams(db); !r) {
    return r;
  }
  if (auto r = Backfill(db, "posts"); !r) return r;
  return Backfill(db, "pages");
}

bool PostgresBigramsIndexed() { return postgres_bigrams.load(std::memory_order_relaxed); }

Result<void> MigrateContent() {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  return MigrateContent(**db);
}

}  // namespace folio::content
