// Errors of the persistence layer: the not-found sentinel and the engines' own errors.
#pragma once

#include <string>

#include "frame/result.hpp"

namespace folio::persistence {

// What a single-row lookup returns when no live row matches ("record not found"); test with
// err.Is(RecordNotFound()).
const Error& RecordNotFound();

// Payload of an error that an engine reported, found with err.Find<EngineError>().
struct EngineError {
  int sqlite_code = 0;        // extended result code, SQLite only
  std::string sqlstate = {};  // five-character SQLSTATE, PostgreSQL only
};

Error MakeEngineError(std::string text, EngineError detail);

// True when `err` is an engine's unique-index (or primary-key) violation.
bool IsUniqueViolation(const Error& err);

}  // namespace folio::persistence
