// Shared pieces of the account tests: environment settings scoped to a test, a migrated database
// (a SQLite file or a fresh PostgreSQL database), the account routes on a loopback server, the
// standard error of the process captured, and the code read back from a received mail.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/http_server.hpp"
#include "frame/result.hpp"
#include "frame/service_error.hpp"
#include "support/engine.hpp"
#include "support/http_client.hpp"
#include "support/scratch.hpp"

namespace folio::accounts_test {

using folio::testing::Engine;
using folio::testing::ScopedEnv;
using folio::testing::TempDir;

// The secrets and settings that every account test runs with.
inline constexpr char kJwtSecret[] = "accounts-test-jwt-secret";
inline constexpr char kPasswordSalt[] = "accounts-test-salt";

// Opens and migrates a database as the process-wide handle: a SQLite file in `dir`, or a new
// PostgreSQL database on the server of FOLIO_TEST_PG. Statement log lines go to
// `statement_log_fd` (negative: none). The handle is emptied when the object ends.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Open(Engine engine, const std::string& dir,
                                                    int statement_log_fd = -1);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // One number from the database ("SELECT count(*) ...").
  Result<std::int64_t> Count(std::string_view sql) const;
  // Environment settings that open this database from another process (DB_DRIVER, DB_PATH, ...).
  const std::vector<std::pair<std::string, std::string>>& Settings() const { return settings_; }

 private:
  TestDatabase() = default;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string pg_conninfo_;  // PostgreSQL only: the server, and the database made for this object
  std::string pg_name_;
};

// The account routes of /api/v1/user (without the captcha gate) on a server at 127.0.0.1:0.
Result<std::unique_ptr<frame::Server>> StartAccountServer();

// What the process writes to standard error while the object lives.
class StderrCapture : public testing::FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

// "ok", or the ServiceError's status and message.
template <typename T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  auto e = frame::errs::AsServiceError(r.error());
  return std::to_string(e->Code) + " " + e->Message;
}

// The first value of each key of a link's query.
std::map<std::string, std::string> QueryOf(const std::string& url);

// A request with a JSON body and the given cookies ("token=…; refresh_token=…").
testing::HttpRequest JsonRequest(std::string method, std::string target, std::string body,
                                 std::string cookies = "");

// The value of cookie `name` among the response's Set-Cookie headers; nullopt when not set.
std::optional<std::string> SetCookieValue(const testing::HttpResponse& response,
                                          std::string_view name);
// The whole Set-Cookie field for `name`; nullopt when not set.
std::optional<std::string> SetCookieField(const testing::HttpResponse& response,
                                          std::string_view name);

// Makes the process's store an in-memory store on a clock that only AdvanceStoreClock moves.
// True when that store is the current process state's (the first call there installs it, before
// anything else has used the store).
bool InstallTestStore();
void AdvanceStoreClock(std::int64_t seconds);

// The six-digit code in the body of a verification mail as smtp_server.py decoded it.
std::optional<std::string> CodeFromMailMeta(const std::string& meta_json);

}  // namespace folio::accounts_test
