/*
 * Builds the errors that callers test by identity or by payload, so a duplicate key is recognised
 * from the engine's code and not from message text.
 */
#include "persistence/errors.hpp"

#include <sqlite3.h>

#include <memory>

namespace folio::persistence {

const Error& RecordNotFound() {
  // One object for the whole process, so its address stays valid for Executor's logging.
  static const Error kNotFound("record not found");
  return kNotFound;
}

Error MakeEngineError(std::string text, EngineError detail) {
  return Error::WithPayload<EngineError>(std::move(text),
                                         std::make_shared<const EngineError>(std::move(detail)));
}

// SQLite reports unique indexes and primary keys under separate extended codes, so both are
// tested; an error without an engine payload gives false.
bool IsUniqueViolation(const Error& err) {
  auto detail = err.Find<EngineError>();
  if (!detail) return false;
  return detail->sqlstate == "23505" || detail->sqlite_code == SQLITE_CONSTRAINT_UNIQUE ||
         detail->sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace folio::persistence
