// Opening the database at start-up: settings, the SQLite and PostgreSQL handles, migration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/result.hpp"
#include "persistence/database.hpp"

namespace folio::persistence {

// The database settings, read once by loadDBConfig.
struct DBConfig {
  std::string Driver;  // "sqlite" or "postgres"
  std::string Path;    // SQLite file
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
};

inline constexpr const char* kDefaultSqlitePath = "./data/data.db";
inline constexpr const char* kDefaultPostgresHost = "postgres";

// DB_DRIVER, DB_PATH, DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME, DB_SSLMODE with their
// defaults; an empty value takes the default, the password has none.
DBConfig loadDBConfig();

// "{driver path host port user dbname sslmode}": every setting but the password.
std::string DescribeConfig(const DBConfig& config);

// The libpq key/value connection string, every value single-quoted with \ and ' escaped so that
// no value can end early or add a setting. An empty SSL mode and a zero port are left out
// (libpq's defaults apply), and connecting gives up after 10 seconds.
std::string PostgresConnInfo(const DBConfig& config);

// One write per interval instead of one per statement, and a line still reaches standard output
// within about a millisecond.
inline constexpr std::chrono::microseconds kStatementLogFlushEvery{1000};

// Creates the file's directory (0777 less the umask) and opens a pool of SQLite connections on
// it, each with a busy timeout of 5000 ms. An empty path is ./data/data.db.
Result<std::unique_ptr<Database>> initSQLite(std::string path, const MapperSettings& settings);

// Opens a pool of PostgreSQL connections; host, user, password and database name are required.
Result<std::unique_ptr<Database>> initPostgres(const DBConfig& config,
                                               const MapperSettings& settings);

// Opens the database that `config` names, as InitDatabase does, without making it the process's.
//   unsupported driver:  "unsupported database driver, only sqlite and postgres are supported"
//   open failure:        "sqlite initialization failed: <cause>" / "postgres initialization ..."
Result<std::unique_ptr<Database>> OpenDatabase(const DBConfig& config,
                                               const MapperSettings& settings);

// Reads the settings, opens the database, logs "<driver> initialization succeeded {...}", and
// migrates. The process-wide handle is set when the open succeeds (and emptied when it fails).
//   unsupported driver:  "unsupported database driver, only sqlite and postgres are supported"
//   open failure:        "sqlite initialization failed: <cause>" / "postgres initialization ..."
//   migration failure:   the cause itself, logged as "Failed to migrate models:<cause>"
// Without settings the statement log goes to standard output in batches of kStatementLogFlushEvery.
Result<void> InitDatabase();
Result<void> InitDatabase(const MapperSettings& settings);

}  // namespace folio::persistence
