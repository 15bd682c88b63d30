// The persisted records. Each begins with the common members (ID, CreatedAt, UpdatedAt, DeletedAt)
// and is a plain value: a lookup returns a new record that belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persistence/value.hpp"

namespace folio::persistence::model {

using TimePoint = std::chrono::system_clock::time_point;

struct Model {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;  // set: soft-deleted, invisible to every query

  bool operator==(const Model&) const = default;
};

struct User : Model {
  std::string Username;
  std::string Nickname;
  std::string AvatarUrl;
  std::string Email;
  std::string Gender;
  std::string Role;      // stored as "user" when empty at insert
  std::string Password;  // bcrypt hash; empty for accounts made through an identity provider

  bool operator==(const User&) const = default;
};

struct Session : Model {
  std::string SessionKey;
  std::uint64_t UserID = 0;             // 0 in rows written before sessions named their account
  std::string UserAgent;                // as the browser sent it at sign-in
  std::string ClientAddress;            // the client's address at sign-in
  std::optional<TimePoint> LastUsedAt;  // kept to within a minute; none until first use

  bool operator==(const Session&) const = default;
};

// The case-folded user name and e-mail address of an account, for lookups and uniqueness that
// ignore letter case; kept beside the account so that its own row stays as it was written.
struct UserFold : Model {
  std::uint64_t UserID = 0;
  std::string UsernameFold;
  std::string EmailFold;

  bool operator==(const UserFold&) const = default;
};

// One security-relevant event of an account. Holds no secret.
struct AuditEvent : Model {
  std::uint64_t UserID = 0;  // 0: no account known (stored as NULL)
  std::string Kind;
  std::string ClientAddress;
  std::string UserAgent;

  bool operator==(const AuditEvent&) const = default;
};

struct UserOpenID : Model {
  std::uint64_t UserID = 0;
  std::string Issuer;
  std::string Sub;
  std::optional<model::User> User;  // the linked account; filled by no query

  bool operator==(const UserOpenID&) const = default;
};

struct OidcConfig : Model {
  std::string Name;
  std::string ClientID;
  std::string ClientSecret;
  std::string DisplayName;
  std::string Icon;
  std::string OidcDiscoveryUrl;
  bool Enabled = true;  // the column default, so that a record built in code starts enabled
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserInfoEndpoint;
  std::string JwksUri;

  bool operator==(const OidcConfig&) const = default;
};

struct Label : Model {
  std::string Key;
  std::string Value;
  std::string Color;

  bool operator==(const Label&) const = default;
};

struct Post : Model {
  std::uint64_t UserID = 0;
  std::string Title;
  std::string Content;
  std::optional<model::User> User;  // the author; filled by no query
  std::vector<Label> Labels;        // kept in post_labels

  bool operator==(const Post&) const = default;
};

struct Comment : Model {
  std::uint64_t UserID = 0;
  std::uint64_t TargetID = 0;
  std::string TargetType;
  std::uint64_t ReplyID = 0;
  std::string Content;
  std::int64_t Depth = 0;
  std::optional<model::User> User;  // the author; filled by no query

  bool operator==(const Comment&) const = default;
};

}  // namespace folio::persistence::model

namespace folio::persistence {

// New values of chosen members of a record, keyed by member name ("OidcDiscoveryUrl") or column
// name, for partial updates.
using FieldValues = std::map<std::string, Value, std::less<>>;

}  // namespace folio::persistence
