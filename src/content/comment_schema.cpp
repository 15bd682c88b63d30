/*
 * Defines the comments table and brings a database up to that definition. The definition starts
 * from the columns of the mapped Comment record, gains the columns and indexes added here, and is
 * then shared through CommentsTable. Migration has to run AutoMigrate first, because the index
 * statements after it name columns, such as `status`, that it may only just have added.
 */
#include "content/comment_schema.hpp"

#include <array>
#include <source_location>

#include "persistence/migrate.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::content {
namespace {

using persistence::ColumnDef;
using persistence::ColumnKind;
using persistence::Executor;
using persistence::TableDef;

TableDef MakeCommentsTable() {
  // A separate copy, so the additions below do not reach the record mapping's own table.
  TableDef t = persistence::RecordTraits<persistence::model::Comment>::Get().table;
  // Comments written before moderation existed were shown at once.
  t.columns.push_back(ColumnDef{"status", "", ColumnKind::kText, true, "visible"});
  // 0 on a top-level comment (and on rows from before threads were kept).
  t.columns.push_back(ColumnDef{"root_id", "", ColumnKind::kUint, true, "0"});
  t.columns.push_back(ColumnDef{"content_html", "", ColumnKind::kText, true, ""});
  t.indexes.push_back({"idx_comments_root_id", "root_id", false});
  t.indexes.push_back({"idx_comments_created_at", "created_at", false});
  return t;
}

}  // namespace

const TableDef& CommentsTable() {
  // Built on the first call, once even with several threads, and the returned reference stays
  // valid until the program ends.
  static const TableDef table = MakeCommentsTable();
  return table;
}

Result<void> MigrateComments(persistence::Database& db) {
  const TableDef* tables[] = {&CommentsTable()};
  if (auto r = persistence::AutoMigrate(db, tables); !r) return r;
  // A thread's top level in order, a user's recent comments, the moderation queue.
  constexpr std::array<const char*, 3> kIndexes = {
      "CREATE INDEX IF NOT EXISTS idx_comments_thread ON comments (target_type, target_id, "
      "reply_id, id)",
      "CREATE INDEX IF NOT EXISTS idx_comments_user_created ON comments (user_id, created_at)",
      "CREATE INDEX IF NOT EXISTS idx_comments_status ON comments (status, id)",
  };
  // The first failing statement ends the loop and its error is returned; IF NOT EXISTS lets the
  // statements run again at the next start.
  return db.Transaction([&](Executor& ex) -> Result<void> {
    for (const char* sql : kIndexes) {
      auto done = ex.Run(sql, {}, [](const persistence::RowReader&) { return Ok(); },
                         std::source_location::current(), {.reuse = false, .first_row = false});
      if (!done) return std::move(done).error();
    }
    return Ok();
  });
}

Result<void> MigrateComments() {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  return MigrateComments(**db);
}

}  // namespace folio::content
