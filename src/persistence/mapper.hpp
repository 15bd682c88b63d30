// The mapper's operations on any mapped record: first-row, all-rows, count and existence lookups,
// and the insert, save and update writes with their before-save hook. Lookups, counts and updates
// see only live rows (deleted_at IS NULL); every value is bound as a parameter; each write runs in
// a transaction of its own. Conditions are written with "?" placeholders.
#pragma once

#include <map>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"
#include "persistence/database.hpp"
#include "persistence/errors.hpp"
#include "persistence/hooks.hpp"
#include "persistence/mapping.hpp"

namespace folio::persistence {

namespace mapper_sql {
// The condition joined with the live-row rule; in parentheses when it holds AND or OR.
std::string Where(const TableDef& table, std::string_view condition);
std::string Select(const TableDef& table, std::string_view select_list, std::string_view condition,
                   bool first_row);
std::string Count(const TableDef& table, std::string_view condition);
std::string Insert(const TableDef& table, const std::vector<std::size_t>& columns,
                   bool returning_id);
// UPDATE ... SET each column ... WHERE id = ? (and live).
std::string UpdateById(const TableDef& table, const std::vector<std::size_t>& columns);
std::string SoftDelete(const TableDef& table, std::string_view condition);
std::string Delete(const TableDef& table, std::string_view condition);
// PostgreSQL: moves the id sequence past `id` after an insert with an explicit id, so that the
// next generated id does not collide with it.
Result<void> AdvanceIdSequence(Executor& ex, const TableDef& table, std::int64_t id,
                               std::source_location where);
}  // namespace mapper_sql

namespace mapper_detail {

// A row sink that keeps the integer in the first column (a count, a new id).
inline auto IntInto(std::int64_t& out) {
  return [&out](const RowReader& row) -> Result<void> {
    auto v = row.Int(0);
    if (!v) return std::move(v).error();
    out = *v;
    return Ok();
  };
}

// Runs one statement that returns no rows; returns how many rows it touched.
Result<std::int64_t> Write(Executor& ex, std::string_view sql, std::span<const Value> params,
                           std::source_location where);
// The same in a transaction of its own.
Result<std::int64_t> WriteInTransaction(Database& db, std::string_view sql,
                                        std::span<const Value> params, std::source_location where);

}  // namespace mapper_detail

// The first live row matching `condition`, smallest id first; RecordNotFound when none.
template <typename R>
Result<R> First(Database& db, std::string_view condition, std::span<const Value> params,
                std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  const std::string sql = mapper_sql::Select(m.table, m.select_list, condition, true);
  std::optional<Result<R>> found;
  auto rows = db.Run(sql, params,
                     [&](const RowReader& row) -> Result<void> {
                       found.emplace(ReadRecord(m, row));
                       if (!*found) return found->error();
                       return Ok();
                     },
                     where, {.reuse = true, .first_row = true});
  if (!rows) return std::move(rows).error();
  return std::move(*found);
}

// All live rows matching `condition` (every live row when it is empty), in the engine's order.
template <typename R>
Result<std::vector<R>> Find(Database& db, std::string_view condition, std::span<const Value> params,
                            std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  const std::string sql = mapper_sql::Select(m.table, m.select_list, condition, false);
  std::vector<R> out;
  auto rows = db.Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        auto r = ReadRecord(m, row);
        if (!r) return std::move(r).error();
        out.push_back(std::move(*r));
        return Ok();
      },
      where);
  if (!rows) return std::move(rows).error();
  return out;
}

// The number of live rows matching `condition`.
template <typename R>
Result<std::int64_t> Count(Database& db, std::string_view condition, std::span<const Value> params,
                           std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  const std::string sql = mapper_sql::Count(m.table, condition);
  std::int64_t count = 0;
  auto rows = db.Run(sql, params, mapper_detail::IntInto(count), where);
  if (!rows) return std::move(rows).error();
  return count;
}

// Whether any live row matches `condition`.
template <typename R>
Result<bool> Exists(Database& db, std::string_view condition, std::span<const Value> params,
                    std::source_location where = std::source_location::current()) {
  auto count = Count<R>(db, condition, params, where);
  if (!count) return std::move(count).error();
  return *count > 0;
}

