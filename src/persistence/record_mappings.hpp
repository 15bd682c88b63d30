// The mappings of the persisted records, and the tables of the whole schema in migration order.
#pragma once

#include <vector>

#include "persistence/mapping.hpp"
#include "persistence/records.hpp"

namespace folio::persistence {

template <>
struct RecordTraits<model::User> {
  static const Mapping<model::User>& Get();
};
template <>
struct RecordTraits<model::Session> {
  static const Mapping<model::Session>& Get();
};
template <>
struct RecordTraits<model::UserFold> {
  static const Mapping<model::UserFold>& Get();
};
template <>
struct RecordTraits<model::AuditEvent> {
  static const Mapping<model::AuditEvent>& Get();
};
template <>
struct RecordTraits<model::UserOpenID> {
  static const Mapping<model::UserOpenID>& Get();
};
template <>
struct RecordTraits<model::OidcConfig> {
  static const Mapping<model::OidcConfig>& Get();
};
template <>
struct RecordTraits<model::Post> {
  static const Mapping<model::Post>& Get();
};
template <>
struct RecordTraits<model::Label> {
  static const Mapping<model::Label>& Get();
};
template <>
struct RecordTraits<model::Comment> {
  static const Mapping<model::Comment>& Get();
};

// The ten tables, each after the tables that its foreign keys reference: users, comments,
// labels, oidc_configs, posts, post_labels, sessions, user_open_ids, audit_events, user_folds.
const std::vector<const TableDef*>& SchemaTables();

}  // namespace folio::persistence
