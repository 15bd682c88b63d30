// Real databases for the persistence tests: a SQLite file in a fresh directory, or a fresh
// database on the PostgreSQL server that scripts/test starts (FOLIO_TEST_PG).
#pragma once

#include <memory>
#include <string>

#include "persistence/database.hpp"
#include "persistence/init.hpp"

namespace folio::persistence::testing {

enum class Engine { kSqlite, kPostgres };

std::string EngineName(Engine engine);

// A scratch file whose descriptor can take the statement log; read back with Contents().
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const;
  void Clear();

 private:
  int fd_;
};

// Redirects one of the process's descriptors (stderr) into a CapturedOutput while alive.
class Redirect {
 public:
  Redirect(int target_fd, const CapturedOutput& into);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The settings of FOLIO_TEST_PG ("host=... port=... user=... password=..."), with `dbname`.
// Empty Host when the variable is not set.
DBConfig TestPostgresConfig(const std::string& dbname);

// One empty database of an engine, dropped (PostgreSQL) or deleted (SQLite) at the end.
class TestDatabase {
 public:
  // Fails when the engine is PostgreSQL and FOLIO_TEST_PG is not set, or the server refuses.
  static Result<std::unique_ptr<TestDatabase>> Create(Engine engine);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  // A new handle on this database, not migrated, logging to `settings.statement_log_fd`.
  Result<std::unique_ptr<Database>> Open(const MapperSettings& settings) const;
  const std::string& sqlite_path() const { return sqlite_path_; }
  const DBConfig& pg_config() const { return pg_config_; }

 private:
  TestDatabase(Engine engine) : engine_(engine) {}
  Engine engine_;
  std::unique_ptr<TempDir> dir_;
  std::string sqlite_path_;
  DBConfig pg_config_;
};

// Runs SQL on the shared server's "postgres" database (CREATE/DROP DATABASE and the like).
Result<void> AdminExec(const std::string& sql);

}  // namespace folio::persistence::testing
