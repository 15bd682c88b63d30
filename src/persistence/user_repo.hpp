// Queries on accounts, identity-provider records and account links. Every operation runs one
// statement through the process-wide handle with its values bound as parameters, and sees only
// live rows. Single-row lookups return RecordNotFound when no live row matches (smallest id
// first when several do); any other failure is the engine's error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"
#include "persistence/mapper.hpp"
#include "persistence/records.hpp"

namespace folio::persistence::repo {

class UserRepo {
 public:
  Result<model::User> GetUserByEmail(std::string_view email) const;
  Result<model::User> GetUserByID(std::uint64_t id) const;
  // The one text is compared with both the user name and the e-mail address.
  Result<model::User> GetUserByUsernameOrEmail(std::string_view username_or_email) const;
  Result<model::User> GetUserByUsername(std::string_view username) const;
  Result<bool> CheckUsernameExists(std::string_view username) const;
  Result<bool> CheckEmailExists(std::string_view email) const;
  // Lookups by the case-folded forms kept in user_folds (live accounts only).
  Result<model::User> GetUserByEmailFold(std::string_view email_fold) const;
  // Whether a live account other than `except_id` has this folded name (or address).
  Result<bool> CheckUsernameFoldTaken(std::string_view username_fold,
                                      std::uint64_t except_id = 0) const;
  Result<bool> CheckEmailFoldTaken(std::string_view email_fold) const;
  // Accounts, deleted ones included, that have no user_folds row yet (accounts from an earlier
  // version), at most `limit`.
  Result<std::vector<model::User>> ListUsersWithoutFolds(std::int64_t limit) const;
  // Writes the two folded forms of an account, replacing those it had; its own row is untouched.
  Result<void> SetUserFolds(std::uint64_t id, std::string_view username_fold,
                            std::string_view email_fold) const;
  // The same for many accounts in one transaction (all or none are written).
  struct UserFolds {
    std::uint64_t id = 0;
    std::string username_fold;
    std::string email_fold;
  };
  Result<void> SetUserFolds(std::span<const UserFolds> rows) const;

  // Every live account, smallest id first; an empty list when none.
  Result<std::vector<model::User>> ListUsers() const;

  // Every live provider, or only the enabled ones; an empty list when none.
  Result<std::vector<model::OidcConfig>> ListOidcConfigs(bool only_enabled) const;
  Result<model::OidcConfig> GetOidcConfigByName(std::string_view name) const;
  Result<model::UserOpenID> GetUserOpenIDByIssuerAndSub(std::string_view issuer,
                                                        std::string_view sub) const;

  // Inserts the account; the id, times and a defaulted Role ("user") are written back.
  Result<void> CreateUser(model::User& user_model) const;
  // Writes the non-empty members into the live row of user_model.ID; no such row is no error.
  Result<void> UpdateUser(model::User& user_model) const;
  // Replaces the password hash of the live account `id`; RecordNotFound when there is none.
  Result<void> SetPassword(std::uint64_t id, std::string_view hash) const;
  // Soft-deletes the live account `id` and its provider links; RecordNotFound when there is no
  // such account. Its user name and address stay taken.
  Result<void> SoftDeleteUser(std::uint64_t id) const;
  // Inserts a record without ID; writes one with an ID over its live row (inserting it with that
  // id when there is none). A second link for an account fails at the unique user_id index.
  Result<void> CreateOrUpdateUserOpenID(model::UserOpenID& user_open_id) const;

  // For the operator's command. Each runs the provider record's before-save hook.
  Result<void> CreateOidcConfig(model::OidcConfig& config) const;
  // The whole record over its live row (insert when ID is 0 or no live row has it).
  Result<void> SaveOidcConfig(model::OidcConfig& config) const;
  // Chosen members of the live row of config.ID (`config` is the record object, normally as
  // read); RecordNotFound when there is no such row.
  Result<void> UpdateOidcConfigFields(model::OidcConfig& config, const FieldValues& values) const;
  // Soft-deletes the live provider of that name; RecordNotFound when there is none.
  Result<void> SoftDeleteOidcConfig(std::string_view name) const;
};

inline constexpr UserRepo User{};

}  // namespace folio::persistence::repo