namespace mapper_detail {

template <typename R>
Result<void> RunHook(R& staged, WriteInfo::Kind kind, std::vector<std::string> changed = {}) {
  auto hook = GetBeforeSave<R>();
  if (!hook) return Ok();
  return hook(staged, WriteInfo(kind, std::move(changed)));
}

// Inserts `staged` (with its id when `with_id`) and writes the new id back.
template <typename R>
Result<void> Insert(Executor& ex, const Mapping<R>& m, R& staged, bool with_id,
                    std::source_location where) {
  std::vector<std::size_t> cols;
  std::vector<Value> params;
  for (std::size_t i = 0; i < m.members.size(); ++i) {
    const ColumnDef& c = m.table.columns[i];
    if (c.kind == ColumnKind::kId && !with_id) continue;
    // An empty text takes the column default, as the database would give it.
    if (c.kind == ColumnKind::kText && c.default_value && IsZero(staged, m.members[i])) {
      (void)SetValue(staged, m.members[i], Value(*c.default_value), c.member);
    }
    cols.push_back(i);
    params.push_back(GetValue(staged, m.members[i]));
  }
  const std::string sql = mapper_sql::Insert(m.table, cols, !with_id);
  std::int64_t id = 0;
  auto rows = ex.Run(sql, params, IntInto(id), where);
  if (!rows) return std::move(rows).error();
  if (with_id) {
    return mapper_sql::AdvanceIdSequence(ex, m.table, static_cast<std::int64_t>(staged.ID), where);
  }
  staged.ID = static_cast<std::uint64_t>(id);
  return Ok();
}

struct Statement {
  std::string sql;
  std::vector<Value> params;
};

// The UPDATE of the live row with staged.ID that writes staged's value of every column but the
// id for which keep(i) holds.
template <typename R, typename Keep>
Statement UpdateById(const Mapping<R>& m, const R& staged, Keep keep) {
  std::vector<std::size_t> cols;
  Statement out;
  for (std::size_t i = 0; i < m.members.size(); ++i) {
    if (m.table.columns[i].kind == ColumnKind::kId || !keep(i)) continue;
    cols.push_back(i);
    out.params.push_back(GetValue(staged, m.members[i]));
  }
  out.params.push_back(Value(staged.ID));
  out.sql = mapper_sql::UpdateById(m.table, cols);
  return out;
}

}  // namespace mapper_detail

// Inserts `record` as a new row: CreatedAt and UpdatedAt set to now, an empty text member with a
// declared default given that default. The id, times and defaults are written back on success.
template <typename R>
Result<void> Create(Database& db, R& record,
                    std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  R staged = record;
  if (auto h = mapper_detail::RunHook(staged, WriteInfo::Kind::kCreate); !h) return h;
  const TimePoint now = db.Now();
  staged.CreatedAt = now;
  staged.UpdatedAt = now;
  auto done = db.Transaction(
      [&](Executor& ex) { return mapper_detail::Insert(ex, m, staged, staged.ID != 0, where); });
  if (!done) return done;
  record = std::move(staged);
  return Ok();
}

// Writes the whole record: a new row when its ID is 0, else every column over the live row with
// that id (UpdatedAt now; a zero CreatedAt keeps the stored one), inserting the row with that id
// when no live row has it.
template <typename R>
Result<void> Save(Database& db, R& record,
                  std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  R staged = record;
  if (auto h = mapper_detail::RunHook(staged, WriteInfo::Kind::kSave); !h) return h;
  const TimePoint now = db.Now();
  staged.UpdatedAt = now;
  if (staged.ID == 0) staged.CreatedAt = now;
  auto done = db.Transaction([&](Executor& ex) -> Result<void> {
    if (staged.ID == 0) return mapper_detail::Insert(ex, m, staged, false, where);
    const auto update = mapper_detail::UpdateById(m, staged, [&](std::size_t i) {
      return m.table.columns[i].name != "created_at" || !IsZero(staged, m.members[i]);
    });
    auto rows = mapper_detail::Write(ex, update.sql, update.params, where);
    if (!rows) return std::move(rows).error();
    if (*rows > 0) return Ok();
    if (staged.CreatedAt == TimePoint{}) staged.CreatedAt = now;
    return mapper_detail::Insert(ex, m, staged, true, where);
  });
  if (!done) return done;
  record = std::move(staged);
  return Ok();
}

