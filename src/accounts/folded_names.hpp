// The case-folded user names and addresses that lookups and uniqueness checks use, kept in
// user_folds beside the accounts. Accounts from an earlier version have none; start-up writes
// them once, in batches, before serving.
#pragma once

#include <string>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::accounts {

struct FoldedNames {
  std::string Username;
  std::string Email;
};

// The folded forms of the account's name and address.
FoldedNames FoldNames(const persistence::model::User& user);

// Writes the folded forms of the stored account `user` (its ID set).
Result<void> SaveFoldedNames(const persistence::model::User& user);

// Writes the folded forms of every account that lacks them; returns the first failure.
Result<void> BackfillFoldedNames();

}  // namespace folio::accounts
