// Sign-in through an identity provider against the running folio-server: provider rows written
// into its SQLite file from outside while it runs, the list, the provider's authorization step,
// the callback, the cookies and a protected route.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>

#include "accounts_test_support.hpp"
#include "frame/form_encoding.hpp"
#include "support/fake_identity_provider.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::oidc {
namespace {

using accounts_test::QueryOf;
using accounts_test::SetCookieField;
using accounts_test::SetCookieValue;
using accounts_test::TempDir;
using testing::FakeIdentityProvider;
using testing::Fetch;
using testing::HttpResponse;
using testing::ServerProcess;

// One statement on the database file, as an operator runs it with the sqlite3 shell.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

class OidcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() + "/blog.db";
    auto process = ServerProcess::Start(
        {.binary = FOLIO_SERVER_BINARY,
         .env = {
             {"JWT_SECRET", "e2e-secret"}, {"PASSWORD_SALT", "e2e-salt"}, {"DB_PATH", db_path_}}});
    ASSERT_TRUE(process.ok()) << process.error().Text();
    server_ = std::move(*process);
    auto port = server_->WaitListening();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }

  // The provider row an operator writes by hand: no times, enabled by the column default.
  void InsertProvider(const std::string& name, const FakeIdentityProvider& idp) {
    Sql(db_path_,
        "INSERT INTO oidc_configs (name, client_id, client_secret, display_name, icon, issuer, "
        "authorization_endpoint, token_endpoint, user_info_endpoint) VALUES ('" +
            name + "', 'fake-client', 'fake-secret', 'Fake & Co', 'https://example.com/i.svg', '" +
            idp.Issuer() + "', '" + idp.AuthorizationEndpoint() + "', '" + idp.TokenEndpoint() +
            "', '" + idp.UserInfoEndpoint() + "')");
  }

  Result<HttpResponse> Get(const std::string& target, std::string cookies = "") {
    testing::HttpRequest r{.method = "GET", .target = target};
    if (!cookies.empty()) r.headers.emplace_back("Cookie", std::move(cookies));
    return Fetch(port_, r);
  }

  // The login_url of the one listed provider.
  std::string ListedLink() {
    auto list = Get("/api/v1/user/oidc/list", Binding());
    EXPECT_TRUE(list.ok());
    if (!list) return "";
    EXPECT_EQ(list->status, 200);
    binding_ = SetCookieValue(*list, "oidc_binding").value_or(binding_);
    auto json = boost::json::parse(list->body);
    const auto& configs = json.at("data").at("oidc_configs");
    EXPECT_TRUE(configs.is_array());
    if (!configs.is_array() || configs.as_array().empty()) return "";
    return std::string(configs.as_array()[0].at("login_url").as_string());
  }

  // Follows the link at the provider as a browser does: its redirect carries code and state.
  std::map<std::string, std::string> Authorize(FakeIdentityProvider& idp, const std::string& link) {
    const std::string target = link.substr(idp.Server().BaseUrl().size());
    auto redirect = Fetch(idp.Server().Port(), {.method = "GET", .target = target});
    EXPECT_TRUE(redirect.ok());
    if (!redirect) return {};
    EXPECT_EQ(redirect->status, 302) << redirect->body;
    return QueryOf(redirect->Header("Location").value_or(""));
  }

  // The browser's binding cookie, as a Cookie header value; empty before the first listing.
  std::string Binding() const { return binding_.empty() ? "" : "oidc_binding=" + binding_; }

  std::string binding_;
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(OidcServerTest, SignInEndToEnd) {
  auto empty = Get("/api/v1/user/oidc/list");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->body, R"({"data":{"oidc_configs":null},"message":"success","status":200})");
  EXPECT_TRUE(empty->Headers("Set-Cookie").empty());

  FakeIdentityProvider idp;
  InsertProvider("fake", idp);
  // The row takes effect at the next request; every "&" of the link is escaped in the JSON text.
  auto listed = Get("/api/v1/user/oidc/list");
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->body.find(R"("name":"fake","display_name":"Fake \u0026 Co")"),
            std::string::npos)
      << listed->body;
  EXPECT_NE(listed->body.find(R"(\u0026redirect_uri=)"), std::string::npos) << listed->body;
  EXPECT_EQ(listed->body.find('&'), std::string::npos) << listed->body;
  // The listing binds its states to the browser with a short-lived cookie on the sign-in path.
  const std::string bound = SetCookieValue(*listed, "oidc_binding").value_or("");
  EXPECT_EQ(bound.size(), 32u);
  EXPECT_EQ(SetCookieField(*listed, "oidc_binding").value_or(""),
            "oidc_binding=" + bound +
                "; max-age=300; path=/api/v1/user/oidc; HttpOnly; Secure; SameSite=Lax");

  auto back = Authorize(idp, ListedLink());
  ASSERT_FALSE(back["code"].empty());
  const std::string callback =
      "/api/v1/user/oidc/login/fake?code=" + frame::FormEscape(back["code"]) +
      "&state=" + frame::FormEscape(back["state"]);
  // The listing bound its states to this browser; another browser cannot complete the sign-in.
  ASSERT_EQ(binding_.size(), 32u);
  for (const std::string& foreign : {std::string(""), "oidc_binding=" + std::string(32, 'x')}) {
    auto refused = Get(callback, foreign);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->body, R"({"data":null,"message":"invalid oidc state","status":403})");
  }
  EXPECT_TRUE(idp.RequestsTo("/token").empty());
  auto login = Get(callback, Binding());
  ASSERT_TRUE(login.ok());
  ASSERT_EQ(login->status, 200) << login->body;
  auto body = boost::json::parse(login->body);
  EXPECT_EQ(body.at("message"), "success");
  const auto& user = body.at("data").at("user");
  EXPECT_EQ(user.at("username"), "fake-user");
  EXPECT_EQ(user.at("nickname"), "fake-user");
  EXPECT_EQ(user.at("email"), "fake-user@example.com");
  EXPECT_EQ(user.at("avatar_url"), "https://example.com/fake.png");
  EXPECT_EQ(user.at("role"), "user");
  EXPECT_FALSE(body.at("data").as_object().contains("refresh_token"));
  const std::string token = SetCookieValue(*login, "token").value_or("");
  const std::string refresh = SetCookieValue(*login, "refresh_token").value_or("");
  EXPECT_EQ(token, std::string(body.at("data").at("token").as_string()));
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(SetCookieField(*login, "refresh_token").value_or(""),
            "refresh_token=" + refresh + "; path=/; HttpOnly; secure; SameSite=Lax");

  // The cookies admit the protected routes.
  const std::string id = std::to_string(user.at("id").as_int64());
  const std::string cookies = "token=" + token + "; refresh_token=" + refresh;
  auto update = Fetch(port_, accounts_test::JsonRequest("PUT", "/api/v1/user/u/" + id,
                                                        R"({"nickname":"renamed"})", cookies));
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->body, R"({"data":{"user":null},"message":"success","status":200})");
  auto profile = Get("/api/v1/user/u/" + id);
  ASSERT_TRUE(profile.ok());
  EXPECT_NE(profile->body.find(R"("nickname":"renamed")"), std::string::npos) << profile->body;
  auto refreshed = Fetch(port_, accounts_test::JsonRequest("POST", "/api/v1/user/logout", "",
                                                           "refresh_token=" + refresh));
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;

  // The same callback again, from the same browser: the state was used up; no cookie is set and
  // the provider is not asked again.
  auto replay = Get(callback, Binding());
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->body, R"({"data":null,"message":"invalid oidc state","status":403})");
  EXPECT_TRUE(replay->Headers("Set-Cookie").empty());
  EXPECT_EQ(idp.RequestsTo("/token").size(), 1u);

  // Disabled from outside: gone from the next listing.
  Sql(db_path_, "UPDATE oidc_configs SET enabled = 0 WHERE name = 'fake'");
  auto hidden = Get("/api/v1/user/oidc/list");
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->body, R"({"data":{"oidc_configs":null},"message":"success","status":200})");
}

TEST_F(OidcServerTest, RefusedCallbacksSetNoCookie) {
  FakeIdentityProvider idp;
  InsertProvider("fake", idp);
  const std::string state = QueryOf(ListedLink())["state"];
  Sql(db_path_, "UPDATE oidc_configs SET deleted_at = datetime('now') WHERE name = 'fake'");
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  } cases[] = {
      {"no state", "/api/v1/user/oidc/login/fake?code=c",
       R"({"data":null,"message":"invalid oidc state","status":403})"},
      {"state of another name", "/api/v1/user/oidc/login/other?code=c&state=" + state,
       R"({"data":null,"message":"invalid oidc state","status":403})"},
      {"first state value counts", "/api/v1/user/oidc/login/fake?state=x&state=" + state,
       R"({"data":null,"message":"invalid oidc state","status":403})"},
      {"provider removed after the listing", "/api/v1/user/oidc/login/fake?code=c&state=" + state,
       R"({"data":null,"message":"OIDC configuration not found","status":404})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.target, Binding());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(r->Headers("Set-Cookie").empty());
  }
  EXPECT_TRUE(idp.RequestsTo("/token").empty());
}

}  // namespace
}  // namespace folio::oidc
