#include "persistence/session_repo.hpp"

#include "persistence/mapper.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::persistence::repo {

Result<bool> SessionRepo::IsSessionValid(std::string_view session_key) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {session_key};
  return Exists<model::Session>(**db, "session_key = ?", params);
}

Result<void> SessionRepo::SaveSession(std::string_view session_key) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  model::Session s;
  s.SessionKey = session_key;
  return Create(**db, s);
}

Result<void> SessionRepo::SoftDeleteSession(std::string_view session_key) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {session_key};
  auto n = SoftDelete<model::Session>(**db, "session_key = ?", params);
  if (!n) return std::move(n).error();
  return Ok();
}

Result<std::int64_t> SessionRepo::PruneSessions(model::TimePoint older_than) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {older_than};
  // SQLite keeps times as text with the local offset, which does not sort across offset
  // changes; julianday() compares the instants.
  const char* condition = (*db)->dialect() == Dialect::kSqlite
                              ? "julianday(created_at) < julianday(?)"
                              : "created_at < ?";
  return HardDelete<model::Session>(**db, condition, params);
}

}  // namespace folio::persistence::repo
