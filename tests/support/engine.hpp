// The two database engines the suites run against.
#pragma once

namespace folio::testing {

enum class Engine { kSqlite, kPostgres };

}  // namespace folio::testing
