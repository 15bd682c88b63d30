// The comments table as the comment routes use it: the first schema's columns kept, plus the
// moderation status, the thread's top-level comment and the rendered HTML, all defaulted so that
// adding them never rebuilds the table; and the indexes that the thread and rate queries need.
#pragma once

#include "frame/result.hpp"
#include "persistence/database.hpp"
#include "persistence/schema.hpp"

namespace folio::content {

const persistence::TableDef& CommentsTable();

// Idempotent; runs at every start after the content tables.
Result<void> MigrateComments(persistence::Database& db);
Result<void> MigrateComments();

}  // namespace folio::content
