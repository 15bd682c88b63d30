// A consistent copy of a live SQLite file, taken with the engine's online backup while other
// processes keep writing, and checked before it replaces anything.
#pragma once

#include <cstdint>
#include <string>

#include "frame/result.hpp"

namespace folio::persistence {

struct BackupSummary {
  std::int64_t pages = 0;
  std::int64_t bytes = 0;
};

// Copies the database at `source` (opened read-only; it must exist) into a new file beside
// `destination` (mode 0600: the copy holds password hashes and session keys), runs
// PRAGMA integrity_check on the copy, and only then renames it over `destination`. A writer in
// another process holds the copy up for at most its busy timeout. Fails with the engine's
// message, or with the first lines of a failed check; the partial file is removed on failure.
Result<BackupSummary> BackupSqliteFile(const std::string& source, const std::string& destination);

}  // namespace folio::persistence
