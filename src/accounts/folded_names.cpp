/*
 * Computes the case-folded name and e-mail address of accounts and stores them, either for one
 * account or, batch by batch, for those that have none.
 */
#include "accounts/folded_names.hpp"

#include <vector>

#include "accounts/input_rules.hpp"
#include "persistence/user_repo.hpp"

namespace folio::accounts {
namespace {

constexpr std::int64_t kBatch = 500;

}  // namespace

FoldedNames FoldNames(const persistence::model::User& user) {
  return {FoldCase(user.Username), FoldCase(user.Email)};
}

Result<void> SaveFoldedNames(const persistence::model::User& user) {
  const FoldedNames folded = FoldNames(user);
  return persistence::repo::User.SetUserFolds(user.ID, folded.Username, folded.Email);
}

Result<void> BackfillFoldedNames() {
  // Saved accounts must drop out of ListUsersWithoutFolds, or the loop would fetch them again and
  // never end: with 1200 accounts it takes 500, 500 and 200, then an empty batch returns Ok.
  for (;;) {
    auto batch = persistence::repo::User.ListUsersWithoutFolds(kBatch);
    if (!batch) return std::move(batch).error();
    if (batch->empty()) return Ok();
    // One transaction a batch: a commit per account would make a large upgrade start slowly.
    std::vector<persistence::repo::UserRepo::UserFolds> rows;
    rows.reserve(batch->size());
    for (const persistence::model::User& user : *batch) {
      FoldedNames folded = FoldNames(user);
      rows.push_back({user.ID, std::move(folded.Username), std::move(folded.Email)});
    }
    if (auto saved = persistence::repo::User.SetUserFolds(rows); !saved) return saved;
  }
}

}  // namespace folio::accounts
