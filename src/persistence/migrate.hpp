// Schema migration: brings each declared table up to its declaration, creating what is missing
// and altering what differs, dropping nothing.
#pragma once

#include <span>

#include "frame/result.hpp"
#include "persistence/database.hpp"
#include "persistence/schema.hpp"

namespace folio::persistence {

// For each table in order: a missing table is created with its columns in declaration order, its
// keys, defaults, NOT NULL rules and foreign keys, then its indexes; an existing one gets each
// missing column, each declared column whose type, nullability or default differs is altered,
// and each missing foreign key and index is created. A table already as declared is only read.
// Each table's changes are one transaction; the first failure stops the run and is returned.
Result<void> AutoMigrate(Database& db, std::span<const TableDef* const> tables);

// The schema's ten tables, through the process-wide handle.
Result<void> migrate();

}  // namespace folio::persistence
