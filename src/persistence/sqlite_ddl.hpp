// A loose reader of the CREATE TABLE text that SQLite keeps in sqlite_master, enough to rebuild a
// table with some column definitions replaced and everything else kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"

namespace folio::persistence {

// The column definitions and table constraints between the outer parentheses, split at the
// top-level commas and trimmed. Quotes ('', "", ``, []) and comments are respected.
Result<std::vector<std::string>> SplitTableItems(std::string_view create_sql);

// The column that an item defines, unquoted; nullopt for a table constraint.
std::optional<std::string> ItemColumn(std::string_view item);

}  // namespace folio::persistence
