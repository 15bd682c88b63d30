/*
 * Opens a database, runs the server binary on it and talks to that server over HTTP. The database
 * comes first, because its settings are part of the server's environment; requests then go to the
 * port the server reports. Sql and Count go straight to the database, past the server. Problems
 * are recorded as test failures without ending the test, so callers have to check Up(), a zero id
 * or an empty cookie string.
 */
#include "readers_site.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "persistence/time_text.hpp"

namespace folio::content_test {
namespace {

constexpr char kPassword[] = "reader password";

}  // namespace

std::string EngineName(Engine engine) { return engine == Engine::kSqlite ? "Sqlite" : "Postgres"; }

Site::Site(Engine engine, EnvList env)
    : dir_(std::make_unique<accounts_test::TempDir>()), engine_(engine) {
  auto db = accounts_test::TestDatabase::Open(engine, dir_->path());
  EXPECT_TRUE(db.ok()) << db.error().Text();
  // With no database the server is not started and port_ stays 0, so Up() is false. db_ is null
  // then, so Sql and Count must not be called.
  if (!db) return;
  db_ = std::move(*db);
  base_env_ = db_->Settings();
  base_env_.insert(base_env_.end(), {{"JWT_SECRET", accounts_test::kJwtSecret},
                                     {"PASSWORD_SALT", accounts_test::kPasswordSalt},
                                     {"ENABLE_EMAIL_VERIFICATION", "false"},
                                     {"BASE_URL", "https://blog.example.org"}});
  // `env` is not added to base_env_: a later Restart has to pass such settings again.
  StartServer(env);
}

// Members go in reverse order of declaration: the server process first, then the database, then
// the directory that holds it.
Site::~Site() = default;

bool Site::StartServer(const EnvList& extra) {
  // Cleared first, so that a failed restart leaves Up() false instead of showing the old port.
  port_ = 0;
  EnvList env = base_env_;
  env.insert(env.end(), extra.begin(), extra.end());
  auto process = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
  EXPECT_TRUE(process.ok()) << process.error().Text();
  if (!process) return false;
  process_ = std::move(*process);
  auto port = process_->WaitListening();
  EXPECT_TRUE(port.ok()) << port.error().Text();
  if (port) port_ = *port;
  return port.ok();
}

bool Site::Restart(EnvList env) {
  // The old process is let go before the new one starts, so that two servers do not share the
  // database.
  process_.reset();
  return StartServer(env);
}

Reply Site::Send(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& cookies, const testing::HeaderList& headers) const {
  testing::HttpRequest request = accounts_test::JsonRequest(method, target, body, cookies);
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  Reply reply;
  auto response = testing::Fetch(port_, request);
  EXPECT_TRUE(response.ok()) << response.error().Text();
  // A failed exchange returns status 0, which no HTTP answer has.
  if (!response) return reply;
  reply.status = response->status;
  reply.body = response->body;
  boost::system::error_code ec;
  reply.json = boost::json::parse(reply.body, ec);
  // Feeds and empty 304 bodies are not JSON; the parse error is dropped and callers see null.
  if (ec) reply.json = nullptr;
  // Moved last, since status and body are copied from the response above.
  reply.raw = std::move(*response);
  return reply;
}

std::string Site::User(const std::string& name) {
  const boost::json::object body{{"username", name},
                                 {"nickname", name + " N"},
                                 {"password", kPassword},
                                 {"email", name + "@example.org"}};
  Reply r = Send("POST", "/api/v1/user/register", boost::json::serialize(body));
  EXPECT_EQ(r.status, 200) << r.body;
  auto token = accounts_test::SetCookieValue(r.raw, "token");
  auto refresh = accounts_test::SetCookieValue(r.raw, "refresh_token");
  // Both cookies are needed; the empty string returned otherwise makes later requests go out
  // signed out.
  if (!token || !refresh) return "";
  return "token=" + *token + "; refresh_token=" + *refresh;
}

std::string Site::Admin(const std::string& name) {
  std::string cookies = User(name);
  // The account must exist before this can match it, so the cookies were issued while it was still
  // an ordinary user.
  Sql("UPDATE users SET role = 'admin' WHERE username = '" + name + "'");
  return cookies;
}

std::uint64_t Site::UserID(const std::string& name) const {
  return static_cast<std::uint64_t>(Count("SELECT id FROM users WHERE username = '" + name + "'"));
}

std::uint64_t Site::CreatePost(const std::string& admin, const boost::json::object& fields) {
  Reply r = Send("POST", "/api/v1/post/p", boost::json::serialize(fields), admin);
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return 0;
  return r.json.at("data").at("id").to_number<std::uint64_t>();
}

std::uint64_t Site::CreatePage(const std::string& admin, const boost::json::object& fields) {
  Reply r = Send("POST", "/api/v1/page/p", boost::json::serialize(fields), admin);
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return 0;
  return r.json.at("data").at("id").to_number<std::uint64_t>();
}

// PostgreSQL reckons from its own clock, SQLite from the test's. 90 seconds gives (now() -
// interval '90 seconds') on PostgreSQL and a quoted time on SQLite; both can be spliced into a
// statement as a value, and zero means now.
std::string Site::Ago(std::chrono::seconds ago) const {
  if (engine_ == Engine::kPostgres) {
    return "(now() - interval '" + std::to_string(ago.count()) + " seconds')";
  }
  std::string literal = "'";
  literal += persistence::FormatSqliteTime(std::chrono::system_clock::now() - ago);
  literal += "'";
  return literal;
}

void Site::Sql(const std::string& sql) const {
  // Count serves to run any statement here; its number is ignored.
  auto done = db_->Count(sql);
  EXPECT_TRUE(done.ok()) << done.error().Text();
}

std::int64_t Site::Count(const std::string& sql) const {
  auto n = db_->Count(sql);
  EXPECT_TRUE(n.ok()) << n.error().Text();
  return n.ok() ? *n : -1;
}

}  // namespace folio::content_test
