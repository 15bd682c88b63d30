/*
 * Records, lists and prunes audit events; each method first obtains the handle and passes on the
 * error if there is none. Listing and pruning share one time condition with opposite operators, so
 * an event exactly at the given time is listed by `since` but kept by a prune.
 */
#include "persistence/audit_repo.hpp"

#include <algorithm>
#include <string>

#include "persistence/mapper.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::persistence::repo {
namespace {

// SQLite keeps times as text with the local offset, which does not sort across offset changes;
// julianday() compares the instants.
std::string TimeAtLeast(Dialect dialect, bool at_least) {
  // On SQLite both sides are converted: 12:00+02:00 is an earlier instant than 11:00+00:00,
  // although its text sorts later.
  const char* op = at_least ? " >= " : " < ";
  if (dialect == Dialect::kSqlite) {
    return std::string("julianday(\"created_at\")") + op + "julianday(?)";
  }
  return std::string("\"created_at\"") + op + "?";
}

}  // namespace

Result<void> AuditRepo::RecordEvent(model::AuditEvent& event) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  // One clock reading serves both columns and the write-back below, so the caller's record agrees
  // with the row.
  const model::TimePoint now = (*db)->Now();
  // Placeholders bind by position, so this order must stay that of the column list in kSql.
  const Value params[] = {now,
                          now,
                          event.UserID == 0 ? Value::Null(ValueType::kInt) : Value(event.UserID),
                          event.Kind,
                          event.ClientAddress,
                          event.UserAgent};
  std::int64_t id = 0;
  constexpr char kSql[] =
      "INSERT INTO \"audit_events\" (\"created_at\",\"updated_at\",\"user_id\",\"kind\","
      "\"client_address\",\"user_agent\") VALUES (?,?,?,?,?,?) RETURNING \"id\"";
  auto done = (*db)->Transaction([&](Executor& ex) -> Result<void> {
    auto rows = ex.Run(kSql, params, mapper_detail::IntInto(id), std::source_location::current());
    if (!rows) return std::move(rows).error();
    return Ok();
  });
  // The event is written to only after the transaction succeeded; on failure the caller's id and
  // times are untouched.
  if (!done) return done;
  event.ID = static_cast<std::uint64_t>(id);
  event.CreatedAt = now;
  event.UpdatedAt = now;
  return Ok();
}

Result<std::vector<model::AuditEvent>> AuditRepo::ListEvents(const AuditFilter& filter) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const auto& m = RecordTraits<model::AuditEvent>::Get();
  std::string sql =
      "SELECT " + m.select_list + " FROM \"audit_events\" WHERE \"deleted_at\" IS NULL";
  std::vector<Value> params;
  if (filter.user_id) {
    sql += " AND \"user_id\" = ?";
    params.emplace_back(*filter.user_id);
  }
  if (filter.since) {
    sql += " AND " + TimeAtLeast((*db)->dialect(), true);
    params.emplace_back(*filter.since);
  }
  // Newest first, so that LIMIT keeps the latest rows; the reversal at the end restores the order.
  // Of ids 1 to 5, a limit of 2 fetches 5 and 4 and returns 4 and 5.
  sql += " ORDER BY \"id\" DESC LIMIT ?";
  // A negative limit becomes 0 and returns nothing; SQLite would take it as no limit, and
  // PostgreSQL would reject the statement.
  params.emplace_back(std::max<std::int64_t>(filter.limit, 0));
  std::vector<model::AuditEvent> out;
  auto rows = (*db)->Run(sql, params,
                         [&](const RowReader& row) -> Result<void> {
                           auto r = ReadRecord(m, row);
                           if (!r) return std::move(r).error();
                           out.push_back(std::move(*r));
                           return Ok();
                         },
                         std::source_location::current(), {.reuse = false});
  if (!rows) return std::move(rows).error();
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::int64_t> AuditRepo::PruneEvents(model::TimePoint older_than) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {older_than};
  return HardDelete<model::AuditEvent>(**db, TimeAtLeast((*db)->dialect(), false), params);
}

}  // namespace folio::persistence::repo
