/*
 * Declares how the nine record types map to table columns and works out the order in which their
 * tables can be created. Each Get builds its mapping once, on first use, in a function-local
 * static and then returns the same object. SchemaTables collects pointers into those statics and
 * sorts them by foreign key through Place. The pointers stay usable because the mappings are
 * neither copied nor rebuilt.
 */
#include "persistence/record_mappings.hpp"

#include <algorithm>
#include <string>

namespace folio::persistence {
namespace {

using model::AuditEvent;
using model::Comment;
using model::Label;
using model::OidcConfig;
using model::Post;
using model::Session;
using model::User;
using model::UserFold;
using model::UserOpenID;

// A unique index covers the whole table, soft-deleted rows included, because CreateIndexSql adds
// no WHERE clause. A soft-deleted row therefore still occupies its value.
constexpr ColumnRules kUnique{.index = IndexKind::kUnique};
constexpr ColumnRules kIndexed{.index = IndexKind::kPlain};
constexpr ColumnRules kNotNull{.not_null = true};

// One record's tables, the record's own first and then its join tables.
struct RecordTables {
  // Both pointers are borrowed from a static mapping; nothing here owns a table.
  const TableDef* table;
  const std::vector<TableDef>* join_tables;
};

template <typename R>
RecordTables TablesOf() {
  // This has to stay a reference: the addresses returned below would dangle if they pointed into a
  // local copy.
  const auto& m = RecordTraits<R>::Get();
  return {&m.table, &m.join_tables};
}

// Depth-first: a table is placed after every table its foreign keys name.
void Place(const TableDef* t, const std::vector<const TableDef*>& all,
           std::vector<const TableDef*>& out) {
  // The output list doubles as the set of visited tables, so a table reached through several
  // foreign keys is still placed once.
  if (std::find(out.begin(), out.end(), t) != out.end()) return;
  for (const auto& fk : t->foreign_keys) {
    // A table that refers to itself needs no ordering. Between different tables the foreign keys
    // must not form a cycle, since a table is recorded only after its dependencies and the
    // recursion would not end.
    if (fk.ref_table == t->name) continue;
    for (const TableDef* dep : all) {
      // A referenced table that is not in the list is passed over without an error.
      if (dep->name == fk.ref_table) Place(dep, all, out);
    }
  }
  out.push_back(t);
}

}  // namespace

// Defaults are written as plain text without SQL quotes. DefaultLiteral adds them for text
// columns, so Role's default becomes 'user' in the DDL.
const Mapping<User>& RecordTraits<User>::Get() {
  static const auto m =
      MakeMapping<User>("User", {
                                    {"Username", &User::Username, kUnique},
                                    {"Nickname", &User::Nickname},
                                    {"AvatarUrl", &User::AvatarUrl},
                                    {"Email", &User::Email, kUnique},
                                    {"Gender", &User::Gender},
                                    {"Role", &User::Role, {.default_value = "user"}},
                                    {"Password", &User::Password},
                                });
  return m;
}

// GetLiveSession accepts a UserID of 0 beside the account's own id. SQL's IN does not match NULL,
// so the default "0" is what lets older rows pass that test. LastUsedAt has no default and stays
// null until a session is used.
const Mapping<Session>& RecordTraits<Session>::Get() {
  // The columns after the key came later: older rows hold their defaults.
  static const auto m = MakeMapping<Session>(
      "Session",
      {
          {"SessionKey", &Session::SessionKey, kUnique},
          {"UserID", &Session::UserID, {.index = IndexKind::kPlain, .default_value = "0"}},
          {"UserAgent", &Session::UserAgent, {.default_value = ""}},
          {"ClientAddress", &Session::ClientAddress, {.default_value = ""}},
          {"LastUsedAt", &Session::LastUsedAt},
      });
  return m;
}

// The unique UserID allows one row per account. The folded columns have plain indexes, which speed
// up lookups but do not make the database reject duplicates.
const Mapping<UserFold>& RecordTraits<UserFold>::Get() {
  static const auto m =
      MakeMapping<UserFold>("UserFold", {
                                            {"UserID", &UserFold::UserID, kUnique},
                                            {"UsernameFold", &UserFold::UsernameFold, kIndexed},
                                            {"EmailFold", &UserFold::EmailFold, kIndexed},
                                        });
  return m;
}

// No relation to User is declared, so the database accepts an event whose account is unknown or
// gone.
const Mapping<AuditEvent>& RecordTraits<AuditEvent>::Get() {
  static const auto m =
      MakeMapping<AuditEvent>("AuditEvent", {
                                                {"UserID", &AuditEvent::UserID, kIndexed},
                                                {"Kind", &AuditEvent::Kind},
                                                {"ClientAddress", &AuditEvent::ClientAddress},
                                                {"UserAgent", &AuditEvent::UserAgent},
                                            });
  return m;
}

// UserID is unique, so an account has at most one linked identity. The relation to User puts this
// table after the users table in SchemaTables.
const Mapping<UserOpenID>& RecordTraits<UserOpenID>::Get() {
  static const auto m = MakeMapping<UserOpenID>("UserOpenID",
                                                {
                                                    {"UserID", &UserOpenID::UserID, kUnique},
                                                    {"Issuer", &UserOpenID::Issuer, kIndexed},
                                                    {"Sub", &UserOpenID::Sub, kIndexed},
                                                },
                                                {{"User", "UserID", "User"}});
  return m;
}

// The default of Enabled matches the record's own initial value; change both together, or rows and
// records built in code will start out differently.
const Mapping<OidcConfig>& RecordTraits<OidcConfig>::Get() {
  static const auto m = MakeMapping<OidcConfig>(
      "OidcConfig", {
                        {"Name", &OidcConfig::Name, kUnique},
                        {"ClientID", &OidcConfig::ClientID},
                        {"ClientSecret", &OidcConfig::ClientSecret},
                        {"DisplayName", &OidcConfig::DisplayName},
                        {"Icon", &OidcConfig::Icon},
                        {"OidcDiscoveryUrl", &OidcConfig::OidcDiscoveryUrl},
                        {"Enabled", &OidcConfig::Enabled, {.default_value = "true"}},
                        {"Issuer", &OidcConfig::Issuer},
                        {"AuthorizationEndpoint", &OidcConfig::AuthorizationEndpoint},
                        {"TokenEndpoint", &OidcConfig::TokenEndpoint},
                        {"UserInfoEndpoint", &OidcConfig::UserInfoEndpoint},
                        {"JwksUri", &OidcConfig::JwksUri},
                    });
  return m;
}

// Labels has no column here. It is kept in the join table that the last argument declares, which
// SchemaTables picks up through join_tables.
const Mapping<Post>& RecordTraits<Post>::Get() {
  static const auto m = MakeMapping<Post>("Post",
                                          {
                                              {"UserID", &Post::UserID, kIndexed},
                                              {"Title", &Post::Title, kNotNull},
                                              {"Content", &Post::Content, kNotNull},
                                          },
                                          {{"User", "UserID", "User"}},
                                          {{"post_labels", "Label", "SET NULL", "CASCADE"}});
  return m;
}

// Key is unique across the whole table, so posts share a label instead of each holding a copy.
const Mapping<Label>& RecordTraits<Label>::Get() {
  static const auto m = MakeMapping<Label>("Label", {
                                                        {"Key", &Label::Key, kUnique},
                                                        {"Value", &Label::Value},
                                                        {"Color", &Label::Color},
                                                    });
  return m;
}

// User is the only relation declared. The database therefore does not check that TargetID or
// ReplyID names an existing row, and code that writes comments has to supply valid ids.
const Mapping<Comment>& RecordTraits<Comment>::Get() {
  static const auto m = MakeMapping<Comment>("Comment",
                                             {
                                                 {"UserID", &Comment::UserID, kIndexed},
                                                 {"TargetID", &Comment::TargetID, kIndexed},
                                                 {"TargetType", &Comment::TargetType, kIndexed},
                                                 {"ReplyID", &Comment::ReplyID, kIndexed},
                                                 {"Content", &Comment::Content},
                                                 {"Depth", &Comment::Depth, {.default_value = "0"}},
                                             },
                                             {{"User", "UserID", "User"}});
  return m;
}

// The order is computed once, by a lambda run on the first call, which also builds all nine
// mappings.
const std::vector<const TableDef*>& SchemaTables() {
  static const std::vector<const TableDef*> order = [] {
    // The records in the order they are migrated; join tables follow their owner.
    const RecordTables records[] = {
        TablesOf<Comment>(),    TablesOf<Label>(),      TablesOf<OidcConfig>(),
        TablesOf<Post>(),       TablesOf<Session>(),    TablesOf<User>(),
        TablesOf<UserOpenID>(), TablesOf<AuditEvent>(), TablesOf<UserFold>()};
    std::vector<const TableDef*> all;
    for (const auto& r : records) {
      all.push_back(r.table);
      // The loop variable is a reference, so the stored address is that of the element inside the
      // mapping and outlives the loop.
      for (const auto& jt : *r.join_tables) all.push_back(&jt);
    }
    std::vector<const TableDef*> out;
    // Comments come first in the list but reference users, so Place puts users out before them.
    // When the loop reaches users itself, it is already placed and is skipped.
    for (const TableDef* t : all) Place(t, all, out);
    return out;
  }();
  return order;
}

}  // namespace folio::persistence
