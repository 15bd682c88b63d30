/*
 * Builds SQL text from a TableDef and runs writes that return no rows. The builders put a ? where
 * each value goes, so callers must bind values in the order the marks appear. Select, Count,
 * UpdateById and SoftDelete pass their condition through Where, which adds the live-row rule;
 * Delete does not, and with an empty condition it removes every row. The write helpers run
 * finished text, either on a given executor or in a new transaction.
 */
#include "persistence/mapper.hpp"

namespace folio::persistence::mapper_sql {
namespace {

bool HoldsWord(std::string_view s, std::string_view word) {
  // Only a whole word counts: in "brand = ?" the "and" follows an 'r' and is passed over, while
  // the OR in ")OR(" is accepted.
  for (std::size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    const bool left = at == 0 || s[at - 1] == ' ' || s[at - 1] == ')';
    const std::size_t end = at + word.size();
    const bool right = end == s.size() || s[end] == ' ' || s[end] == '(';
    if (left && right) return true;
  }
  return false;
}

std::string Column(const TableDef& table, std::string_view column) {
  return QuoteIdent(table.name) + "." + QuoteIdent(column);
}

}  // namespace

std::string Where(const TableDef& table, std::string_view condition) {
  std::string out;
  if (!condition.empty()) {
    const bool compound = HoldsWord(condition, "AND") || HoldsWord(condition, "OR") ||
                          HoldsWord(condition, "and") || HoldsWord(condition, "or");
    if (compound) {
      // AND binds tighter than OR, so without parentheses a = ? OR b = ? would apply the live-row
      // rule to b alone.
      out += '(';
      out += condition;
      out += ')';
    } else {
      out += condition;
    }
  }
  if (table.HasSoftDelete()) {
    if (!out.empty()) out += " AND ";
    out += Column(table, "deleted_at") + " IS NULL";
  }
  return out.empty() ? out : " WHERE " + out;
}

std::string Select(const TableDef& table, std::string_view select_list, std::string_view condition,
                   bool first_row) {
  std::string sql = "SELECT ";
  sql += select_list;
  sql += " FROM ";
  sql += QuoteIdent(table.name);
  sql += Where(table, condition);
  if (first_row) sql += " ORDER BY " + Column(table, "id") + " LIMIT 1";
  return sql;
}

std::string Count(const TableDef& table, std::string_view condition) {
  return "SELECT count(*) FROM " + QuoteIdent(table.name) + Where(table, condition);
}

std::string Insert(const TableDef& table, const std::vector<std::size_t>& columns,
                   bool returning_id) {
  std::string names;
  std::string marks;
  for (std::size_t i : columns) {
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += QuoteIdent(table.columns[i].name);
    marks += '?';
  }
  std::string sql =
      "INSERT INTO " + QuoteIdent(table.name) + " (" + names + ") VALUES (" + marks + ")";
  if (returning_id) sql += " RETURNING " + QuoteIdent("id");
  return sql;
}

// The id's mark follows those of the SET list, so the id is bound last.
std::string UpdateById(const TableDef& table, const std::vector<std::size_t>& columns) {
  std::string sql = "UPDATE " + QuoteIdent(table.name) + " SET ";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (k > 0) sql += ',';
    sql += QuoteIdent(table.columns[columns[k]].name);
    sql += "=?";
  }
  sql += Where(table, Column(table, "id") + " = ?");
  return sql;
}

// The first mark is the deletion time, ahead of the marks in condition.
std::string SoftDelete(const TableDef& table, std::string_view condition) {
  return "UPDATE " + QuoteIdent(table.name) + " SET " + QuoteIdent("deleted_at") + "=?" +
         Where(table, condition);
}

std::string Delete(const TableDef& table, std::string_view condition) {
  std::string sql = "DELETE FROM " + QuoteIdent(table.name);
  if (!condition.empty()) sql += " WHERE " + std::string(condition);
  return sql;
}

Result<void> AdvanceIdSequence(Executor& ex, const TableDef& table, std::int64_t id,
                               std::source_location where) {
  if (ex.dialect() != Dialect::kPostgres) return Ok();  // SQLite's AUTOINCREMENT follows by itself
  // The id is bound twice, for setval and for the comparison. The comparison only lets the
  // sequence rise: with a last value of 9, inserting id 5 selects no row and setval does not run.
  // The name is quoted because pg_get_serial_sequence parses it as an identifier.
  const Value params[] = {Value(id), Value(QuoteIdent(table.name)), Value(id)};
  auto rows = ex.Run(
      "SELECT setval(s::regclass, ?) FROM pg_get_serial_sequence(?, 'id') AS s "
      "WHERE s IS NOT NULL AND ? > COALESCE(pg_sequence_last_value(s::regclass), 0)",
      params, [](const RowReader&) { return Ok(); }, where);
  if (!rows) return std::move(rows).error();
  return Ok();
}

}  // namespace folio::persistence::mapper_sql

namespace folio::persistence::mapper_detail {

Result<std::int64_t> Write(Executor& ex, std::string_view sql, std::span<const Value> params,
                           std::source_location where) {
  return ex.Run(
      sql, params, [](const RowReader&) { return Ok(); }, where);
}

Result<std::int64_t> WriteInTransaction(Database& db, std::string_view sql,
                                        std::span<const Value> params, std::source_location where) {
  // The transaction body returns no value, so the row count leaves through this variable and is
  // handed out only after the transaction succeeds.
  std::int64_t count = 0;
  auto done = db.Transaction([&](Executor& ex) -> Result<void> {
    auto rows = Write(ex, sql, params, where);
    if (!rows) return std::move(rows).error();
    count = *rows;
    return Ok();
  });
  if (!done) return std::move(done).error();
  return count;
}

}  // namespace folio::persistence::mapper_detail
