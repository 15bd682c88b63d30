/*
 * Brings the database's tables into line with the declared table definitions. For each table,
 * MigrateTable inspects the catalog, creates the table if it is absent, and otherwise has MakePlan
 * compare the two and ApplySqlite or ApplyPostgres carry out the differences. PostgreSQL is
 * altered in place, while SQLite is rebuilt when ADD COLUMN is not enough. Changes to one table
 * share a transaction, and the first error stops the run. Columns, keys and indexes that exist
 * only in the database are not planned for removal.
 */
#include "persistence/migrate.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "frame/ascii.hpp"
#include "persistence/record_mappings.hpp"
#include "persistence/sqlite_ddl.hpp"

namespace folio::persistence {
namespace {

// One column as the catalog reports it. The type text is engine-specific: lower-cased on SQLite,
// as format_type prints it on PostgreSQL. Only the SQLite inspection fills primary_key, and only
// DiffSqlite reads it.
struct ExistingColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_expr;
  bool primary_key = false;
};

struct ExistingForeignKey {
  std::string name;  // empty where the engine does not report names (SQLite)
  std::string column;
  std::string ref_table;
  std::string ref_column;
};

struct ExistingTable {
  std::string create_sql;  // SQLite only
  std::vector<ExistingColumn> columns;
  std::vector<ExistingForeignKey> foreign_keys;
  std::vector<std::string> indexes;

