/*
 * Turns table declarations into DDL for SQLite or PostgreSQL and reduces default expressions to a
 * form that can be compared. CreateTableSql joins the column definitions, the primary key and the
 * foreign key clauses into one statement. A declared default and one reported by an engine both
 * end in NormalizeDefault, so equal defaults compare equal however they were written. The
 * functions share no state.
 */
#include "persistence/schema.hpp"

#include <algorithm>

#include "frame/ascii.hpp"
#include "persistence/database.hpp"

namespace folio::persistence {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The index of the first character outside quotes for which stop(i, depth) holds, `depth` being
// the parenthesis depth just after that character; npos when there is none.
template <typename Stop>
std::size_t FindOutsideQuotes(std::string_view s, Stop stop) {
  // A doubled quote needs no special case: in 'it''s' the second quote closes the text and the
  // third reopens it at once, so the scan stays in step.
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (stop(i, depth)) return i;
  }
  return std::string_view::npos;
}

// True when s[0] is '(' and its match is the last character.
bool WrappedInParens(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
  // Checking both ends is not enough: "(1)+(2)" starts and ends with parentheses, but the first
  // one closes at index 2, so nothing may be stripped.
  const std::size_t match =
      FindOutsideQuotes(s, [&](std::size_t i, int depth) { return s[i] == ')' && depth == 0; });
  return match == s.size() - 1;
}

// Drops a trailing "::type" outside quotes and parentheses, as PostgreSQL prints defaults.
std::string_view DropCast(std::string_view s) {
  // The first cast at depth 0 ends the value, so a chain such as x::a::b goes in one cut. In
  // 'a::b'::text the quoted colons are ignored and 'a::b' remains.
  const std::size_t cast = FindOutsideQuotes(s, [&](std::size_t i, int depth) {
    return depth == 0 && s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':';
  });
  return cast == std::string_view::npos ? s : Trim(s.substr(0, cast));
}

}  // namespace

const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

bool TableDef::InPrimaryKey(std::string_view column) const {
  return std::find(primary_key.begin(), primary_key.end(), column) != primary_key.end();
}

// Both the name and the kind must match; an "id" column of another kind is treated as an ordinary
// column.
bool TableDef::HasAutoId() const {
  const ColumnDef* id = Find("id");
  return id != nullptr && id->kind == ColumnKind::kId;
}

std::string_view ColumnType(Dialect dialect, ColumnKind kind) {
  const bool pg = dialect == Dialect::kPostgres;
  switch (kind) {
    case ColumnKind::kId:
    case ColumnKind::kUint:
    case ColumnKind::kInt:
      return pg ? "bigint" : "integer";
    case ColumnKind::kText:
      return "text";
    case ColumnKind::kBool:
      return pg ? "boolean" : "numeric";
    case ColumnKind::kTime:
    case ColumnKind::kNullableTime:
      return pg ? "timestamptz" : "datetime";
  }
  return "text";
}

// The column must have a default, since the optional is read unchecked. Text is quoted, so it's
// becomes 'it''s'; other kinds are copied as they stand and must already be valid SQL.
std::string DefaultLiteral(const ColumnDef& column) {
  const std::string& v = *column.default_value;
  if (column.kind != ColumnKind::kText) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ColumnDefinition(Dialect dialect, const TableDef& table, const ColumnDef& column) {
  std::string out = QuoteIdent(column.name);
  out += ' ';
  // The early returns leave out NOT NULL and DEFAULT for the automatic id, whatever the column
  // declares.
  if (column.kind == ColumnKind::kId && table.HasAutoId()) {
    if (dialect == Dialect::kSqlite) return out + "integer PRIMARY KEY AUTOINCREMENT";
    return out + "bigserial";
  }
  out += ColumnType(dialect, column.kind);
  if (column.not_null) out += " NOT NULL";
  if (column.default_value) out += " DEFAULT " + DefaultLiteral(column);
  return out;
}

std::string ForeignKeyClause(const ForeignKeyDef& fk) {
  std::string out = "CONSTRAINT " + QuoteIdent(fk.name) + " FOREIGN KEY (" + QuoteIdent(fk.column) +
                    ") REFERENCES " + QuoteIdent(fk.ref_table) + "(" + QuoteIdent(fk.ref_column) +
                    ")";
  // The actions are SQL keywords, so unlike the names they are appended unquoted.
  if (!fk.on_delete.empty()) out += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty()) out += " ON UPDATE " + fk.on_update;
  return out;
}

std::string CreateTableSql(Dialect dialect, const TableDef& table) {
  std::string out = "CREATE TABLE " + QuoteIdent(table.name) + " (";
  bool first = true;
  auto item = [&](const std::string& text) {
    if (!first) out += ',';
    first = false;
    out += text;
  };
  for (const auto& c : table.columns) item(ColumnDefinition(dialect, table, c));
  // SQLite's id carries its key on the column (AUTOINCREMENT requires that).
  const bool key_on_column = dialect == Dialect::kSqlite && table.HasAutoId();
  if (!table.primary_key.empty() && !key_on_column) {
    std::string pk = "PRIMARY KEY (";
    for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
      if (i > 0) pk += ',';
      pk += QuoteIdent(table.primary_key[i]);
    }
    item(pk + ")");
  }
  for (const auto& fk : table.foreign_keys) item(ForeignKeyClause(fk));
  out += ')';
  return out;
}

std::string CreateIndexSql(const TableDef& table, const IndexDef& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
         QuoteIdent(index.name) + " ON " + QuoteIdent(table.name) + "(" + QuoteIdent(index.column) +
         ")";
}

std::optional<std::string> NormalizeDefault(std::optional<std::string_view> expr) {
  if (!expr) return std::nullopt;
  std::string_view s = Trim(*expr);
  // Removing one layer can expose another, so this repeats until nothing changes. ('user'::text)
  // loses its parentheses, then its cast, and the next round leaves 'user' alone. Each change
  // shortens the text, so the loop ends.
  for (;;) {
    const std::string_view before = s;
    while (WrappedInParens(s)) s = Trim(s.substr(1, s.size() - 2));
    s = DropCast(s);
    if (s == before) break;
  }
  if (s.empty()) return std::nullopt;
  // Quoted text returns before the keyword tests, so 'null' stays a word and '' gives an empty
  // string, which differs from no default.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    const char q = s.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      // Skips the second half of a doubled quote. The bound keeps the closing quote from being
      // taken for that half.
      if (s[i] == q && i + 2 < s.size() && s[i + 1] == q) ++i;
    }
    return out;
  }
  std::string word = frame::AsciiLower(s);
  if (word == "null") return std::nullopt;
  if (word == "true") return "1";
  if (word == "false") return "0";
  return word;
}

std::optional<std::string> DeclaredDefault(const ColumnDef& column) {
  if (!column.default_value) return std::nullopt;
  // Going through the literal keeps the kind visible: a boolean true becomes "1", while the text
  // 'true' stays "true".
  return NormalizeDefault(DefaultLiteral(column));
}

}  // namespace folio::persistence
