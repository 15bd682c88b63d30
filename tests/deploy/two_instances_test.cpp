// Two folio-server instances on one PostgreSQL database and one Redis: a verification code, an
// OpenID state and a sign-in made on one instance are good on the other; a Redis outage fails
// only the routes that need the store, and its return heals them without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "accounts_test_support.hpp"
#include "deploy_support.hpp"
#include "oidc/pkce.hpp"
#include "persistence/records.hpp"
#include "persistence/user_repo.hpp"
#include "support/fake_identity_provider.hpp"
#include "support/redis_server_process.hpp"
#include "support/smtp_server_process.hpp"

namespace folio::deploy_test {
namespace {

using testing::HttpResponse;

constexpr char kRedisPassword[] = "deploy-redis-secret";
constexpr char kPassword[] = "two instances, one account";
constexpr char kBaseUrl[] = "http://localhost:5173";
constexpr char kUnavailable[] = R"({"status":"unavailable","database":"ok","store":"unavailable"})";
constexpr char kInternalError[] = R"({"data":null,"message":"internal server error","status":500})";

std::size_t Occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = test_support::RedisServerProcess::Start({.password = kRedisPassword});
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    redis_ = std::move(*redis);

    test_support::SmtpServerOptions smtp_options;
    smtp_options.maildir = maildir_.path();
    auto smtp = test_support::SmtpServerProcess::Start(smtp_options);
    ASSERT_TRUE(smtp.ok()) << smtp.error().Text();
    smtp_ = std::move(*smtp);

    auto db = accounts_test::TestDatabase::Open(accounts_test::Engine::kPostgres, dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);

    // The provider as an administrator would have stored it after discovery.
    idp_.SetClient("deploy-client", "deploy-client-secret",
                   std::string(kBaseUrl) + "/user/oidc/loginfake");
    persistence::model::OidcConfig provider;
    provider.Name = "fake";
    provider.ClientID = "deploy-client";
    provider.ClientSecret = "deploy-client-secret";
    provider.DisplayName = "Fake";
    provider.OidcDiscoveryUrl = idp_.DiscoveryUrl();
    provider.Issuer = idp_.Issuer();
    provider.AuthorizationEndpoint = idp_.AuthorizationEndpoint();
    provider.TokenEndpoint = idp_.TokenEndpoint();
    provider.UserInfoEndpoint = idp_.UserInfoEndpoint();
    ASSERT_TRUE(persistence::repo::User.CreateOidcConfig(provider).ok());

    EnvList env = db_->Settings();
    env.insert(env.end(), {{"STORE_DRIVER", "redis"},
                           {"REDIS_URL", std::string("redis://:") + kRedisPassword +
                                             "@127.0.0.1:" + std::to_string(redis_->port()) + "/1"},
                           {"EMAIL_ENABLE", "true"},
                           {"EMAIL_HOST", "127.0.0.1"},
                           {"EMAIL_PORT", std::to_string(smtp_->port())},
                           {"EMAIL_SSL", "false"},
                           {"EMAIL_ADDRESS", "folio@example.com"},
                           {"BASE_URL", kBaseUrl},
                           {"OIDC_PKCE", "true"}});
    for (auto* instance : {&a_, &b_}) {
      auto started = Instance::Start(env);
      ASSERT_TRUE(started.ok()) << started.error().Text();
      *instance = std::move(*started);
    }
  }

  // A code requested on `from`, read from the mail it sent.
  std::string RequestCode(const Instance& from, const std::string& email) {
    const std::size_t before = smtp_->Received().size();
    HttpResponse r = from.PostJson("/api/v1/user/email/verify", R"({"email":")" + email + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto mails = smtp_->Received();
    EXPECT_EQ(mails.size(), before + 1);
    if (mails.size() != before + 1) return "";
    return accounts_test::CodeFromMailMeta(mails.back().meta_json).value_or("");
  }

