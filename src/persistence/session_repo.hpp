// Queries on the sessions behind stateful tokens, through the process-wide handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::persistence::repo {

class SessionRepo {
 public:
  // True when a live session row holds exactly this key.
  Result<bool> IsSessionValid(std::string_view session_key) const;
  // Inserts a new session row holding the key; a duplicate key fails at the unique index.
  Result<void> SaveSession(std::string_view session_key) const;
  // Inserts `session` (key, account, user agent, address); its id and times are written back.
  Result<void> CreateSession(model::Session& session) const;
  // The live session with this key when it belongs to account `user_id` (or to no recorded
  // account, as rows from before accounts were recorded do) and that account is live;
  // RecordNotFound otherwise.
  Result<model::Session> GetLiveSession(std::string_view session_key, std::uint64_t user_id) const;
  // Sets the last use of the live session with this key.
  Result<void> TouchSession(std::string_view session_key, model::TimePoint used_at) const;
  // The account's live sessions, oldest first.
  Result<std::vector<model::Session>> ListSessions(std::uint64_t user_id) const;
  // Ends the session (soft delete); a key with no live row is no error.
  Result<void> SoftDeleteSession(std::string_view session_key) const;
  // Ends the account's live session with this id and returns its key; RecordNotFound when the
  // account has no such live session.
  Result<std::string> EndSessionByID(std::uint64_t user_id, std::uint64_t id) const;
  // Ends every live session of the account except the one holding `keep_key` (none when empty)
  // and returns the keys it ended.
  Result<std::vector<std::string>> EndSessionsOfUser(std::uint64_t user_id,
                                                     std::string_view keep_key) const;
  // Removes every session row created before `older_than`, ended ones included; returns how
  // many.
  Result<std::int64_t> PruneSessions(model::TimePoint older_than) const;
};

inline constexpr SessionRepo Session{};

}  // namespace folio::persistence::repo
