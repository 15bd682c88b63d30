/*
 * Gives account tests a database, an in-memory key-value store, a loopback server and helpers that
 * build requests and pick values out of replies. A TestDatabase turns the chosen engine into DB_*
 * environment settings, has InitDatabase open the process-wide handle from them, and undoes both
 * when it is destroyed. The store and its clock are process-wide too, so a clock step made in one
 * test stays in force for later ones in the same process. The cookie, query and mail helpers keep
 * no state and return an empty result when the text lacks what they look for.
 */
#include "accounts_test_support.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "accounts/auth_gate.hpp"
#include "app/user_handlers.hpp"
#include "frame/form_encoding.hpp"
#include "persistence/database.hpp"
#include "persistence/init.hpp"
#include "security/kv_store.hpp"
#include "security/memory_kv_store.hpp"
#include "support/text_shape.hpp"

namespace folio::accounts_test {
namespace {

// The key=value pairs of a libpq connection string without quoting (the test servers' form).
std::vector<std::pair<std::string, std::string>> ConnPairs(std::string_view conninfo) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in{std::string(conninfo)};
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    // The split is at the first '=', so "password=a=b" gives the value "a=b". A word without '='
    // is dropped.
    if (eq != std::string::npos) pairs.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return pairs;
}

// Runs the statement `what` + " " + `name` on the server's "postgres" database.
Result<void> AdminExec(const std::string& conninfo, const std::string& what,
                       const std::string& name, const std::string& tail = "") {
  // The name goes in unquoted, which works because CreatePostgresDatabase builds it from lowercase
  // letters, digits and underscores only.
  const std::string sql = what + " " + name + tail;
  // PostgreSQL refuses to drop the database a session is connected to, hence the separate
  // "postgres" database.
  PGconn* conn = PQconnectdb((conninfo + " dbname=postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection still has to be finished.
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    return Error("cannot connect to the test PostgreSQL: " + why);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string why = PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) return Error(what + " failed: " + why);
  return Ok();
}

Result<std::string> CreatePostgresDatabase(const std::string& conninfo) {
  static std::atomic<int> counter{0};
  // The random part keeps a later process with the same id off a database left behind.
  std::random_device rd;
  // Process 4120 on its first call with 73311 drawn gets "folio_accounts_4120_0_73311". The
  // counter separates databases within one process, the id separates processes running at once.
  const std::string name = "folio_accounts_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  if (auto created = AdminExec(conninfo, "CREATE DATABASE", name); !created) {
    return created.error();
  }
  return name;
}

// Seconds on the test store's clock. The store's lambda reads it on each call, so a change reaches
// a store that is already installed.
std::atomic<std::int64_t> store_now{1'700'000'000};

}  // namespace

bool InstallTestStore() {
  // The test store of the current process state, which a case of its own state installs anew.
  static std::atomic<security::KVStore*> installed{nullptr};
  auto store = std::make_unique<security::MemoryKVStore>([] { return store_now.load(); });
  // The address is taken before the move, since the unique_ptr gives up its object there. It is
  // recorded only if Install succeeds; a repeated call that is refused leaves the earlier address
  // in place and still returns true.
  security::KVStore* const fresh = store.get();
  if (security::KV.Install(std::move(store)).ok()) installed = fresh;
  return &security::KV.GetInstance() == installed.load();
}

// Lets a test pass an expiry time without sleeping.
void AdvanceStoreClock(std::int64_t seconds) { store_now += seconds; }

Result<std::unique_ptr<TestDatabase>> TestDatabase::Open(Engine engine, const std::string& dir,
                                                         int statement_log_fd) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  if (engine == Engine::kSqlite) {
    db->settings_ = {{"DB_DRIVER", "sqlite"}, {"DB_PATH", dir + "/accounts.db"}};
  } else {
    const char* conninfo = std::getenv("FOLIO_TEST_PG");
    if (conninfo == nullptr) return Error("FOLIO_TEST_PG is not set (run under scripts/test)");
    auto name = CreatePostgresDatabase(conninfo);
    if (!name) return name.error();
    // Set only once the database exists, because a non-empty pg_name_ is what tells the destructor
    // to drop it. If InitDatabase fails below, the early return destroys this object and the new
    // database goes with it.
    db->pg_conninfo_ = conninfo;
    db->pg_name_ = *name;
    db->settings_ = {{"DB_DRIVER", "postgres"}, {"DB_NAME", *name}, {"DB_SSLMODE", "disable"}};
    // Only these four keys are carried over; a dbname in FOLIO_TEST_PG is ignored in favour of the
    // database just created.
    for (const auto& [key, value] : ConnPairs(conninfo)) {
      if (key == "host") db->settings_.emplace_back("DB_HOST", value);
      if (key == "port") db->settings_.emplace_back("DB_PORT", value);
      if (key == "user") db->settings_.emplace_back("DB_USER", value);
      if (key == "password") db->settings_.emplace_back("DB_PASSWORD", value);
    }
  }
  // Must come before InitDatabase, whose argument carries only the log descriptor: the driver and
  // location reach it through the environment.
  for (const auto& [key, value] : db->settings_) {
    db->env_.push_back(std::make_unique<ScopedEnv>(key, value));
  }
  persistence::MapperSettings settings;
  settings.statement_log_fd = statement_log_fd;
  if (auto opened = persistence::InitDatabase(settings); !opened) return opened.error();
  return db;
}