  HttpResponse Register(const Instance& on, const std::string& name, const std::string& code) {
    return on.PostJson("/api/v1/user/register", R"({"username":")" + name +
                                                    R"(","nickname":"N","password":")" + kPassword +
                                                    R"(","email":")" + name + R"(@example.com",)" +
                                                    R"("verification_code":")" + code + R"("})");
  }

  // Lists providers on `list_on`, signs in at the provider as a browser would, and completes
  // the callback on `callback_on`.
  void SignInThroughProvider(const Instance& list_on, const Instance& callback_on,
                             const std::string& sub) {
    HttpResponse r = list_on.Get("/api/v1/user/oidc/list");
    ASSERT_EQ(r.status, 200) << r.body;
    const HttpResponse list_answer = r;
    const boost::json::value list = BodyJson(r);
    const boost::json::value* link =
        list.at("data").at("oidc_configs").at(0).as_object().if_contains("login_url");
    ASSERT_NE(link, nullptr) << r.body;
    const std::string login_url(link->as_string());
    const auto challenge = QueryValue(login_url, "code_challenge");
    ASSERT_TRUE(challenge.has_value()) << login_url;

    idp_.SetUser({{"sub", sub},
                  {"name", sub},
                  {"email", sub + "@idp.example"},
                  {"email_verified", true},
                  {"picture", "https://idp.example/p.png"}});
    auto authorize = testing::Fetch(
        idp_.Server().Port(),
        {.method = "GET", .target = "/authorize" + login_url.substr(login_url.find('?'))});
    ASSERT_TRUE(authorize.ok()) << authorize.error().Text();
    ASSERT_EQ(authorize->status, 302) << authorize->body;
    const std::string location = authorize->Header("Location").value_or("");
    const auto code = QueryValue(location, "code");
    const auto state = QueryValue(location, "state");
    ASSERT_TRUE(code && state) << location;

    const std::size_t token_requests = idp_.RequestsTo("/token").size();
    // The browser brings back the binding cookie that the listing instance set.
    const std::string binding =
        accounts_test::SetCookieValue(list_answer, "oidc_binding").value_or("");
    ASSERT_EQ(binding.size(), 32u);
    r = callback_on.Get("/api/v1/user/oidc/login/fake?code=" + *code + "&state=" + *state,
                        "oidc_binding=" + binding);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(BodyJson(r).at("data").at("user").at("username").as_string(), sub);
    EXPECT_TRUE(accounts_test::SetCookieValue(r, "refresh_token").has_value());
    // The verifier that the other instance stored beside the state went to the provider.
    auto token_calls = idp_.RequestsTo("/token");
    ASSERT_EQ(token_calls.size(), token_requests + 1);
    EXPECT_EQ(oidc::PkceChallengeS256(token_calls.back().FormValue("code_verifier")).value(),
              *challenge);
  }

  accounts_test::TempDir dir_;
  accounts_test::TempDir maildir_;
  std::unique_ptr<test_support::RedisServerProcess> redis_;
  std::unique_ptr<test_support::SmtpServerProcess> smtp_;
  std::unique_ptr<accounts_test::TestDatabase> db_;
  testing::FakeIdentityProvider idp_;
  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
};

