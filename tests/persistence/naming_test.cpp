/*
 * Checks how names in the database are derived from C++ names. The first tests feed single names
 * to the rules for columns, tables, indexes, foreign keys and join columns. The last one walks
 * SchemaTables() and compares the names that come out for the real records. A changed rule
 * therefore shows up twice: in its own case, and as a renamed table, column or index in the
 * schema.
 */
#include "persistence/naming.hpp"

#include <gtest/gtest.h>

#include "persistence/record_mappings.hpp"

namespace folio::persistence {
namespace {

// A known initialism counts as one word, so ClientID gives client_id and not client_i_d. When
// several could match, the earlier entry wins: HTTPSPort is cut after HTTP, and the S left over
// becomes a word, giving http_s_port. UUIDKey must not be cut at the UID inside it. An unknown run
// of capitals is split before its last capital when a lower-case letter follows, so ABCDef gives
// abc_def. A digit stays with the word before it: AB1 gives ab1, and A1B gives a1_b.
TEST(NamingTest, ColumnNames) {
  struct Case {
    const char* name;
    const char* member;
    const char* want;
  } cases[] = {
      {"plain", "Username", "username"},
      {"two words", "AvatarUrl", "avatar_url"},
      {"three words", "UserInfoEndpoint", "user_info_endpoint"},
      {"initialism at end", "ClientID", "client_id"},
      {"initialism alone", "ID", "id"},
      {"initialism inside", "UserOpenID", "user_open_id"},
      {"foreign key member", "UserID", "user_id"},
      {"initialism first", "HTTPServer", "http_server"},
      {"JSON then word", "JSONData", "json_data"},
      {"earlier entry wins over longer", "HTTPSPort", "http_s_port"},
      {"UID before UI", "UIDValue", "uid_value"},
      {"UUID where UID cannot match", "UUIDKey", "uuid_key"},
      {"initialism with digit", "UTF8Name", "utf8_name"},
      {"unknown capitals run", "ABCDef", "abc_def"},
      {"capitals at end", "SortABC", "sort_abc"},
      {"last upper after lower", "PageA", "page_a"},
      {"upper before digit", "AB1", "ab1"},
      {"digit then upper at end", "A1B", "a1_b"},
      {"existing underscore", "Foo_Bar", "foo_bar"},
      {"already snake", "session_key", "session_key"},
      {"jwks", "JwksUri", "jwks_uri"},
      {"discovery url", "OidcDiscoveryUrl", "oidc_discovery_url"},
      {"single lower", "x", "x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Puts the label of the case into the failure message. EXPECT_EQ does not stop the loop, so
    // one run shows every case that fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ColumnName(c.member), c.want);
  }
}

// The name is first split as for columns, then its last word is made plural: UserCategory gives
// user_categories. A y after a consonant becomes ies, after a vowel it stays, as in keys and days.
// The list also holds irregular words such as Person, and Sheep, which does not change.
TEST(NamingTest, TableNamesArePlural) {
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {"User", "users"},
      {"OidcConfig", "oidc_configs"},
      {"UserOpenID", "user_open_ids"},
      {"Session", "sessions"},
      {"Category", "categories"},
      {"Key", "keys"},
      {"Box", "boxes"},
      {"Address", "addresses"},
      {"Status", "statuses"},
      {"Person", "people"},
      {"Child", "children"},
      {"Analysis", "analyses"},
      {"Knife", "knives"},
      {"Wolf", "wolves"},
      {"Sheep", "sheep"},
      {"Quiz", "quizzes"},
      {"Matrix", "matrices"},
      {"UserCategory", "user_categories"},
      {"Datum", "data"},
      {"Hero", "heroes"},
      {"Day", "days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(TableName(c.record), c.want);
  }
}

TEST(NamingTest, IndexAndForeignKeyNames) {
  EXPECT_EQ(IndexName("users", "deleted_at"), "idx_users_deleted_at");
  // The second argument is the name of the relation, not of the column, so the result ends in
  // _user and not in _user_id.
  EXPECT_EQ(ForeignKeyName("user_open_ids", "User"), "fk_user_open_ids_user");
  EXPECT_EQ(ForeignKeyName("post_labels", "Label"), "fk_post_labels_label");
  // The column of a join table combines the record name with the key it points to: Post and id
  // give post_id.
  EXPECT_EQ(JoinColumnName("Post", "id"), "post_id");
}

// The whole schema as the rules derive it: tables in migration order, every index and every
// foreign key by name.
TEST(NamingTest, SchemaNames) {
  std::vector<std::string> tables;
  std::vector<std::string> indexes;
  std::vector<std::string> fks;
  for (const TableDef* t : SchemaTables()) {
    tables.push_back(t->name);
    // Uniqueness is added to the text, so an index that loses or gains it fails the comparison
    // even if its name stays the same.
    for (const auto& i : t->indexes) indexes.push_back(i.name + (i.unique ? " unique" : ""));
    for (const auto& f : t->foreign_keys) {
      // Actions appear only where they are set: a plain key reads "fk_posts_user
      // user_id->users.id", while those of post_labels carry the "del" and "upd" parts.
      fks.push_back(f.name + " " + f.column + "->" + f.ref_table + "." + f.ref_column +
                    (f.on_delete.empty() ? "" : " del " + f.on_delete) +
                    (f.on_update.empty() ? "" : " upd " + f.on_update));
    }
  }
  // The order is part of the check. A table with a foreign key has to follow the table it refers
  // to, or creating it would fail on PostgreSQL.
  EXPECT_EQ(tables, (std::vector<std::string>{"users", "comments", "labels", "oidc_configs",
                                              "posts", "post_labels", "sessions", "user_open_ids",
                                              "audit_events", "user_folds"}));
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_users_deleted_at",
                                               "idx_users_username unique",
                                               "idx_users_email unique",
                                               "idx_comments_deleted_at",
                                               "idx_comments_user_id",
                                               "idx_comments_target_id",
                                               "idx_comments_target_type",
                                               "idx_comments_reply_id",
                                               "idx_labels_deleted_at",
                                               "idx_labels_key unique",
                                               "idx_oidc_configs_deleted_at",
                                               "idx_oidc_configs_name unique",
                                               "idx_posts_deleted_at",
                                               "idx_posts_user_id",
                                               "idx_sessions_deleted_at",
                                               "idx_sessions_session_key unique",
                                               "idx_sessions_user_id",
                                               "idx_user_open_ids_deleted_at",
                                               "idx_user_open_ids_user_id unique",
                                               "idx_user_open_ids_issuer",
                                               "idx_user_open_ids_sub",
                                               "idx_audit_events_deleted_at",
                                               "idx_audit_events_user_id",
                                               "idx_user_folds_deleted_at",
                                               "idx_user_folds_user_id unique",
                                               "idx_user_folds_username_fold",
                                               "idx_user_folds_email_fold"}));
  // Sessions, audit_events and user_folds have an index on user_id but no entry here, so the
  // database does not enforce that link for them.
  EXPECT_EQ(fks, (std::vector<std::string>{
                     "fk_comments_user user_id->users.id", "fk_posts_user user_id->users.id",
                     "fk_post_labels_post post_id->posts.id del SET NULL upd CASCADE",
                     "fk_post_labels_label label_id->labels.id del SET NULL upd CASCADE",
                     "fk_user_open_ids_user user_id->users.id"}));
  // The four shared columns come first, then the record's own in declared order. The migration
  // test expects the same sequence from a freshly created table.
  const auto& users = RecordTraits<model::User>::Get().table;
  std::vector<std::string> columns;
  for (const auto& c : users.columns) columns.push_back(c.name);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at",
                                               "username", "nickname", "avatar_url", "email",
                                               "gender", "role", "password"}));
}

}  // namespace
}  // namespace folio::persistence
