#include "accounts/folded_names.hpp"

#include "accounts/input_rules.hpp"
#include "persistence/user_repo.hpp"

namespace folio::accounts {
namespace {

constexpr std::int64_t kBatch = 500;

}  // namespace

void FoldNames(persistence::model::User& user) {
  user.UsernameFold = FoldCase(user.Username);
  user.EmailFold = FoldCase(user.Email);
}

Result<void> BackfillFoldedNames() {
  for (;;) {
    auto batch = persistence::repo::User.ListUsersWithoutFolds(kBatch);
    if (!batch) return std::move(batch).error();
    if (batch->empty()) return Ok();
    for (persistence::model::User& user : *batch) {
      FoldNames(user);
      auto set = persistence::repo::User.SetUserFolds(user.ID, user.UsernameFold, user.EmailFold);
      if (!set) return set;
    }
  }
}

}  // namespace folio::accounts
