/*
 * Stores, looks up and ends sign-in sessions. Each method runs inside WithDB and passes its values
 * as bound parameters, in the order of the question marks in its condition. Ending a session is a
 * soft delete that keeps the row, and PruneSessions is the one method here that deletes rows for
 * good. Errors from the mapper are handed back to the caller.
 */
#include "persistence/session_repo.hpp"

#include <algorithm>

#include "persistence/mapper.hpp"
#include "persistence/record_mappings.hpp"

namespace folio::persistence::repo {

Result<bool> SessionRepo::IsSessionValid(std::string_view session_key) const {
  return WithDB([&](Database& db) -> Result<bool> {
    // Looks at the key alone; GetLiveSession also checks the account.
    const Value params[] = {session_key};
    return Exists<model::Session>(db, "session_key = ?", params);
  });
}

Result<void> SessionRepo::SaveSession(std::string_view session_key) const {
  model::Session s;
  // UserID stays 0, so the session is saved without naming an account.
  s.SessionKey = session_key;
  return CreateSession(s);
}

Result<void> SessionRepo::CreateSession(model::Session& session) const {
  return WithDB([&](Database& db) -> Result<void> { return Create(db, session); });
}

Result<model::Session> SessionRepo::GetLiveSession(std::string_view session_key,
                                                   std::uint64_t user_id) const {
  return WithDB([&](Database& db) -> Result<model::Session> {
    // The user id is bound twice, once for the session's owner and once for the account check. For
    // user 7, a session owned by 7 or 0 matches and one owned by 8 does not. If user 7 is missing
    // or soft-deleted, nothing matches, even though the session row exists.
    const Value params[] = {session_key, user_id, user_id};
    return First<model::Session>(
        db,
        "session_key = ? AND sessions.user_id IN (0, ?) AND EXISTS (SELECT 1 FROM users WHERE "
        "users.id = ? AND users.deleted_at IS NULL)",
        params);
  });
}

Result<void> SessionRepo::TouchSession(std::string_view session_key,
                                       model::TimePoint used_at) const {
  return WithDB([&](Database& db) -> Result<void> {
    const Value params[] = {Value(used_at), session_key};
    // This is hand-written SQL, so it has to exclude soft-deleted rows itself. It sets
    // last_used_at and leaves updated_at alone.
    auto n = mapper_detail::WriteInTransaction(db,
                                               "UPDATE sessions SET last_used_at = ? WHERE "
                                               "session_key = ? AND sessions.deleted_at IS NULL",
                                               params, std::source_location::current());
    // The row count is not examined: touching an unknown or ended session succeeds and changes
    // nothing.
    if (!n) return std::move(n).error();
    return Ok();
  });
}

Result<std::vector<model::Session>> SessionRepo::ListSessions(std::uint64_t user_id) const {
  return WithDB([&](Database& db) -> Result<std::vector<model::Session>> {
    const Value params[] = {user_id};
    auto sessions = Find<model::Session>(db, "user_id = ?", params);
    if (!sessions) return sessions;
    // Sorting by ID gives callers a stable order, as the condition passed to Find asks for none.
    std::sort(sessions->begin(), sessions->end(),
              [](const model::Session& a, const model::Session& b) { return a.ID < b.ID; });
    return sessions;
  });
}

Result<void> SessionRepo::SoftDeleteSession(std::string_view session_key) const {
  return WithDB([&](Database& db) -> Result<void> {
    const Value params[] = {session_key};
    auto n = SoftDelete<model::Session>(db, "session_key = ?", params);
    // Ending a session that is already gone also counts as success, unlike in EndSessionByID.
    if (!n) return std::move(n).error();
    return Ok();
  });
}

Result<std::string> SessionRepo::EndSessionByID(std::uint64_t user_id, std::uint64_t id) const {
  return WithDB([&](Database& db) -> Result<std::string> {
    const Value params[] = {id, user_id};
    // The key is read first because a soft-deleted row can no longer be looked up. Matching on the
    // user as well makes another account's session id come back as not found.
    auto session = First<model::Session>(db, "id = ? AND user_id = ?", params);
    if (!session) return std::move(session).error();
    auto n = SoftDelete<model::Session>(db, "id = ? AND user_id = ?", params);
    if (!n) return std::move(n).error();
    // Zero rows means the session was ended between the read and the delete, so its key is not
    // reported a second time.
    if (*n == 0) return RecordNotFound();
    return std::move(session->SessionKey);
  });
}

Result<std::vector<std::string>> SessionRepo::EndSessionsOfUser(std::uint64_t user_id,
                                                                std::string_view keep_key) const {
  return WithDB([&](Database& db) -> Result<std::vector<std::string>> {
    const Value params[] = {user_id, keep_key};
    // Both calls share one condition, so the keys are collected by the same test that selects the
    // rows to end; the session with keep_key is left out of both.
    constexpr char kCondition[] = "user_id = ? AND session_key <> ?";
    auto sessions = Find<model::Session>(db, kCondition, params);
    if (!sessions) return std::move(sessions).error();
    auto n = SoftDelete<model::Session>(db, kCondition, params);
    if (!n) return std::move(n).error();
    std::vector<std::string> keys;
    keys.reserve(sessions->size());
    for (auto& s : *sessions) keys.push_back(std::move(s.SessionKey));
    return keys;
  });
}

Result<std::int64_t> SessionRepo::PruneSessions(model::TimePoint older_than) const {
  return WithDB([&](Database& db) -> Result<std::int64_t> {
    // Age is counted from creation, so a session still in use is removed too once it is old
    // enough. One created exactly at older_than stays.
    const Value params[] = {older_than};
    // SQLite keeps times as text with the local offset, which does not sort across offset
    // changes; julianday() compares the instants.
    const char* condition = db.dialect() == Dialect::kSqlite
                                ? "julianday(created_at) < julianday(?)"
                                : "created_at < ?";
    return HardDelete<model::Session>(db, condition, params);
  });
}

}  // namespace folio::persistence::repo
