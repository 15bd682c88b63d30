// Naming rules: how record and member names become table, column, index and foreign-key names.
#pragma once

#include <string>
#include <string_view>

namespace folio::persistence {

// Column name of a member: initialisms folded (`UserID` -> UserId), then snake case
// (`AvatarUrl` -> avatar_url, `ClientID` -> client_id).
std::string ColumnName(std::string_view member);

// English plural of a lower-case word; only the last word of a snake-case name changes.
std::string Pluralize(std::string_view word);

// Table name of a record: the plural of its column-name form (`UserOpenID` -> user_open_ids).
std::string TableName(std::string_view record);

// "idx_<table>_<column>".
std::string IndexName(std::string_view table, std::string_view column);

// "fk_<table>_<column form of the relation member>" (`fk_posts_user`).
std::string ForeignKeyName(std::string_view table, std::string_view relation_member);

// Column of a join table that points at `record`: its column form, "_" and the key (`post_id`).
std::string JoinColumnName(std::string_view record, std::string_view key_column);

}  // namespace folio::persistence
