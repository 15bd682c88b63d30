/*
 * Turns each call into an SQL condition or statement with "?" placeholders and an array of values
 * in the same order, and hands both to the mapper. Most methods reach the database through WithDB;
 * those on folded names take the handle from RequireDB and return its error first. Folded names
 * live in their own table, user_folds, which SetUserFolds fills and the fold lookups read through
 * a subquery. The class holds no data, so calls share only the database.
 */
#include "persistence/user_repo.hpp"

#include <algorithm>
#include <string>

#include "persistence/record_mappings.hpp"

namespace folio::persistence::repo {

using model::OidcConfig;
using model::UserOpenID;

// Value copies the text into its own string, so the parameter does not depend on the caller's
// buffer once the array is built.
Result<model::User> UserRepo::GetUserByEmail(std::string_view email) const {
  return WithDB([&](Database& db) -> Result<model::User> {
    const Value params[] = {email};
    return First<model::User>(db, "email = ?", params);
  });
}

// CachedUserByID loads through this when its thread holds no current record for the id.
Result<model::User> UserRepo::GetUserByID(std::uint64_t id) const {
  return WithDB([&](Database& db) -> Result<model::User> {
    const Value params[] = {id};
    return First<model::User>(db, "id = ?", params);
  });
}

// The text is bound twice because each "?" takes its own value. It may match one account's name
// and another's address; the smallest id then wins.
Result<model::User> UserRepo::GetUserByUsernameOrEmail(std::string_view username_or_email) const {
  return WithDB([&](Database& db) -> Result<model::User> {
    const Value params[] = {username_or_email, username_or_email};
    return First<model::User>(db, "username = ? OR email = ?", params);
  });
}

Result<model::User> UserRepo::GetUserByUsername(std::string_view username) const {
  return WithDB([&](Database& db) -> Result<model::User> {
    const Value params[] = {username};
    return First<model::User>(db, "username = ?", params);
  });
}

// Looks at live accounts only, while a deleted account's name stays taken, so false does not
// promise that CreateUser will succeed with this name.
Result<bool> UserRepo::CheckUsernameExists(std::string_view username) const {
  return WithDB([&](Database& db) -> Result<bool> {
    const Value params[] = {username};
    return Exists<model::User>(db, "username = ?", params);
  });
}

// Compares the address as given; CheckEmailFoldTaken is the check that works on the folded form.
Result<bool> UserRepo::CheckEmailExists(std::string_view email) const {
  return WithDB([&](Database& db) -> Result<bool> {
    const Value params[] = {email};
    return Exists<model::User>(db, "email = ?", params);
  });
}

// The empty condition selects every live account. Find is asked for no order, so the list is
// sorted here by id.
Result<std::vector<model::User>> UserRepo::ListUsers() const {
  return WithDB([&](Database& db) -> Result<std::vector<model::User>> {
    auto users = Find<model::User>(db, "", {});
    if (!users) return users;
    std::sort(users->begin(), users->end(),
              [](const model::User& a, const model::User& b) { return a.ID < b.ID; });
    return users;
  });
}

// The subquery finds the account's id by the folded address, and the outer query reads the account
// itself. The caller must fold the address in the same way as the text given to SetUserFolds,
// since nothing is folded here.
Result<model::User> UserRepo::GetUserByEmailFold(std::string_view email_fold) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {email_fold};
  return First<model::User>(
      **db, "id IN (SELECT user_id FROM user_folds WHERE email_fold = ? AND deleted_at IS NULL)",
      params);
}

// Leaving out one id lets an account keep its own name: if only account 7 has the fold "editor",
// the answer is false for except_id 7 and true for except_id 8.
Result<bool> UserRepo::CheckUsernameFoldTaken(std::string_view username_fold,
                                              std::uint64_t except_id) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {username_fold, except_id};
  return Exists<model::User>(**db,
                             "id IN (SELECT user_id FROM user_folds WHERE username_fold = ? AND "
                             "deleted_at IS NULL) AND id <> ?",
                             params);
}

Result<bool> UserRepo::CheckEmailFoldTaken(std::string_view email_fold) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {email_fold};
  return Exists<model::User>(
      **db, "id IN (SELECT user_id FROM user_folds WHERE email_fold = ? AND deleted_at IS NULL)",
      params);
}

// The statement is written out in full, without a live-row condition, so deleted accounts are
// found too. Once a caller has stored folds for one batch, those accounts drop out and the next
// call returns the following ids. The user_id column must not hold NULL: a single one would make
// NOT IN match nothing.
Result<std::vector<model::User>> UserRepo::ListUsersWithoutFolds(std::int64_t limit) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  // The same mapping supplies the column list and reads the rows, which keeps the columns and the
  // members in step.
  const auto& m = RecordTraits<model::User>::Get();
  const std::string sql = "SELECT " + m.select_list +
                          " FROM \"users\" WHERE \"id\" NOT IN (SELECT \"user_id\" FROM "
                          "\"user_folds\") ORDER BY \"id\" LIMIT ?";
  const Value params[] = {limit};
  std::vector<model::User> out;
  auto rows = (*db)->Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        auto r = ReadRecord(m, row);
        if (!r) return std::move(r).error();
        out.push_back(std::move(*r));
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return out;
}

// Wraps the one account as a span of length one, so both overloads share a single statement. The
// local row owns its texts and outlives the call.
Result<void> UserRepo::SetUserFolds(std::uint64_t id, std::string_view username_fold,
                                    std::string_view email_fold) const {
  const UserFolds row{id, std::string(username_fold), std::string(email_fold)};
  return SetUserFolds(std::span<const UserFolds>(&row, 1));
}

