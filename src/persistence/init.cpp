/*
 * Turns environment settings into an open, migrated, process-wide database. InitDatabase reads the
 * settings, OpenDatabase picks the engine by driver name, and initSQLite or initPostgres builds a
 * connection factory for OpenPool, which tries one connection before handing the pool back. The
 * handle is published between the open and the migration, so a failed migration returns an error
 * but leaves the handle set.
 */
#include "persistence/init.hpp"

#include <filesystem>
#include <system_error>

#include "frame/env.hpp"
#include "frame/log.hpp"
#include "persistence/migrate.hpp"
#include "persistence/pg_connection.hpp"
#include "persistence/sqlite_connection.hpp"

namespace folio::persistence {
namespace {

using frame::Env;

// The value a'b\c becomes 'a\'b\\c'. An empty value still yields a pair of quotes, so its key is
// not left to swallow the next setting.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Opens one connection at once, so that a database that cannot be opened fails start-up.
Result<std::unique_ptr<Database>> OpenPool(Dialect dialect, ConnectionPool::Factory factory,
                                           std::size_t size, const MapperSettings& settings) {
  auto db = std::make_unique<Database>(dialect, std::move(factory), size, settings);
  {
    // The inner block ends the lease before the Database is handed on, so the tested connection
    // goes back to the pool first.
    auto lease = db->pool().Acquire();
    if (!lease) return std::move(lease).error();
    // Reading the schema makes SQLite look at the file, which rejects one that is no database.
    auto rows = (*lease)->Run(
        dialect == Dialect::kSqlite ? "SELECT count(*) FROM sqlite_master" : "SELECT 1", {},
        [](const RowReader&) { return Ok(); }, false);
    if (!rows) return std::move(rows).error();
  }
  return db;
}

}  // namespace

DBConfig loadDBConfig() {
  DBConfig c;
  c.Driver = Env.Get("DB_DRIVER", "sqlite");
  c.Path = Env.Get("DB_PATH", kDefaultSqlitePath);
  c.Host = Env.Get("DB_HOST", kDefaultPostgresHost);
  c.Port = Env.GetAsInt("DB_PORT", 5432);
  c.User = Env.Get("DB_USER", "blog");
  c.Password = Env.Get("DB_PASSWORD");
  c.DBName = Env.Get("DB_NAME", "blog");
  c.SSLMode = Env.Get("DB_SSLMODE", "disable");
  return c;
}

std::string DescribeConfig(const DBConfig& c) {
  return "{" + c.Driver + " " + c.Path + " " + c.Host + " " + std::to_string(c.Port) + " " +
         c.User + " " + c.DBName + " " + c.SSLMode + "}";
}

// Holds the password in clear text, so use DescribeConfig for anything that is logged.
std::string PostgresConnInfo(const DBConfig& c) {
  std::string out = "host=" + QuoteConnValue(c.Host);
  if (c.Port != 0) out += " port=" + QuoteConnValue(std::to_string(c.Port));
  out += " user=" + QuoteConnValue(c.User);
  out += " password=" + QuoteConnValue(c.Password);
  out += " dbname=" + QuoteConnValue(c.DBName);
  if (!c.SSLMode.empty()) out += " sslmode=" + QuoteConnValue(c.SSLMode);
  out += " connect_timeout='10'";
  return out;
}

Result<std::unique_ptr<Database>> initSQLite(std::string path, const MapperSettings& settings) {
  if (path.empty()) path = kDefaultSqlitePath;
  const auto slash = path.rfind('/');
  // "data.db" gives ".", "/data.db" gives "/", and "./data/data.db" gives "./data". The slash == 0
  // case is separate because substr would return an empty name there.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  std::error_code ec;
  // A directory that already exists is no error and leaves ec clear; the error_code overload
  // reports failures without throwing.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Error::Wrap("failed to create directory for SQLite database",
                       Error("mkdir " + dir + ": " + ec.message()));
  }
  // Captures the path by value, because the pool keeps the factory and calls it for later
  // connections, after this function has returned.
  auto factory = [path]() -> Result<std::unique_ptr<Connection>> {
    auto conn = SqliteConnection::Open(path);
    if (!conn) return std::move(conn).error();
    return std::unique_ptr<Connection>(std::move(*conn));
  };
  return OpenPool(Dialect::kSqlite, factory, Database::kSqlitePoolSize, settings);
}

Result<std::unique_ptr<Database>> initPostgres(const DBConfig& config,
                                               const MapperSettings& settings) {
  // Checked before any connection attempt, so a missing setting is named as such and not reported
  // as a failed connection. Port and SSL mode may be absent.
  if (config.Host.empty() || config.User.empty() || config.Password.empty() ||
      config.DBName.empty()) {
    return Error(
        "PostgreSQL configuration is incomplete: host, user, password, and dbname are required");
  }
  auto factory = [conninfo = PostgresConnInfo(config),
                  password = config.Password]() -> Result<std::unique_ptr<Connection>> {
    auto conn = PgConnection::Open(conninfo, password);
    if (!conn) return std::move(conn).error();
    return std::unique_ptr<Connection>(std::move(*conn));
  };
  return OpenPool(Dialect::kPostgres, factory, Database::kPostgresPoolSize, settings);
}

Result<void> InitDatabase() {
  MapperSettings settings;
  // Only this overload batches log lines; a caller that passes its own MapperSettings gets the
  // default of zero, which writes each line at once.
  settings.statement_log_flush_every = kStatementLogFlushEvery;
  return InitDatabase(settings);
}

Result<std::unique_ptr<Database>> OpenDatabase(const DBConfig& config,
                                               const MapperSettings& settings) {
  // The match is exact and case-sensitive, so "SQLite" ends up as an unsupported driver.
  if (config.Driver == "sqlite") {
    auto db = initSQLite(config.Path, settings);
    if (!db) return Error::Wrap("sqlite initialization failed", std::move(db).error());
    return db;
  }
  if (config.Driver == "postgres") {
    auto db = initPostgres(config, settings);
    if (!db) return Error::Wrap("postgres initialization failed", std::move(db).error());
    return db;
  }
  return Error("unsupported database driver, only sqlite and postgres are supported");
}

Result<void> InitDatabase(const MapperSettings& settings) {
  const DBConfig config = loadDBConfig();
  auto db = OpenDatabase(config, settings);
  if (!db) {
    // A driver that is not supported opened nothing and leaves the handle as it was.
    if (config.Driver == "sqlite" || config.Driver == "postgres") SetDB(nullptr);
    return std::move(db).error();
  }
  SetDB(std::move(*db));
  log::Info(config.Driver + " initialization succeeded " + DescribeConfig(config));
  if (auto m = migrate(); !m) {
    log::Error("Failed to migrate models:" + m.error().Text());
    return m;
  }
  return Ok();
}

}  // namespace folio::persistence
