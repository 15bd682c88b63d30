#include "accounts/current_user.hpp"

#include <cstdint>

#include "persistence/user_cache.hpp"

namespace folio::accounts {

// Looks up the gate's user id through the user cache and returns a copy of the record; an absent
// id counts as 0 and skips the lookup.
std::optional<persistence::model::User> GetCurrentUser(const frame::Context& c) {
  const std::uint64_t user_id = c.Value<std::uint64_t>(kUserIDKey).value_or(0);
  if (user_id == 0) return std::nullopt;
  auto user = persistence::repo::CachedUserByID(user_id);
  if (!user || (*user)->ID == 0) return std::nullopt;
  return **user;
}

}  // namespace folio::accounts
