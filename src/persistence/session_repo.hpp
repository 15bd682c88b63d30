// Queries on the session keys of stateful refresh tokens, through the process-wide handle.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::persistence::repo {

class SessionRepo {
 public:
  // True when a live session row holds exactly this key.
  Result<bool> IsSessionValid(std::string_view session_key) const;
  // Inserts a new session row holding the key; a duplicate key fails at the unique index.
  Result<void> SaveSession(std::string_view session_key) const;
  // Ends the session (soft delete); a key with no live row is no error.
  Result<void> SoftDeleteSession(std::string_view session_key) const;
  // Removes every session row created before `older_than`, ended ones included; returns how
  // many.
  Result<std::int64_t> PruneSessions(model::TimePoint older_than) const;
};

inline constexpr SessionRepo Session{};

}  // namespace folio::persistence::repo
