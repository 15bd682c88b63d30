// Whether a statement returns a row, for existence checks written as SQL.
#pragma once

#include <source_location>
#include <span>
#include <string_view>

#include "frame/result.hpp"
#include "persistence/database.hpp"

namespace folio::persistence {

// `db` is the handle or a transaction's executor; the rows themselves are not read.
template <typename Runner>
Result<bool> AnyRow(Runner& db, std::string_view sql, std::span<const Value> params,
                    std::source_location where = std::source_location::current(),
                    Executor::Options options = {}) {
  bool found = false;
  auto rows = db.Run(
      sql, params,
      [&](const RowReader&) -> Result<void> {
        found = true;
        return Ok();
      },
      where, options);
  if (!rows) return std::move(rows).error();
  return found;
}

}  // namespace folio::persistence
