/*
 * Runs a folio-server process on a test database and gives tests two ways in: HTTP through Send,
 * and SQL from the test process through Exec and Column. Start must go in order: open the
 * database, run the caller's hook, launch the server with the database's settings, wait for its
 * port, then register two accounts over HTTP and promote one of them by SQL. The port and cookies
 * saved on the way are what Send uses later. A failing step returns its error, and the half-built
 * object is destroyed on the way out.
 */
#include "content_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <source_location>

#include "persistence/database.hpp"

namespace folio::content_test {
namespace {

constexpr char kPassword[] = "correct horse battery staple";

// Returns the whole Cookie header value, such as "token=abc", so Send can attach it unchanged. The
// name is pasted into the JSON as it is, so it must hold no quotes or backslashes.
Result<std::string> Register(std::uint16_t port, const std::string& name) {
  const std::string body = "{\"username\":\"" + name + "\",\"nickname\":\"" + name +
                           "\",\"password\":\"" + kPassword + "\",\"email\":\"" + name +
                           "@example.org\"}";
  auto response =
      testing::Fetch(port, accounts_test::JsonRequest("POST", "/api/v1/user/register", body));
  if (!response) return response.error();
  if (response->status != 200) return Error("register " + name + ": " + response->body);
  auto token = accounts_test::SetCookieValue(*response, "token");
  if (!token) return Error("register " + name + ": no token cookie");
  return "token=" + *token;
}

}  // namespace

Result<std::unique_ptr<ContentServer>> ContentServer::Start(
    Engine engine, const std::string& dir, const std::function<Result<void>()>& before_start) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ContentServer> s(new ContentServer());
  auto db = accounts_test::TestDatabase::Open(engine, dir);
  if (!db) return db.error();
  s->db_ = std::move(*db);
  if (before_start) {
    if (auto r = before_start(); !r) return r.error();
  }
  auto env = s->db_->Settings();
  env.insert(env.end(), {{"JWT_SECRET", accounts_test::kJwtSecret},
                         {"PASSWORD_SALT", accounts_test::kPasswordSalt},
                         {"ENABLE_EMAIL_VERIFICATION", "false"}});
  auto process = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
  if (!process) return process.error();
  s->process_ = std::move(*process);
  // Blocks until the server reports its port; the registrations below need it.
  auto port = s->process_->WaitListening();
  if (!port) return port.error();
  s->port_ = *port;
  auto admin = Register(s->port_, "ada");
  if (!admin) return admin.error();
  s->admin_cookies_ = *admin;
  auto user = Register(s->port_, "bob");
  if (!user) return user.error();
  s->user_cookies_ = *user;
  // The UPDATE needs the row that Register made, so it comes after it; ada's saved cookie was
  // issued before her role changed.
  if (auto r = s->Exec("UPDATE users SET role = 'admin' WHERE username = 'ada'"); !r) {
    return r.error();
  }
  // Column reads text, hence the CAST; the number is parsed back below.
  auto id = s->Column("SELECT CAST(id AS text) FROM users WHERE username = 'ada'");
  if (!id || id->empty()) return Error("no admin row");
  s->admin_id_ = std::stoull(id->front());
  return s;
}

// Members are destroyed in reverse order of declaration, so process_ goes before the db_ it was
// started on.
ContentServer::~ContentServer() = default;

HttpResponse ContentServer::Send(std::string method, std::string target, std::string body, Who who,
                                 testing::HeaderList headers) const {
  testing::HttpRequest request{.method = std::move(method), .target = std::move(target)};
  request.headers = std::move(headers);
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  // An anonymous request gets no Cookie header here, so a caller can pass its own in `headers`.
  if (who == Who::kAdmin) request.headers.emplace_back("Cookie", admin_cookies_);
  if (who == Who::kUser) request.headers.emplace_back("Cookie", user_cookies_);
  auto response = testing::Fetch(port_, request);
  if (!response) {
    // A failed exchange marks the test as failed but does not stop it; the caller goes on with a
    // default-constructed response.
    ADD_FAILURE() << response.error().Text();
    return {};
  }
  return *response;
}

boost::json::value ContentServer::Data(const HttpResponse& response) {
  boost::system::error_code ec;
  auto v = boost::json::parse(response.body, ec);
  // A body that does not parse, is not an object or lacks "data" gives JSON null, the same as a
  // "data" that is itself null.
  if (ec || !v.is_object() || !v.as_object().contains("data")) return nullptr;
  return v.as_object()["data"];
}

Result<void> ContentServer::Exec(std::string_view sql,
                                 std::vector<persistence::Value> params) const {
  // The connection comes from RequireDB in the test process, not from db_ or the server.
  auto db = persistence::RequireDB();
  if (!db) return db.error();
  auto rows = (*db)->Run(sql, params, [](const persistence::RowReader&) { return Ok(); },
                         std::source_location::current(), {.reuse = false});
  if (!rows) return rows.error();
  return Ok();
}

Result<std::vector<std::string>> ContentServer::Column(
    std::string_view sql, std::vector<persistence::Value> params) const {
  auto db = persistence::RequireDB();
  if (!db) return db.error();
  std::vector<std::string> out;
  auto rows = (*db)->Run(sql, params,
                         [&](const persistence::RowReader& row) -> Result<void> {
                           auto v = row.Text(0);
                           if (!v) return v.error();
                           // Copies the text into a string of its own, so the result does not
                           // depend on the row.
                           out.emplace_back(*v);
                           return Ok();
                         },
                         std::source_location::current(), {.reuse = false});
  if (!rows) return rows.error();
  return out;
}

}  // namespace folio::content_test
