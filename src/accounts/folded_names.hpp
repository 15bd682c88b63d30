// The case-folded user names and addresses that lookups and uniqueness checks use. Accounts from
// an earlier version have none; start-up writes them once, in batches, before serving.
#pragma once

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::accounts {

// Sets user.UsernameFold and user.EmailFold from its name and address.
void FoldNames(persistence::model::User& user);

// Writes the folded forms of every account that lacks them; returns the first failure.
Result<void> BackfillFoldedNames();

}  // namespace folio::accounts
