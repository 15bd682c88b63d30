// The blog's tables on top of the account schema, migrated additively on both engines: posts
// gain their publishing columns, labels a description, pages get a table of their own, slugs a
// unique index among live rows, and search its index (SQLite FTS5 trigram, kept by triggers in
// the writing transaction; PostgreSQL pg_trgm when the extension can be created, and a GIN index
// of CJK character pairs).
#pragma once

#include <span>
#include <vector>

#include "frame/result.hpp"
#include "persistence/database.hpp"
#include "persistence/schema.hpp"

namespace folio::content {

// posts, pages and labels as this library declares them (every column of the account schema's
// tables kept, new ones nullable or defaulted so that adding them never rebuilds a table).
const std::vector<const persistence::TableDef*>& ContentTables();

// Runs after the account schema's migration: the tables above, the partial unique indexes, the
// search index, and content_html and reading_minutes for rows written before they existed.
// Each step is idempotent, so every start runs it. A PostgreSQL role that may not create
// pg_trgm gets the search without its index (logged once).
Result<void> MigrateContent(persistence::Database& db);

// The same through the process-wide handle.
Result<void> MigrateContent();

// Whether the last PostgreSQL migration made the index of CJK character pairs that a
// two-character term's query may name.
bool PostgresBigramsIndexed();

}  // namespace folio::content