TEST_F(TwoInstancesTest, InstancesShareCodesStatesAndSignInsThroughRedis) {
  for (auto* instance : {a_.get(), b_.get()}) {
    EXPECT_EQ(instance->Get("/healthz").body, R"({"status":"ok"})");
    EXPECT_EQ(instance->Get("/readyz").body, R"({"status":"ok"})");
  }

  // A code requested on B registers on A.
  const std::string code = RequestCode(*b_, "alice@example.com");
  ASSERT_EQ(code.size(), 6u);
  HttpResponse r = Register(*a_, "alice", code);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t id = BodyJson(r).at("data").at("user").at("id").as_int64();
  const std::string profile = "/api/v1/user/u/" + std::to_string(id);

  // Signed in on A, the cookies work on B, and a sign-out on B holds on A.
  r = a_->PostJson("/api/v1/user/login",
                   R"({"username":"alice","password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookies = SignInCookies(r);
  const std::string refresh_only =
      "refresh_token=" + accounts_test::SetCookieValue(r, "refresh_token").value();
  r = b_->Send(accounts_test::JsonRequest("PUT", profile, R"({"nickname":"On B"})", cookies));
  EXPECT_EQ(r.status, 200) << r.body;
  r = b_->Send(accounts_test::JsonRequest("PUT", profile, R"({"gender":"f"})", refresh_only));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(accounts_test::SetCookieValue(r, "token").has_value());  // renewed on B
  r = b_->PostJson("/api/v1/user/logout", "", refresh_only);
  EXPECT_EQ(r.status, 200) << r.body;
  r = a_->Send(accounts_test::JsonRequest("PUT", profile, R"({"nickname":"Gone"})", refresh_only));
  EXPECT_EQ(r.status, 401) << r.body;

  // A state listed on A completes the callback on B, and one listed on B completes it on A.
  SignInThroughProvider(*a_, *b_, "idp-user-1");
  SignInThroughProvider(*b_, *a_, "idp-user-2");
}

TEST_F(TwoInstancesTest, ASignOutOnOneInstanceIsRefusedOnTheOtherWithinTheBound) {
  HttpResponse r = Register(*a_, "erin", RequestCode(*a_, "erin@example.com"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string profile =
      "/api/v1/user/u/" + std::to_string(BodyJson(r).at("data").at("user").at("id").as_int64());
  r = a_->PostJson("/api/v1/user/login",
                   R"({"username":"erin","password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string access_only = "token=" + accounts_test::SetCookieValue(r, "token").value();
  const std::string both = SignInCookies(r);

  // B has seen the session live (and keeps that answer for at most the bound).
  r = b_->Send(accounts_test::JsonRequest("PUT", profile, R"({"nickname":"B"})", access_only));
  ASSERT_EQ(r.status, 200) << r.body;
  r = a_->PostJson("/api/v1/user/logout", "", both);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto ended = std::chrono::steady_clock::now();

  // Asked again and again, B refuses the access cookie once the bound (1 s) has passed.
  std::chrono::steady_clock::duration refused_after{};
  bool refused = false;
  for (int i = 0; i < 60 && !refused; ++i) {
    r = b_->Send(accounts_test::JsonRequest("PUT", profile, R"({"gender":"x"})", access_only));
    refused = r.status == 401;
    refused_after = std::chrono::steady_clock::now() - ended;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(refused);
  // The bound plus what one request may take on a loaded machine.
  EXPECT_LT(refused_after, std::chrono::milliseconds(1500));
  r = b_->Send(accounts_test::JsonRequest("PUT", profile, R"({"gender":"x"})", both));
  EXPECT_EQ(r.status, 401) << r.body;
}

TEST_F(TwoInstancesTest, ARedisOutageFailsOnlyTheStoreRoutesUntilItIsBack) {
  HttpResponse r = Register(*a_, "dave", RequestCode(*b_, "dave@example.com"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string profile =
      "/api/v1/user/u/" + std::to_string(BodyJson(r).at("data").at("user").at("id").as_int64());
  const std::string code = RequestCode(*a_, "bob@example.com");
  ASSERT_EQ(code.size(), 6u);
  redis_->Stop();

  for (auto* instance : {a_.get(), b_.get()}) {
    HttpResponse ready = instance->Get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, kUnavailable);
    EXPECT_EQ(instance->Get("/healthz").status, 200);
  }
  r = b_->PostJson("/api/v1/user/email/verify", R"({"email":"carol@example.com"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalError);
  r = b_->Get("/api/v1/user/oidc/list");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalError);
  r = a_->Get("/api/v1/user/oidc/login/fake?code=c&state=s");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalError);
  r = Register(*a_, "bob", code);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternalError);
  // Routes that do not need the store go on.
  EXPECT_EQ(b_->Get(profile).status, 200);
  r = a_->PostJson("/api/v1/user/login",
                   R"({"username":"dave","password":")" + std::string(kPassword) + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;

  // One log line per failed request, naming Redis's address and never its password.
  const std::string b_log = b_->process().Stderr();
  EXPECT_EQ(Occurrences(b_log, "Failed to store verification code:"), 1u) << b_log;
  EXPECT_EQ(Occurrences(b_log, "Failed to store OIDC state:"), 1u) << b_log;
  EXPECT_EQ(Occurrences(a_->process().Stderr(), "Failed to read OIDC state:"), 1u);
  EXPECT_EQ(Occurrences(a_->process().Stderr(), "Failed to verify email:"), 1u);
  EXPECT_NE(b_log.find("127.0.0.1:" + std::to_string(redis_->port())), std::string::npos);
  for (auto* instance : {a_.get(), b_.get()}) {
    EXPECT_EQ((instance->process().Stderr() + instance->process().Stdout()).find(kRedisPassword),
              std::string::npos);
  }

  // Redis is back, empty: new codes and states work on both instances, with no restart.
  ASSERT_TRUE(redis_->Restart().ok());
  for (auto* instance : {a_.get(), b_.get()}) {
    EXPECT_EQ(instance->Get("/readyz").status, 200);
  }
  r = Register(*a_, "bob", code);  // the old code went with Redis's memory
  EXPECT_EQ(r.status, 403) << r.body;
  r = Register(*b_, "bob", RequestCode(*a_, "bob@example.com"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t id = BodyJson(r).at("data").at("user").at("id").as_int64();
  EXPECT_EQ(a_->Get("/api/v1/user/u/" + std::to_string(id)).status, 200);
  SignInThroughProvider(*b_, *a_, "idp-user-3");
}

}  // namespace
}  // namespace folio::deploy_test
