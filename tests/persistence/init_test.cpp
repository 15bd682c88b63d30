/*
 * Checks the way from the DB_* environment variables to an open, migrated, process-wide database,
 * and the text each step logs or returns. A case sets its variables and calls Init, which runs
 * InitDatabase with stderr and the statement log captured, and then looks at the result, at
 * GetDB() and at the captured text. Environment, working directory and handle belong to the whole
 * process, so the fixture saves and restores them, and these cases cannot share a process with
 * others running at the same time.
 */
#include "persistence/init.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "engine_fixture.hpp"
#include "frame/log.hpp"
#include "persistence/database.hpp"
#include "persistence/errors.hpp"
#include "test_db.hpp"

namespace folio::persistence {
namespace {

using testing::CapturedOutput;
using testing::Redirect;
using testing::TempDir;

// Both clearing and restoring go through this list. A setting missing from it would leak from the
// developer's shell into the cases that expect defaults.
constexpr const char* kDbVars[] = {"DB_DRIVER", "DB_PATH",     "DB_HOST", "DB_PORT",
                                   "DB_USER",   "DB_PASSWORD", "DB_NAME", "DB_SSLMODE"};

// Clears the database settings for one test and puts them back afterwards; also restores the
// working directory and empties the process-wide handle.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kDbVars) {
      // The value is copied into a string first, because the pointer from getenv need not stay
      // valid once the variable is removed.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    // Clears everything before putting the saved values back, so a variable that a case set but
    // that was absent at the start does not remain.
    for (const char* v : kDbVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    SetDB(nullptr);
  }
  // Overwrites an existing value. An empty string leaves the variable set but empty, which is not
  // the same as unset.
  void Set(const char* key, const std::string& value) { ::setenv(key, value.c_str(), 1); }

  // InitDatabase with the statement log kept out of the test output and stderr captured.
  Result<void> Init() {
    // Lasts until Init returns, so it covers InitDatabase alone and the messages of failed
    // expectations still reach the terminal.
    Redirect to_file(STDERR_FILENO, stderr_);
    MapperSettings s;
    s.statement_log_fd = statements_.fd();
    return InitDatabase(s);
  }