Result<void> UserRepo::SetUserFolds(std::span<const UserFolds> rows) const {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  // Read once before the transaction, so all rows of a batch carry the same time.
  const TimePoint now = (*db)->Now();
  return (*db)->Transaction([&](Executor& ex) -> Result<void> {
    for (const UserFolds& row : rows) {
      // The time appears twice, for created_at and updated_at; the order must follow the column
      // list below.
      const Value params[] = {now, now, row.id, row.username_fold, row.email_fold};
      // On a conflict, "excluded" names the row that was to be inserted. created_at is not in the
      // update list, so folds first stored at 10:00 and replaced at 12:00 keep 10:00 there and get
      // 12:00 in updated_at. The conflict clause relies on user_id being unique in user_folds.
      auto n = mapper_detail::Write(
          ex,
          "INSERT INTO \"user_folds\" (\"created_at\", \"updated_at\", \"user_id\", "
          "\"username_fold\", \"email_fold\") VALUES (?, ?, ?, ?, ?) ON CONFLICT (\"user_id\") "
          "DO UPDATE SET \"updated_at\" = excluded.\"updated_at\", \"username_fold\" = "
          "excluded.\"username_fold\", \"email_fold\" = excluded.\"email_fold\"",
          params, std::source_location::current());
      // Leaving with an error makes the transaction drop the rows already written.
      if (!n) return std::move(n).error();
    }
    return Ok();
  });
}

// The flag is bound as a bool Value, not written into the SQL, so its form is left to the engine's
// binding. The order of the list is not set here.
Result<std::vector<OidcConfig>> UserRepo::ListOidcConfigs(bool only_enabled) const {
  return WithDB([&](Database& db) -> Result<std::vector<OidcConfig>> {
    if (!only_enabled) return Find<OidcConfig>(db, "", {});
    const Value params[] = {true};
    return Find<OidcConfig>(db, "enabled = ?", params);
  });
}

Result<OidcConfig> UserRepo::GetOidcConfigByName(std::string_view name) const {
  return WithDB([&](Database& db) -> Result<OidcConfig> {
    const Value params[] = {name};
    return First<OidcConfig>(db, "name = ?", params);
  });
}

// Both parts must match, because a subject is unique only within its issuer.
Result<UserOpenID> UserRepo::GetUserOpenIDByIssuerAndSub(std::string_view issuer,
                                                         std::string_view sub) const {
  return WithDB([&](Database& db) -> Result<UserOpenID> {
    const Value params[] = {issuer, sub};
    return First<UserOpenID>(db, "issuer = ? AND sub = ?", params);
  });
}

Result<void> UserRepo::CreateUser(model::User& user_model) const {
  return WithDB([&](Database& db) -> Result<void> { return Create(db, user_model); });
}

// Empty members are skipped, so this cannot clear a column: an empty text leaves the stored one in
// place.
Result<void> UserRepo::UpdateUser(model::User& user_model) const {
  return WithDB([&](Database& db) -> Result<void> { return UpdateNonZero(db, user_model); });
}

// The statement is hand-written, so it must itself set updated_at and exclude deleted accounts.
Result<void> UserRepo::SetPassword(std::uint64_t id, std::string_view hash) const {
  return WithDB([&](Database& db) -> Result<void> {
    const Value params[] = {Value(hash), db.Now(), id};
    auto n = mapper_detail::WriteInTransaction(
        db, "UPDATE users SET password = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        params, std::source_location::current());
    if (!n) return std::move(n).error();
    // No row changed means that no live account has this id.
    if (*n == 0) return RecordNotFound();
    return Ok();
  });
}

Result<void> UserRepo::SoftDeleteUser(std::uint64_t id) const {
  return WithDB([&](Database& db) -> Result<void> {
    const Value params[] = {id};
    // The number of links is not looked at, since an account may have none; only the account's own
    // count below decides on RecordNotFound.
    auto links = SoftDelete<UserOpenID>(db, "user_id = ?", params);
    if (!links) return std::move(links).error();
    auto n = SoftDelete<model::User>(db, "id = ?", params);
    if (!n) return std::move(n).error();
    if (*n == 0) return RecordNotFound();
    return Ok();
  });
}

Result<void> UserRepo::CreateOrUpdateUserOpenID(UserOpenID& user_open_id) const {
  return WithDB([&](Database& db) -> Result<void> {
    // ID 0 marks a record that was never stored.
    if (user_open_id.ID == 0) return Create(db, user_open_id);
    return Save(db, user_open_id);
  });
}

Result<void> UserRepo::CreateOidcConfig(OidcConfig& config) const {
  return WithDB([&](Database& db) -> Result<void> { return Create(db, config); });
}

Result<void> UserRepo::SaveOidcConfig(OidcConfig& config) const {
  return WithDB([&](Database& db) -> Result<void> { return Save(db, config); });
}

// What is written is chosen by `values`, not by which members of the record are non-empty, as in
// UpdateUser.
Result<void> UserRepo::UpdateOidcConfigFields(OidcConfig& config, const FieldValues& values) const {
  return WithDB([&](Database& db) -> Result<void> { return UpdateFields(db, config, values); });
}

Result<void> UserRepo::SoftDeleteOidcConfig(std::string_view name) const {
  return WithDB([&](Database& db) -> Result<void> {
    const Value params[] = {name};
    // The count tells a name without a live provider apart from a successful delete.
    auto n = SoftDelete<OidcConfig>(db, "name = ?", params);
    if (!n) return std::move(n).error();
    if (*n == 0) return RecordNotFound();
    return Ok();
  });
}

}  // namespace folio::persistence::repo