  // The pointer refers into columns and is valid only while that vector is unchanged.
  const ExistingColumn* Find(std::string_view name) const {
    for (const auto& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

// PostgreSQL turns each flag into its own ALTER step. SQLite needs only any(), since it replaces
// the whole column definition.
struct ColumnDiff {
  bool type = false;
  bool nullability = false;
  bool default_value = false;
  bool any() const { return type || nullability || default_value; }
};

// Holds pointers into the TableDef it was made from, which must outlive the plan and stay
// unchanged.
struct Plan {
  std::vector<const ColumnDef*> missing_columns;
  std::vector<std::pair<const ColumnDef*, ColumnDiff>> differing;
  std::vector<const ForeignKeyDef*> missing_foreign_keys;
  std::vector<const IndexDef*> missing_indexes;
  bool empty() const {
    return missing_columns.empty() && differing.empty() && missing_foreign_keys.empty() &&
           missing_indexes.empty();
  }
};

// Used by every statement here. Reuse is off for statements meant to run once, and first_row is
// off because the catalog queries need all their rows.
constexpr Executor::Options kOnce{.reuse = false, .first_row = false};

Result<std::string> TextAt(const RowReader& row, int col) {
  auto v = row.Text(col);
  if (!v) return std::move(v).error();
  // Copied into a string of its own, so the text stays usable after the row is gone.
  return std::string(*v);
}

Result<std::optional<std::string>> NullableTextAt(const RowReader& row, int col) {
  // NULL is a valid answer here, a column without a default for example, and is kept apart from a
  // failed read, which returns an error.
  if (row.IsNull(col)) return std::optional<std::string>();
  auto v = TextAt(row, col);
  if (!v) return std::move(v).error();
  return std::optional<std::string>(std::move(*v));
}

// Runs a statement without rows.
Result<void> Exec(Executor& ex, std::string_view sql, std::span<const Value> params = {},
                  std::source_location where = std::source_location::current()) {
  auto rows = ex.Run(
      sql, params, [](const RowReader&) { return Ok(); }, where, kOnce);
  if (!rows) return std::move(rows).error();
  return Ok();
}

// The first column of every row, as text.
Result<std::vector<std::string>> Strings(
    Executor& ex, std::string_view sql, std::span<const Value> params,
    std::source_location where = std::source_location::current()) {
  std::vector<std::string> out;
  auto rows = ex.Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        auto v = TextAt(row, 0);
        if (!v) return std::move(v).error();
        out.push_back(std::move(*v));
        return Ok();
      },
      where, kOnce);
  if (!rows) return std::move(rows).error();
  return out;
}

// ---- SQLite ----

Result<std::optional<ExistingTable>> InspectSqlite(Executor& ex, const TableDef& table) {
  const Value name[] = {Value(table.name)};
  auto sql = Strings(ex, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", name);
  if (!sql) return std::move(sql).error();
  // No table is a success with an empty optional, which tells MigrateTable to create it. A failed
  // query is an error instead.
  if (sql->empty()) return std::optional<ExistingTable>();
  ExistingTable t;
  t.create_sql = (*sql)[0];
  auto cols = ex.Run(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", name,
      [&](const RowReader& row) -> Result<void> {
        ExistingColumn c;
        auto n = TextAt(row, 0);
        auto type = TextAt(row, 1);
        auto nn = row.Int(2);
        auto dflt = NullableTextAt(row, 3);
        auto pk = row.Int(4);
        if (!n || !type || !nn || !dflt || !pk) return Error("unexpected table_info row");
        c.name = std::move(*n);
        // Lower-cased so that DiffSqlite's comparison does not depend on how the stored CREATE
        // TABLE spelled the type.
        c.type = frame::AsciiLower(*type);
        c.not_null = *nn != 0;
        c.default_expr = std::move(*dflt);
        // SQLite reports the column's place in the primary key counted from 1, and 0 for a column
        // outside it.
        c.primary_key = *pk != 0;
        t.columns.push_back(std::move(c));
        return Ok();
      },
      std::source_location::current(), kOnce);
  if (!cols) return std::move(cols).error();
  auto fks = ex.Run(
      "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)", name,
      [&](const RowReader& row) -> Result<void> {
        auto from = TextAt(row, 0);
        auto ref = TextAt(row, 1);
        auto to = NullableTextAt(row, 2);
        if (!from || !ref || !to) return Error("unexpected foreign_key_list row");
        // A reference without a column names the other table's primary key.
        t.foreign_keys.push_back({"", *from, *ref, to->value_or("id")});
        return Ok();
      },
      std::source_location::current(), kOnce);
  if (!fks) return std::move(fks).error();
  // The list also holds the indexes SQLite makes for constraints. They do no harm because MakePlan
  // only looks up declared names in it.
  auto idx =
      Strings(ex, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", name);
  if (!idx) return std::move(idx).error();
  t.indexes = std::move(*idx);
  return std::optional<ExistingTable>(std::move(t));
}

ColumnDiff DiffSqlite(const TableDef& table, const ColumnDef& def, const ExistingColumn& have) {
  ColumnDiff d;
  d.type = have.type != ColumnType(Dialect::kSqlite, def.kind);
  // An automatic id must be the table's primary key. When it is not, this is reported as a type
  // difference even if the type text matches, which forces a rebuild.
  if (def.kind == ColumnKind::kId && table.HasAutoId() && !have.primary_key) d.type = true;
  // Key columns are left out, so a catalog that reports them differently from the declaration does
  // not cause a rebuild.
  if (!table.InPrimaryKey(def.name)) d.nullability = have.not_null != def.not_null;
  if (def.kind != ColumnKind::kId) {
    // The stored default is SQL text that can be spelled in several ways, so it is normalised
    // before it is compared with the declared one.
    d.default_value = NormalizeDefault(have.default_expr) != DeclaredDefault(def);
  }
  return d;
}

// SQLite cannot alter a column or add a constraint in place: the table is rebuilt under a new
// name from its own text, with the differing definitions replaced and the missing ones added,
// its rows copied, and its indexes and triggers re-created from their stored text.
Result<void> RebuildSqlite(Executor& ex, const TableDef& table, const ExistingTable& have,
                           const Plan& plan) {
  auto items = SplitTableItems(have.create_sql);
  if (!items) return std::move(items).error();
  std::vector<std::string> out;
  // Counts the output items up to and including the last column. For id, title, PRIMARY KEY(...)
  // it ends at 2, so a new column goes in at index 2, before the key. SQLite requires all columns
  // to precede the table constraints.
  std::size_t after_columns = 0;
  for (const std::string& item : *items) {
    const auto col = ItemColumn(item);
    std::string text = item;
    if (col) {
      for (const auto& [def, diff] : plan.differing) {
        // Only a differing column gets new text. Other items keep their original wording,
        // including columns and constraints the mapping does not know.
        if (def->name == *col) text = ColumnDefinition(Dialect::kSqlite, table, *def);
      }
    }
    out.push_back(std::move(text));
    if (col) after_columns = out.size();
  }
  std::vector<std::string> added;
  for (const ColumnDef* def : plan.missing_columns) {
    added.push_back(ColumnDefinition(Dialect::kSqlite, table, *def));
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(after_columns), added.begin(), added.end());
  // Foreign keys are table constraints, so they go at the end, after the added columns.
  for (const ForeignKeyDef* fk : plan.missing_foreign_keys) out.push_back(ForeignKeyClause(*fk));

  const std::string tmp = table.name + "__folio_rebuild";
  std::string create = "CREATE TABLE " + QuoteIdent(tmp) + " (";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) create += ',';
    create += out[i];
  }
  create += ")";

  // Only columns the old table already has are copied. The added ones are left out of the INSERT
  // and take their default, or NULL. Naming the columns on both sides keeps values matched by
  // name.
  std::string copied;
  for (const auto& c : have.columns) {
    if (!copied.empty()) copied += ',';
    copied += QuoteIdent(c.name);
  }

  const Value name[] = {Value(table.name)};
  // Read before the table is dropped, because the drop removes its indexes and triggers too.
  // Automatic indexes have no stored SQL and are skipped; the constraints in the new CREATE TABLE
  // bring them back.
  auto saved = Strings(ex,
                       "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', "
                       "'trigger') AND sql IS NOT NULL",
                       name);
  if (!saved) return std::move(saved).error();
  // sqlite_sequence exists once any AUTOINCREMENT table does; its counter for this table is
  // carried over so that ids of deleted rows are not handed out again.
  auto has_seq = Strings(
      ex, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'", {});
  if (!has_seq) return std::move(has_seq).error();
  // Stays empty when the table has no counter, and the restore step at the end is then skipped.
  // The value must be read before the drop, which deletes the counter.
  std::vector<std::string> seq;
  if (!has_seq->empty()) {
    auto found = Strings(ex, "SELECT seq FROM sqlite_sequence WHERE name = ?", name);
    if (!found) return std::move(found).error();
    seq = std::move(*found);
  }

  // The order matters: the rows are copied while both tables exist, then the old table is dropped
  // to free its name, then the new one takes that name.
  if (auto r = Exec(ex, create); !r) return r;
  if (auto r = Exec(ex, "INSERT INTO " + QuoteIdent(tmp) + " (" + copied + ") SELECT " + copied +
                            " FROM " + QuoteIdent(table.name));
      !r) {
    return r;
  }
  if (auto r = Exec(ex, "DROP TABLE " + QuoteIdent(table.name)); !r) return r;
  if (auto r = Exec(ex, "ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(table.name));
      !r) {
    return r;
  }
  // Run after the rename, since the stored statements name the original table, and after the drop,
  // which has freed the index and trigger names.
  for (const std::string& sql : *saved) {
    if (auto r = Exec(ex, sql); !r) return r;
  }
  if (!seq.empty()) {
    // The order matches the marks of the INSERT below: counter, then name. The DELETE takes only
    // the second element.
    const Value keep[] = {Value(seq[0]), Value(table.name)};
    // Copying rows into an AUTOINCREMENT table may already have made a counter, and the rename
    // carries it to this name. It is removed first, since sqlite_sequence would accept a second
    // row for the same table.
    if (auto r = Exec(ex, "DELETE FROM sqlite_sequence WHERE name = ?", std::span(keep + 1, 1));
        !r) {
      return r;
    }
    // The counter was read as text, hence the cast. The larger of it and the highest id wins: a
    // counter of 12 with a highest id of 9 stays 12, so the next id is 13. On an empty table the
    // inner max is NULL and becomes 0, and the aggregate still gives one row.
    if (auto r = Exec(ex,
                      "INSERT INTO sqlite_sequence (seq, name) SELECT max(CAST(? AS integer), "
                      "coalesce(max(id), 0)), ? FROM " +
                          QuoteIdent(table.name),
                      keep);
        !r) {
      return r;
    }
  }
  return Ok();
}

Result<void> ApplySqlite(Executor& ex, const TableDef& table, const ExistingTable& have,
                         const Plan& plan) {
  // A changed column or a new foreign key always needs a rebuild. Missing columns need one only in
  // the cases tested below, and missing indexes never do.
  bool rebuild = !plan.differing.empty() || !plan.missing_foreign_keys.empty();
  for (const ColumnDef* def : plan.missing_columns) {
    // ADD COLUMN cannot add a key, nor a NOT NULL column without a default.
    if (def->kind == ColumnKind::kId || table.InPrimaryKey(def->name) ||
        (def->not_null && !def->default_value)) {
      rebuild = true;
    }
  }
  if (rebuild) {
    // The rebuild adds the missing columns as well, so the ADD COLUMN loop belongs to the other
    // branch only.
    if (auto r = RebuildSqlite(ex, table, have, plan); !r) return r;
  } else {
    for (const ColumnDef* def : plan.missing_columns) {
      if (auto r = Exec(ex, "ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " +
                                ColumnDefinition(Dialect::kSqlite, table, *def));
          !r) {
        return r;
      }
    }
  }
  // Comes last on both paths, because a missing index may cover a column that was only just added.
  for (const IndexDef* idx : plan.missing_indexes) {
    if (auto r = Exec(ex, CreateIndexSql(table, *idx)); !r) return r;
  }
  return Ok();
}

// ---- PostgreSQL ----

Result<std::optional<ExistingTable>> InspectPostgres(Executor& ex, const TableDef& table) {
  const Value name[] = {Value(table.name)};
  // The catalog's name type is cast to text for the reader. The search is limited to the current
  // schema, so a table of the same name elsewhere is not mistaken for this one.
  auto found = Strings(ex,
                       "SELECT tablename::text FROM pg_catalog.pg_tables WHERE schemaname = "
                       "current_schema() AND tablename = ?",
                       name);
  if (!found) return std::move(found).error();
  if (found->empty()) return std::optional<ExistingTable>();
  ExistingTable t;
  // The LEFT JOIN keeps columns that have no default. Positive attnum values leave out system
  // columns, and attisdropped leaves out removed columns, which PostgreSQL keeps in its catalog.
  auto cols = ex.Run(
      "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
      "pg_get_expr(d.adbin, d.adrelid) FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE n.nspname = current_schema() AND c.relname = ? AND a.attnum > 0 AND NOT "
      "a.attisdropped ORDER BY a.attnum",
      name,
      [&](const RowReader& row) -> Result<void> {
        ExistingColumn c;
        auto n = TextAt(row, 0);
        auto type = TextAt(row, 1);
        auto nn = row.Bool(2);
        auto dflt = NullableTextAt(row, 3);
        if (!n || !type || !nn || !dflt) return Error("unexpected pg_attribute row");
        c.name = std::move(*n);
        c.type = std::move(*type);
        c.not_null = *nn;
        c.default_expr = std::move(*dflt);
        t.columns.push_back(std::move(c));
        return Ok();
      },
      std::source_location::current(), kOnce);
  if (!cols) return std::move(cols).error();
  // Takes the first column on each side of a constraint, which is the whole key for the
  // single-column foreign keys declared here.
  auto fks = ex.Run(
      "SELECT con.conname::text, a.attname::text, rc.relname::text, ra.attname::text "
      "FROM pg_catalog.pg_constraint con "
      "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_class rc ON rc.oid = con.confrelid "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1] "
      "JOIN pg_catalog.pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = "
      "con.confkey[1] "
      "WHERE con.contype = 'f' AND n.nspname = current_schema() AND c.relname = ?",
      name,
      [&](const RowReader& row) -> Result<void> {
        auto cn = TextAt(row, 0);
        auto col = TextAt(row, 1);
        auto ref = TextAt(row, 2);
        auto ref_col = TextAt(row, 3);
        if (!cn || !col || !ref || !ref_col) return Error("unexpected pg_constraint row");
        t.foreign_keys.push_back({*cn, *col, *ref, *ref_col});
        return Ok();
      },
      std::source_location::current(), kOnce);
  if (!fks) return std::move(fks).error();
  auto idx = Strings(ex,
                     "SELECT indexname::text FROM pg_catalog.pg_indexes WHERE schemaname = "
                     "current_schema() AND tablename = ?",
                     name);
  if (!idx) return std::move(idx).error();
  t.indexes = std::move(*idx);
  return std::optional<ExistingTable>(std::move(t));
}

// The type as the catalog prints it (format_type), which spells timestamptz out.
std::string_view PostgresTypeName(ColumnKind kind) {
  // Signed, unsigned and id columns are all stored as bigint. These spellings must match
  // format_type exactly, or DiffPostgres would report a type change on every run.
  switch (kind) {
    case ColumnKind::kId:
    case ColumnKind::kUint:
    case ColumnKind::kInt:
      return "bigint";
    case ColumnKind::kText:
      return "text";
    case ColumnKind::kBool:
      return "boolean";
    case ColumnKind::kTime:
    case ColumnKind::kNullableTime:
      return "timestamp with time zone";
  }
  return "text";
}

ColumnDiff DiffPostgres(const TableDef& table, const ColumnDef& def, const ExistingColumn& have) {
  ColumnDiff d;
  d.type = have.type != PostgresTypeName(def.kind);
  // Key columns are exempt because PostgreSQL makes them NOT NULL by itself, whatever the
  // declaration says.
  if (!table.InPrimaryKey(def.name)) d.nullability = have.not_null != def.not_null;
  // The id's default is its sequence.
  if (def.kind != ColumnKind::kId) {
    d.default_value = NormalizeDefault(have.default_expr) != DeclaredDefault(def);
  }
  return d;
}

Result<void> ApplyPostgres(Executor& ex, const TableDef& table, const Plan& plan) {
  const std::string alter = "ALTER TABLE " + QuoteIdent(table.name) + " ";
  // Columns come first, since the foreign keys and indexes added further down may name them.
  for (const ColumnDef* def : plan.missing_columns) {
    if (auto r =
            Exec(ex, alter + "ADD COLUMN " + ColumnDefinition(Dialect::kPostgres, table, *def));
        !r) {
      return r;
    }
  }
  for (const auto& [def, diff] : plan.differing) {
    const std::string col = "ALTER COLUMN " + QuoteIdent(def->name) + " ";
    std::vector<std::string> steps;
    if (diff.type) {
      const std::string type(ColumnType(Dialect::kPostgres, def->kind));
      // USING converts the stored values with an explicit cast, needed where PostgreSQL has no
      // automatic conversion between the two types. A value that cannot be cast fails the
      // statement.
      steps.push_back(col + "TYPE " + type + " USING " + QuoteIdent(def->name) + "::" + type);
    }
    // SET NOT NULL is refused while a stored row holds NULL in the column, and that error ends the
    // migration.
    if (diff.nullability) steps.push_back(col + (def->not_null ? "SET NOT NULL" : "DROP NOT NULL"));
    if (diff.default_value) {
      steps.push_back(col + (def->default_value ? "SET DEFAULT " + DefaultLiteral(*def)
                                                : std::string("DROP DEFAULT")));
    }
    // Each step is a statement of its own, in the order type, nullability, default. A failure
    // leaves the remaining steps unrun.
    for (const auto& step : steps) {
      if (auto r = Exec(ex, alter + step); !r) return r;
    }
  }
  for (const ForeignKeyDef* fk : plan.missing_foreign_keys) {
    if (auto r = Exec(ex, alter + "ADD " + ForeignKeyClause(*fk)); !r) return r;
  }
  for (const IndexDef* idx : plan.missing_indexes) {
    if (auto r = Exec(ex, CreateIndexSql(table, *idx)); !r) return r;
  }
  return Ok();
}

// ---- both ----

Plan MakePlan(Dialect dialect, const TableDef& table, const ExistingTable& have) {
  Plan plan;
  // Walks the declared columns only, so a column found just in the database never enters the plan.
  for (const auto& def : table.columns) {
    const ExistingColumn* col = have.Find(def.name);
    if (col == nullptr) {
      plan.missing_columns.push_back(&def);
      continue;
    }
    const ColumnDiff diff =
        dialect == Dialect::kSqlite ? DiffSqlite(table, def, *col) : DiffPostgres(table, def, *col);
    if (diff.any()) plan.differing.emplace_back(&def, diff);
  }
  for (const auto& fk : table.foreign_keys) {
    // A key counts as present by name or by the same column and target. SQLite reports no names,
    // so there only the second test can match, while on PostgreSQL a key under another name is not
    // added twice. Delete and update actions are not compared.
    const bool present =
        std::any_of(have.foreign_keys.begin(), have.foreign_keys.end(), [&](const auto& h) {
          return h.name == fk.name || (h.column == fk.column && h.ref_table == fk.ref_table &&
                                       h.ref_column == fk.ref_column);
        });
    if (!present) plan.missing_foreign_keys.push_back(&fk);
  }
  for (const auto& idx : table.indexes) {
    // Indexes are matched by name alone, so a change to a declared index takes effect only under a
    // new name.
    if (std::find(have.indexes.begin(), have.indexes.end(), idx.name) == have.indexes.end()) {
      plan.missing_indexes.push_back(&idx);
    }
  }
  return plan;
}

Result<void> MigrateTable(Database& db, const TableDef& table) {
  const Dialect dialect = db.dialect();
  std::optional<ExistingTable> have;
  // Inspection only reads, so it uses a plain connection and leaves the transaction for the case
  // where something must change.
  auto inspected = db.WithConnection([&](Executor& ex) -> Result<void> {
    auto t = dialect == Dialect::kSqlite ? InspectSqlite(ex, table) : InspectPostgres(ex, table);
    if (!t) return std::move(t).error();
    have = std::move(*t);
    return Ok();
  });
  if (!inspected) return inspected;
  if (!have) {
    // The table and its indexes are made together, so a failed index is reported as a failure of
    // the whole creation.
    return db.Transaction([&](Executor& ex) -> Result<void> {
      if (auto r = Exec(ex, CreateTableSql(dialect, table)); !r) return r;
      for (const auto& idx : table.indexes) {
        if (auto r = Exec(ex, CreateIndexSql(table, idx)); !r) return r;
      }
      return Ok();
    });
  }
  // The plan points into table, and both it and the inspected state live until the transaction
  // below has finished.
  const Plan plan = MakePlan(dialect, table, *have);
  if (plan.empty()) return Ok();  // nothing written, not even an empty transaction
  return db.Transaction([&](Executor& ex) {
    return dialect == Dialect::kSqlite ? ApplySqlite(ex, table, *have, plan)
                                       : ApplyPostgres(ex, table, plan);
  });
}

}  // namespace

// Tables are handled in the given order, each in its own transaction, so those before a failure
// stay migrated. PostgreSQL refuses a foreign key to a table that does not exist, so a referenced
// table must come before the one that refers to it.
Result<void> AutoMigrate(Database& db, std::span<const TableDef* const> tables) {
  for (const TableDef* table : tables) {
    if (auto r = MigrateTable(db, *table); !r) return r;
  }
  return Ok();
}

// Runs the migration for the tables from SchemaTables on the database from RequireDB, and returns
// the latter's error before touching any table.
Result<void> migrate() {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  return AutoMigrate(**db, SchemaTables());
}

}  // namespace folio::persistence