  CapturedOutput stderr_;
  CapturedOutput statements_;
  std::map<std::string, std::string> saved_;
  std::filesystem::path cwd_;
};

// Leaves out sqlite_sequence, which SQLite creates by itself for AUTOINCREMENT columns. A failed
// query gives an empty list, which then fails the comparison with kAllTables.
std::vector<std::string> SqliteTables(Database& db) {
  auto names = testing::Column(db,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> "
                               "'sqlite_sequence' ORDER BY name");
  return names ? *names : std::vector<std::string>{};
}

// In name order, because both catalogue queries sort by name and the lists are compared element by
// element. A new table has to be added at its sorted place.
const std::vector<std::string> kAllTables = {
    "audit_events", "comments", "labels",     "oidc_configs",  "post_labels",
    "posts",        "sessions", "user_folds", "user_open_ids", "users"};

TEST_F(InitTest, LoadDBConfigDefaultsAndValues) {
  DBConfig d = loadDBConfig();
  // The description runs driver, path, host, port, user, database name, SSL mode. It leaves out
  // the password, which is why that is checked on its own.
  EXPECT_EQ(DescribeConfig(d), "{sqlite ./data/data.db postgres 5432 blog blog disable}");
  EXPECT_EQ(d.Password, "");

  Set("DB_DRIVER", "postgres");
  Set("DB_HOST", "db.internal");
  Set("DB_PORT", "6543");
  Set("DB_USER", "u");
  Set("DB_PASSWORD", "secret pw");
  Set("DB_NAME", "n");
  Set("DB_SSLMODE", "verify-full");
  d = loadDBConfig();
  EXPECT_EQ(DescribeConfig(d), "{postgres ./data/data.db db.internal 6543 u n verify-full}");
  EXPECT_EQ(d.Password, "secret pw");

  // A port that is not a number from end to end falls back to 5432, and an empty host counts as
  // not given. Neither keeps the value of the load before.
  Set("DB_PORT", "54x");
  Set("DB_HOST", "");
  d = loadDBConfig();
  EXPECT_EQ(d.Port, 5432);
  EXPECT_EQ(d.Host, "postgres");
}

// Every value survives libpq's own parser unchanged, and none can add or replace a setting.
TEST(PostgresConnInfoTest, QuotesEveryValue) {
  struct Case {
    const char* name;
    std::string password;
    std::string user;
  } cases[] = {
      {"plain", "secret", "blog"},
      {"blank", "two words", "blog"},
      {"single quote", "it's", "o'neil"},
      {"backslash", "back\\slash\\", "blog"},
      {"injected setting", "x sslmode=require", "blog"},
      {"injected host", "x' host='evil", "blog"},
      {"equals and braces", "a=b {c}", "blog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 5432;
    cfg.User = c.user;
    cfg.Password = c.password;
    cfg.DBName = "blog db";
    cfg.SSLMode = "disable";
    char* err = nullptr;
    // Parses the string with the library's own parser, so the test sees the settings a real
    // connection would get, without needing a server.
    PQconninfoOption* opts = PQconninfoParse(PostgresConnInfo(cfg).c_str(), &err);
    ASSERT_NE(opts, nullptr) << (err ? err : "");
    std::map<std::string, std::string> got;
    for (auto* o = opts; o->keyword != nullptr; ++o) {
      // Options that were not given have a null value, from which no std::string may be built.
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    // For the password "x' host='evil" the whole text must come back as the password and the host
    // must still be 127.0.0.1. A missing keyword reads as an empty string from the map and fails
    // the comparison.
    EXPECT_EQ(got["password"], c.password);
    EXPECT_EQ(got["user"], c.user);
    EXPECT_EQ(got["host"], "127.0.0.1");
    EXPECT_EQ(got["port"], "5432");
    EXPECT_EQ(got["dbname"], "blog db");
    EXPECT_EQ(got["sslmode"], "disable");
  }
  // Port and SSL mode are left at their defaults here and must be omitted from the string, so that
  // libpq applies its own.
  DBConfig bare;
  bare.Host = "h";
  bare.User = "u";
  bare.Password = "p";
  bare.DBName = "d";
  EXPECT_EQ(PostgresConnInfo(bare).find("port="), std::string::npos);
  EXPECT_EQ(PostgresConnInfo(bare).find("sslmode="), std::string::npos);
}

TEST_F(InitTest, RefusesWhatCannotBeOpened) {
  TempDir dir;
  // Serves two cases: as the database itself its header is not SQLite's, and as a parent directory
  // it makes mkdir fail.
  std::ofstream(dir.path() + "/plain.txt") << "this is not a database, but a text file of words";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want_prefix;
  } cases[] = {
      {"capitalised driver",
       {{"DB_DRIVER", "SQLite"}},
       "unsupported database driver, only sqlite and postgres are supported"},
      {"other driver",
       {{"DB_DRIVER", "postgresql"}},
       "unsupported database driver, only sqlite and postgres are supported"},
      {"postgres without password",
       {{"DB_DRIVER", "postgres"}},
       "postgres initialization failed: PostgreSQL configuration is incomplete: host, user, "
       "password, and dbname are required"},
      {"directory under a file",
       {{"DB_PATH", dir.path() + "/plain.txt/sub/data.db"}},
       "sqlite initialization failed: failed to create directory for SQLite database: mkdir " +
           dir.path() + "/plain.txt/sub: "},
      {"not a database",
       {{"DB_PATH", dir.path() + "/plain.txt"}},
       "sqlite initialization failed: file is not a database"},
      {"unreachable postgres",
       {{"DB_DRIVER", "postgres"},
        {"DB_HOST", "127.0.0.1"},
        {"DB_PORT", "1"},
        {"DB_PASSWORD", "pw-never-shown"}},
       "postgres initialization failed: connection to server at \"127.0.0.1\", port 1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from no settings, otherwise the driver or path of the one before would
    // carry over.
    for (const char* v : kDbVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) Set(k.c_str(), v);
    stderr_.Clear();
    auto r = Init();
    ASSERT_FALSE(r);
    // rfind from position 0 tests for a prefix. What follows it comes from the system or the
    // database library and can differ between machines.
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("pw-never-shown"), std::string::npos);
    // No handle may be installed when opening fails, unlike the migration failure further down,
    // which keeps it.
    EXPECT_EQ(GetDB(), nullptr);
    EXPECT_EQ(stderr_.Contents(), "") << "nothing is logged";
  }
}

TEST_F(InitTest, DefaultsToSqliteUnderDataInTheWorkingDirectory) {
  TempDir dir;
  // The default path is relative, so the directory has to be changed before Init for data/data.db
  // to land in the temporary one.
  std::filesystem::current_path(dir.path());
  ASSERT_TRUE(Init());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/data/data.db"));
  ASSERT_NE(GetDB(), nullptr);
  EXPECT_EQ(SqliteTables(*GetDB()), kAllTables);
  const std::string log = stderr_.Contents();
  EXPECT_NE(log.find("sqlite initialization succeeded {sqlite ./data/data.db postgres 5432 blog "
                     "blog disable}"),
            std::string::npos)
      << log;
  EXPECT_NE(statements_.Contents().find("CREATE TABLE \"users\""), std::string::npos);

  // Starting again on the same file changes nothing.
  statements_.Clear();
  // Migration runs again on the existing tables and must find nothing to create or alter.
  ASSERT_TRUE(Init());
  const std::string second = statements_.Contents();
  EXPECT_EQ(second.find("CREATE"), std::string::npos) << second;
  EXPECT_EQ(second.find("ALTER"), std::string::npos) << second;
}

TEST_F(InitTest, BareFileNameUsesTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::current_path(dir.path());
  Set("DB_PATH", "blog.db");
  ASSERT_TRUE(Init());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/blog.db"));
  // The database must be the only entry, which rules out a data directory made for a path that has
  // no directory part.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no directory created";
}

TEST_F(InitTest, MigrationFailureIsLoggedAndReturnedUnwrapped) {
  TempDir dir;
  const std::string path = dir.path() + "/d.db";
  {
    // A view where a table belongs makes the migration fail after the open succeeded.
    auto db = initSQLite(path, MapperSettings{.statement_log_fd = -1, .now = {}});
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Run(
        "CREATE VIEW sessions AS SELECT 1 AS x", {}, [](const RowReader&) { return Ok(); },
        std::source_location::current()));
  }
  Set("DB_PATH", path);
  auto r = Init();
  ASSERT_FALSE(r);
  // The prefix belongs to a failed open. Here the open succeeded, so the log holds the success
  // line and then the migration error.
  EXPECT_EQ(r.error().Text().find("initialization failed"), std::string::npos);
  const std::string log = stderr_.Contents();
  EXPECT_NE(log.find("sqlite initialization succeeded"), std::string::npos) << log;
  // The expected message goes through the logger's own quoting, so the comparison holds whatever
  // characters the engine's error text contains.
  EXPECT_NE(log.find("msg=" + log::QuoteValue("Failed to migrate models:" + r.error().Text())),
            std::string::npos)
      << log;
  EXPECT_NE(GetDB(), nullptr) << "the handle stays open";
}

TEST_F(InitTest, PostgresFromTheEnvironment) {
  auto t = testing::TestDatabase::Create(testing::Engine::kPostgres);
  if (!t) GTEST_SKIP() << t.error().Text();
  // DB_SSLMODE is not set from it, so the expected line ends in the default "disable". The SQLite
  // path is printed too, although this driver does not use it.
  const DBConfig& c = (*t)->pg_config();
  Set("DB_DRIVER", "postgres");
  Set("DB_HOST", c.Host);
  Set("DB_PORT", std::to_string(c.Port));
  Set("DB_USER", c.User);
  Set("DB_PASSWORD", c.Password);
  Set("DB_NAME", c.DBName);
  ASSERT_TRUE(Init());
  const std::string log = stderr_.Contents();
  EXPECT_NE(log.find("postgres initialization succeeded {postgres ./data/data.db " + c.Host + " " +
                     std::to_string(c.Port) + " " + c.User + " " + c.DBName + " disable}"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(c.Password), std::string::npos);
  auto tables = testing::Column(*GetDB(),
                                "SELECT tablename::text FROM pg_tables WHERE schemaname = "
                                "current_schema() ORDER BY tablename");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, kAllTables);
  // The test database is a local and is destroyed when this body ends, before TearDown runs. The
  // handle is therefore released here, while its database still exists.
  SetDB(nullptr);
}

}  // namespace
}  // namespace folio::persistence