// Updates the live row whose id is record.ID with every non-empty member of `record` (not the
// ID) and UpdatedAt now. No such row is not an error; nothing changes then.
template <typename R>
Result<void> UpdateNonZero(Database& db, R& record,
                           std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  R staged = record;
  if (auto h = mapper_detail::RunHook(staged, WriteInfo::Kind::kUpdate); !h) return h;
  staged.UpdatedAt = db.Now();
  const auto update = mapper_detail::UpdateById(
      m, staged, [&](std::size_t i) { return !IsZero(staged, m.members[i]); });
  auto updated = mapper_detail::WriteInTransaction(db, update.sql, update.params, where);
  if (!updated) return std::move(updated).error();
  if (*updated > 0) record = std::move(staged);
  return Ok();
}

// Updates chosen members of the live row whose id is record.ID. `record` is the record object:
// the hook learns which members the update changes against it, then sees it with the new values
// applied, and what the hook alters in it is written too. UpdatedAt becomes now; RecordNotFound
// when no live row has the id. On success `record` holds what was written.
template <typename R>
Result<void> UpdateFields(Database& db, R& record, const FieldValues& values,
                          std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  R staged = record;
  std::vector<bool> write(m.members.size(), false);
  std::vector<std::string> changed;
  for (const auto& [name, value] : values) {
    const int i = m.IndexOf(name);
    if (i < 0) return Error("no member " + name + " in " + m.record);
    const ColumnDef& c = m.table.columns[static_cast<std::size_t>(i)];
    if (c.kind == ColumnKind::kId) return Error("the ID of a row is not updated");
    const auto& member = m.members[static_cast<std::size_t>(i)];
    if (GetValue(record, member) != value) changed.push_back(c.member);
    if (auto ok = SetValue(staged, member, value, c.member); !ok) return ok;
    write[static_cast<std::size_t>(i)] = true;
  }
  const R before_hook = staged;
  if (auto h = mapper_detail::RunHook(staged, WriteInfo::Kind::kUpdate, std::move(changed)); !h) {
    return h;
  }
  staged.ID = record.ID;
  staged.UpdatedAt = db.Now();
  const auto update = mapper_detail::UpdateById(m, staged, [&](std::size_t i) {
    const bool altered_by_hook =
        GetValue(staged, m.members[i]) != GetValue(before_hook, m.members[i]);
    return write[i] || altered_by_hook || m.table.columns[i].name == "updated_at";
  });
  auto updated = mapper_detail::WriteInTransaction(db, update.sql, update.params, where);
  if (!updated) return std::move(updated).error();
  if (*updated == 0) return RecordNotFound();
  record = std::move(staged);
  return Ok();
}

// Sets deleted_at to now on the live rows matching `condition`; returns how many.
template <typename R>
Result<std::int64_t> SoftDelete(Database& db, std::string_view condition,
                                std::span<const Value> params,
                                std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  std::vector<Value> all;
  all.reserve(params.size() + 1);
  all.emplace_back(db.Now());
  for (const Value& p : params) all.push_back(p);
  return mapper_detail::WriteInTransaction(db, mapper_sql::SoftDelete(m.table, condition), all,
                                           where);
}

// Removes the rows matching `condition`, soft-deleted ones included; returns how many.
template <typename R>
Result<std::int64_t> HardDelete(Database& db, std::string_view condition,
                                std::span<const Value> params,
                                std::source_location where = std::source_location::current()) {
  const auto& m = RecordTraits<R>::Get();
  return mapper_detail::WriteInTransaction(db, mapper_sql::Delete(m.table, condition), params,
                                           where);
}

}  // namespace folio::persistence
