// Account records by id, kept in memory so that the reads every signed-in request makes (the
// viewer's role, a profile) run no statement. Only on SQLite, where the change watch
// (persistence/change_watch.hpp) tells at each look-up, exactly, whether any process wrote since
// a record was read; on PostgreSQL every look-up asks the database. Each thread keeps its own
// records, so that look-ups from the event loops never contend.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::persistence::repo {

// What UserRepo::GetUserByID(id) answers now: the live account, RecordNotFound when there is
// none, or the engine's error.
Result<std::shared_ptr<const model::User>> CachedUserByID(std::uint64_t id);

}  // namespace folio::persistence::repo
