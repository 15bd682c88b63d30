// The declared form of a table (columns in declaration order, keys, defaults, indexes, foreign
// keys) and the DDL that each engine needs for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/connection.hpp"

namespace folio::persistence {

enum class ColumnKind { kId, kUint, kInt, kText, kBool, kTime, kNullableTime };

struct ColumnDef {
  std::string name;
  std::string member;  // the record member it stores; empty for join-table columns
  ColumnKind kind = ColumnKind::kText;
  bool not_null = false;
  std::optional<std::string> default_value;  // plain value text: "user", "true", "0"
};

struct IndexDef {
  std::string name;
  std::string column;
  bool unique = false;
};

struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
  std::string on_delete;  // empty: none
  std::string on_update;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> primary_key;
  std::vector<IndexDef> indexes;
  std::vector<ForeignKeyDef> foreign_keys;

  const ColumnDef* Find(std::string_view column) const;
  bool HasColumn(std::string_view column) const { return Find(column) != nullptr; }
  bool InPrimaryKey(std::string_view column) const;
  // The auto-increment "id" of a record table.
  bool HasAutoId() const;
  bool HasSoftDelete() const { return HasColumn("deleted_at"); }
};

// The column type: integer/bigint, text, numeric/boolean, datetime/timestamptz.
std::string_view ColumnType(Dialect dialect, ColumnKind kind);

// The default as a literal of the dialect: 'user' (quotes doubled), true, 0.
std::string DefaultLiteral(const ColumnDef& column);

// `"name" type[ PRIMARY KEY AUTOINCREMENT][ NOT NULL][ DEFAULT x]` (SQLite puts the key of an id
// column on the column; PostgreSQL gets bigserial and a table PRIMARY KEY clause).
std::string ColumnDefinition(Dialect dialect, const TableDef& table, const ColumnDef& column);

// CONSTRAINT "fk" FOREIGN KEY ("col") REFERENCES "table"("col")[ ON DELETE x][ ON UPDATE y]
std::string ForeignKeyClause(const ForeignKeyDef& fk);

std::string CreateTableSql(Dialect dialect, const TableDef& table);
std::string CreateIndexSql(const TableDef& table, const IndexDef& index);

// A default expression as an engine reports it, reduced for comparison: outer parentheses and
// casts ("'user'::text") dropped, quoted text unquoted, true/false as 1/0, keywords lower-case;
// NULL and no default are both nullopt.
std::optional<std::string> NormalizeDefault(std::optional<std::string_view> expr);

// The declared default of `column`, reduced the same way.
std::optional<std::string> DeclaredDefault(const ColumnDef& column);

}  // namespace folio::persistence