// The PostgreSQL database goes with the object, so that test runs do not fill the server's disk.
TestDatabase::~TestDatabase() {
  // The handle is emptied before the drop, so the process no longer uses the database. FORCE ends
  // sessions that remain, which would otherwise make the drop fail.
  persistence::SetDB(nullptr);
  if (!pg_name_.empty()) {
    (void)AdminExec(pg_conninfo_, "DROP DATABASE IF EXISTS", pg_name_, " WITH (FORCE)");
  }
}

Result<std::int64_t> TestDatabase::Count(std::string_view sql) const {
  auto db = persistence::RequireDB();
  if (!db) return db.error();
  // Stays 0 when the query yields no row; with several rows the last one wins, as each overwrites
  // n.
  std::int64_t n = 0;
  auto rows = (*db)->Run(
      sql, {},
      [&](const persistence::RowReader& row) -> Result<void> {
        auto v = row.Int(0);
        if (!v) return v.error();
        n = *v;
        return Ok();
      },
      std::source_location::current());
  if (!rows) return rows.error();
  return n;
}

Result<std::unique_ptr<frame::Server>> StartAccountServer() {
  frame::ServerOptions options;
  options.address = "127.0.0.1:0";
  auto server = std::make_unique<frame::Server>(options);
  frame::RouteGroup api = server->Routes().Group("/api/v1");
  // Both groups share one prefix and differ only in the UseAuth step, so the group a route is
  // added to decides whether it needs a login.
  frame::RouteGroup gated = api.Group("/user", {accounts::UseAuth()});
  frame::RouteGroup open = api.Group("/user");
  // The handlers refer to app::User itself, not to this local name, so they remain valid after the
  // function returns.
  const app::UserType& user = app::User;
  open.POST("/login", [&user](frame::Context& c) { user.Login(c); });
  open.POST("/register", [&user](frame::Context& c) { user.Register(c); });
  open.POST("/email/verify", [&user](frame::Context& c) { user.VerifyEmail(c); });
  open.GET("/u/:id", [&user](frame::Context& c) { user.GetUser(c); });
  gated.POST("/logout", [&user](frame::Context& c) { user.Logout(c); });
  gated.PUT("/u/:id", [&user](frame::Context& c) { user.UpdateUser(c); });
  // A protected route whose handler answers with the user id it was handed.
  gated.GET("/whoami", [](frame::Context& c) {
    const auto id = c.Value<std::uint64_t>("user_id");
    c.SetStatus(200);
    c.AppendBody(id ? std::to_string(*id) : "none");
  });
  if (auto started = server->Start(); !started) return started.error();
  return server;
}

std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  // emplace does not overwrite: "?a=1&a=2" yields a = "1".
  for (auto& [k, v] : frame::DecodeForm(url.substr(q + 1))) out.emplace(k, v);
  return out;
}

testing::HttpRequest JsonRequest(std::string method, std::string target, std::string body,
                                 std::string cookies) {
  testing::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!cookies.empty()) request.headers.emplace_back("Cookie", std::move(cookies));
  request.body = std::move(body);
  return request;
}

std::optional<std::string> SetCookieField(const testing::HttpResponse& response,
                                          std::string_view name) {
  // The '=' keeps "token" from matching a cookie named "token_old".
  const std::string prefix = std::string(name) + "=";
  for (const std::string& field : response.Headers("Set-Cookie")) {
    if (field.starts_with(prefix)) return field;
  }
  return std::nullopt;
}

std::optional<std::string> SetCookieValue(const testing::HttpResponse& response,
                                          std::string_view name) {
  auto field = SetCookieField(response, name);
  if (!field) return std::nullopt;
  const std::size_t start = name.size() + 1;
  // For "token=abc; Path=/" start is 6 and ';' is at 9, so 3 characters are taken. Without a ';'
  // the count is huge and substr stops at the end. A cookie set to nothing gives an empty string,
  // not nullopt.
  return field->substr(start, field->find(';') - start);
}

std::optional<std::string> CodeFromMailMeta(const std::string& meta_json) {
  boost::system::error_code ec;
  boost::json::value meta = boost::json::parse(meta_json, ec);
  // The error is tested first and the type before as_object, which throws on a non-object.
  if (ec || !meta.is_object() || !meta.as_object().contains("body")) return std::nullopt;
  const auto* body = meta.as_object().at("body").if_string();
  if (body == nullptr) return std::nullopt;
  constexpr std::string_view kOpen = R"(<div class="code">)";
  const std::string_view text(body->c_str());
  // A code element with other content does not end the search; it resumes one character further
  // on.
  for (auto at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    // Twelve characters are the six of the code plus the six of the closing tag, so a longer
    // number such as 4829130 is rejected rather than cut short.
    const std::string_view rest = text.substr(at + kOpen.size(), 12);
    if (testing::HasShape(rest, "%%%%%%</div>")) return std::string(rest.substr(0, 6));
  }
  return std::nullopt;
}

}  // namespace folio::accounts_test
