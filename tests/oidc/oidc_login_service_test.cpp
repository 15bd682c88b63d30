/*
 * Drives the OIDC sign-in service end to end against a real database and a fake identity provider
 * that records what it is asked. A case usually stores a provider record, lists the login links,
 * takes the state out of a link, has the fake issue a code for chosen claims, and hands code and
 * state to the callback. The fixture plays the browser between those calls: it keeps the binding
 * that a listing returns and sends it with the next listing or callback. Results are judged by
 * outcome text, stderr log, recorded requests and row counts.
 */
#include "oidc/oidc_login_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>

#include "accounts/folded_names.hpp"
#include "accounts_test_support.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"
#include "oidc/pkce.hpp"
#include "oidc/redirect_uri.hpp"
#include "persistence/database.hpp"
#include "persistence/user_repo.hpp"
#include "security/kv_store.hpp"
#include "support/fake_identity_provider.hpp"
#include "support/process_state_scope.hpp"

namespace folio::oidc {
namespace {

using accounts_test::Engine;
using accounts_test::Outcome;
using accounts_test::QueryOf;
using accounts_test::ScopedEnv;
using accounts_test::StderrCapture;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::FakeIdentityProvider;
using testing::FakeReply;
using testing::JsonReply;
using testing::MakeReply;
namespace model = persistence::model;
namespace repo = persistence::repo;

constexpr OidcLoginService kService{};

// True when the log holds an error line whose message starts with `prefix`.
bool LoggedError(const std::string& log, const std::string& prefix) {
  // Quoting is per character: the quoted prefix is the quoted "prefix + Z" without its "Z\"".
  std::string quoted = log::QuoteValue(prefix + "Z");
  // The search text ends where the prefix ends, so the logged message may run on with details a
  // case cannot predict. This relies on the value being quoted, which is why the prefixes passed
  // in contain blanks: an unquoted value would lose a character of the prefix itself.
  quoted.resize(quoted.size() - 2);
  return log.find("level=error msg=" + quoted) != std::string::npos;
}

// These claims leave out email_verified, and the service accepts such an address for linking.
// Cases about verification build their own objects instead.
boost::json::object Claims(std::string sub, std::string name, std::string email) {
  return {{"sub", std::move(sub)},
          {"name", std::move(name)},
          {"email", std::move(email)},
          {"picture", "https://example.com/p.png"}};
}

// Member order matters, because C++ destroys members in reverse: the environment overrides go back
// first, then the database closes, then the directory it was opened in goes. A suite must call
// Open from SetUp, since the helpers need the installed store and database.
class OidcServiceFixture {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // A failed ASSERT only leaves this function, with db_ still null. Because suites call it from
  // SetUp, gtest then skips the test body and no helper runs into the null pointer.
  void Open(Engine engine) {
    ASSERT_TRUE(accounts_test::InstallTestStore());
    auto db = TestDatabase::Open(engine, dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
  }

  // A provider record named `name` whose endpoints are those of `idp`, which is told to expect
  // this server's redirect address for that name.
  void AddProvider(const std::string& name, FakeIdentityProvider& idp, bool enabled = true) {
    // RedirectUriFor reads BASE_URL at the time of the call. A case that overrides the variable
    // must do so before adding its provider, or the fake would expect another address than the one
    // the link carries.
    idp.SetClient("fake-client", "fake-secret", RedirectUriFor(name));
    model::OidcConfig c;
    c.Name = name;
    c.ClientID = "fake-client";
    c.ClientSecret = "fake-secret";
    c.DisplayName = name + " display";
    c.Icon = name + ".svg";
    c.Enabled = enabled;
    c.Issuer = idp.Issuer();
    c.AuthorizationEndpoint = idp.AuthorizationEndpoint();
    c.TokenEndpoint = idp.TokenEndpoint();
    c.UserInfoEndpoint = idp.UserInfoEndpoint();
    auto created = repo::User.CreateOidcConfig(c);
    ASSERT_TRUE(created.ok()) << created.error().Text();
  }

  // The link of provider `name` in a fresh listing; empty when it is not listed.
  std::string ListedLink(const std::string& name) {
    auto list = kService.ListOidcConfigs({binding_});
    EXPECT_TRUE(list.ok()) << list.error().Text();
    if (!list) return "";
    // Whatever came back replaces the cookie. The first listing sends an empty binding and
    // receives a new one, later listings get the same one back, and with binding switched off the
    // cookie becomes empty.
    binding_ = list->Binding;
    for (const auto& dto : list->OidcConfigs) {
      if (dto.Name == name) return dto.LoginUrl;
    }
    return "";
  }

  std::string ListedState(const std::string& name) { return QueryOf(ListedLink(name))["state"]; }

  // The callback from the browser that fetched the listings (it brings their binding).
  Result<OidcLoginResp> Login(const std::string& name, const std::string& code,
                              const std::string& state) {
    return kService.OidcLogin({name, code, state, binding_});
  }

  // One whole round trip: list, issue a code for the claims, call back. Each call fetches its own
  // state because a successful callback uses it up, so a case can sign in repeatedly without
  // tripping over the replay check.
  Result<OidcLoginResp> SignIn(const std::string& name, FakeIdentityProvider& idp,
                               boost::json::object claims) {
    const std::string state = ListedState(name);
    return Login(name, idp.IssueCode(std::move(claims)), state);
  }

  std::string binding_;  // the browser's "oidc_binding" cookie

  // Creating the user row is not enough: the folded names are saved too, so that a later sign-in
  // under the same name in another case finds it taken. The record returned is the one handed to
  // CreateUser, and callers compare its ID with that of the signed-in user.
  model::User AddAccount(const std::string& username, const std::string& email) {
    model::User u;
    u.Username = username;
    u.Nickname = username + " nick";
    u.Email = email;
    u.Password = "$2a$10$storedhashstoredhashstoredhashstoredhashstoredhashst";
    EXPECT_TRUE(repo::User.CreateUser(u).ok());
    EXPECT_TRUE(accounts::SaveFoldedNames(u).ok());
    return u;
  }

  // Raw SQL puts the database into states that the cases cannot reach through the service, such as
  // a missing table. A failed ASSERT here returns from the helper only, and the calling case
  // carries on with the failure recorded.
  void Exec(const std::string& sql) {
    auto db = persistence::RequireDB();
    ASSERT_TRUE(db.ok());
    auto done = (*db)->Run(
        sql, {}, [](const persistence::RowReader&) { return Ok(); },
        std::source_location::current());
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }

  // These are plain counts without a filter on deleted_at, so a soft-deleted user still counts.
  std::int64_t Count(const std::string& sql) { return db_->Count(sql).value(); }
  std::int64_t Users() { return Count("SELECT count(*) FROM users"); }
  std::int64_t Links() { return Count("SELECT count(*) FROM user_open_ids"); }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  // BASE_URL and OIDC_PKCE are cleared so that settings of the machine running the tests cannot
  // change the expected links. A case that wants a value declares its own ScopedEnv, which gives
  // way to the cleared state again when the case ends.
  ScopedEnv base_url_{"BASE_URL", std::nullopt};
  ScopedEnv pkce_{"OIDC_PKCE", std::nullopt};
};

// --- the list ---

class OidcListTest : public OidcServiceFixture, public ::testing::Test {
 protected:
  void SetUp() override { Open(Engine::kSqlite); }
};

TEST_F(OidcListTest, EmptyWithoutEnabledProviders) {
  auto none = kService.ListOidcConfigs();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->OidcConfigs.empty());

  // One provider is disabled and the other is enabled but soft-deleted, so each is hidden for a
  // different reason and neither filter can stand in for the other.
  FakeIdentityProvider idp;
  AddProvider("off", idp, false);
  AddProvider("gone", idp);
  ASSERT_TRUE(repo::User.SoftDeleteOidcConfig("gone").ok());
  auto hidden = kService.ListOidcConfigs();
  ASSERT_TRUE(hidden.ok());
  EXPECT_TRUE(hidden->OidcConfigs.empty());
}

TEST_F(OidcListTest, EachLinkCarriesTheCodeRequestAndAFreshStoredState) {
  FakeIdentityProvider idp;
  AddProvider("corp", idp);
  auto list = kService.ListOidcConfigs();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->OidcConfigs.size(), 1u);
  const OidcConfigDto& dto = list->OidcConfigs[0];
  EXPECT_EQ(dto.Name, "corp");
  EXPECT_EQ(dto.DisplayName, "corp display");
  EXPECT_EQ(dto.Icon, "corp.svg");

  const std::string state = QueryOf(dto.LoginUrl)["state"];
  ASSERT_EQ(state.size(), 32u);
  // The whole link is compared, which pins the parameter order and the encoding: keys are sorted,
  // the blanks in the scope become plus signs, and the name follows "login" directly. The address
  // on localhost is the default used while BASE_URL is unset.
  EXPECT_EQ(dto.LoginUrl, idp.AuthorizationEndpoint() +
                              "?client_id=fake-client&redirect_uri=http%3A%2F%2Flocalhost%3A5173%"
                              "2Fuser%2Foidc%2Flogincorp&response_type=code&scope=openid+email+"
                              "profile&state=" +
                              state);
  auto stored = security::KV.GetInstance().Get(kOidcStatePrefix + state);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(list->Binding.size(), static_cast<std::size_t>(kOidcBindingLength));
  // The stored value is binding, separator byte, provider name. The literal is split after \x1f
  // because a hex escape takes in every hex digit that follows: written in one piece, the c of
  // "corp" would become part of the escape.
  EXPECT_EQ(stored->value_or("(absent)"), list->Binding +
                                              "\x1f"
                                              "corp");
  // Without PKCE nothing else is stored for the state.
  auto verifier = security::KV.GetInstance().Get(kOidcPkcePrefix + state);
  ASSERT_TRUE(verifier.ok());
  EXPECT_FALSE(verifier->has_value());

  // A second listing adds a second valid state; the first stays.
  const std::string second = ListedState("corp");
  EXPECT_NE(second, state);
  EXPECT_EQ(security::KV.GetInstance().Get(kOidcStatePrefix + second)->value_or(""), binding_ +
                                                                                         "\x1f"
                                                                                         "corp");
  EXPECT_EQ(security::KV.GetInstance().Get(kOidcStatePrefix + state)->value_or(""), list->Binding +
                                                                                        "\x1f"
                                                                                        "corp");
}

TEST_F(OidcListTest, UnparsableEndpointLeavesOthersAlone) {
  FakeIdentityProvider idp;
  AddProvider("good", idp);
  model::OidcConfig bad;
  bad.Name = "bad";
  // The blank in the host makes this text something other than a URI reference. The record must
  // still be listed, with the text as it stands and no state, so that one broken record does not
  // take the other login links away.
  bad.AuthorizationEndpoint = "http://exa mple/auth";
  ASSERT_TRUE(repo::User.CreateOidcConfig(bad).ok());

  auto list = kService.ListOidcConfigs();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->OidcConfigs.size(), 2u);
  for (const auto& dto : list->OidcConfigs) {
    SCOPED_TRACE(dto.Name);
    if (dto.Name == "bad") {
      EXPECT_EQ(dto.LoginUrl, "http://exa mple/auth");
    } else {
      EXPECT_EQ(QueryOf(dto.LoginUrl)["state"].size(), 32u);
    }
  }
}

TEST_F(OidcListTest, PkceAddsAChallengeAndTheCallbackSendsItsVerifier) {
  ScopedEnv pkce("OIDC_PKCE", "true");
  FakeIdentityProvider idp;
  AddProvider("fake", idp);
  auto query = QueryOf(ListedLink("fake"));
  EXPECT_EQ(query["code_challenge_method"], "S256");
  const std::string state = query["state"];
  // The state's own entry holds the browser binding and the provider name, nothing more.
  EXPECT_EQ(security::KV.GetInstance().Get(kOidcStatePrefix + state)->value_or(""), binding_ +
                                                                                        "\x1f"
                                                                                        "fake");
  // The verifier lies under a prefix of its own, apart from the binding and name. The browser sees
  // only the challenge derived from it, and the verifier itself first leaves the server in the
  // token request.
  const std::string verifier =
      security::KV.GetInstance().Get(kOidcPkcePrefix + state)->value_or("");
  ASSERT_EQ(verifier.size(), static_cast<std::size_t>(kPkceVerifierLength));
  EXPECT_EQ(PkceChallengeS256(verifier).value(), query["code_challenge"]);

  auto resp = Login("fake", idp.IssueCode(Claims("s", "n", "n@example.com")), state);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto sent = idp.RequestsTo("/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("code_verifier"), verifier);
  // Form fields are sorted by key, so code_verifier stands between code and grant_type. Checking
  // the neighbours pins the position and also that the value is sent without any escaping.
  EXPECT_NE(sent[0].body.find("&code_verifier=" + verifier + "&grant_type="), std::string::npos)
      << sent[0].body;

  // Switched off: links carry no challenge; a state issued while it was on keeps its verifier.
  ScopedEnv off("OIDC_PKCE", "false");
  auto plain = QueryOf(ListedLink("fake"));
  EXPECT_FALSE(plain.contains("code_challenge"));
  EXPECT_FALSE(plain.contains("code_challenge_method"));
}

// --- the callback ---

class OidcLoginTest : public OidcServiceFixture, public ::testing::Test {
 protected:
  void SetUp() override { Open(Engine::kSqlite); }
};

TEST_F(OidcLoginTest, TokenRequestIsExactlyTheCodeGrantOfTheLink) {
  // This has to come before AddProvider and the listing, since both work out the redirect address
  // from it. The trailing slash is dropped, which the expected body below shows.
  ScopedEnv base("BASE_URL", "https://blog.example/");
  FakeIdentityProvider idp;
  AddProvider("corp", idp);
  const std::string link = ListedLink("corp");
  const std::string code = idp.IssueCode(Claims("s", "n", "n@example.com"));
  auto resp = Login("corp", code, QueryOf(link)["state"]);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();

  auto sent = idp.RequestsTo("/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "client_id=fake-client&client_secret=fake-secret&code=" + code +
                              "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fblog."
                              "example%2Fuser%2Foidc%2Flogincorp");
  // The redirect address is worked out once for the link and once for the token request. OAuth
  // requires the two to be identical, so a provider would refuse the code if they drifted apart.
  EXPECT_EQ(sent[0].FormValue("redirect_uri"), QueryOf(link)["redirect_uri"]);
  auto asked = idp.RequestsTo("/userinfo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].Header("Authorization").starts_with("Bearer access-"));
}

TEST_F(OidcLoginTest, StateMustBeLiveAndIssuedForThisProvider) {
  FakeIdentityProvider a, b;
  AddProvider("a", a);
  AddProvider("b", b);
  const std::string state_a = ListedState("a");
  const std::string expiring = ListedState("a");
  // Moving the store's clock by 302 takes both earlier states past their 300 seconds without any
  // waiting. The state fetched afterwards is live, so the rows using it can fail only on the
  // provider name.
  accounts_test::AdvanceStoreClock(302);
  const std::string fresh_a = ListedState("a");
  struct Case {
    const char* name;
    std::string provider;
    std::string state;
  } cases[] = {
      {"no state", "a", ""},
      {"never issued", "a", "0123456789abcdef0123456789abcdef"},
      {"issued for another provider", "b", fresh_a},
      {"older than 300 seconds", "a", expiring},
      {"state prefix only", "a", state_a.substr(0, 16)},
      {"name differing in case", "A", fresh_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    auto resp = Login(c.provider, "code", c.state);
    EXPECT_EQ(Outcome(resp), "403 invalid oidc state");
    // A refused state is an ordinary client error and leaves no log line. The code is one the
    // fakes did not issue, and the request checks after the loop show that it was not sent to
    // them.
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_TRUE(a.Requests().empty());
  EXPECT_TRUE(b.Requests().empty());
}

// A state serves one callback: a replay, or a callback from a browser other than the one that
// fetched the link, is refused before the provider is asked anything.
TEST_F(OidcLoginTest, AStateServesOneCallbackFromItsOwnBrowser) {
  FakeIdentityProvider idp;
  AddProvider("fake", idp);
  const std::string state = ListedState("fake");
  const std::string own = binding_;
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kOidcBindingLength));
  struct Case {
    const char* name;
    std::string binding;
  } refused[] = {
      {"no binding cookie", ""},
      {"another browser's binding", std::string(32, 'x')},
      {"a prefix of the binding", own.substr(0, 16)},
  };
  // Each refusal must leave the stored state in place, because the sign-in after the loop uses the
  // same one and has to succeed. Otherwise a callback from a stranger's browser could spoil
  // somebody's pending sign-in.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(kService.OidcLogin({"fake", "code", state, c.binding})),
              "403 invalid oidc state");
  }
  EXPECT_TRUE(idp.Requests().empty());
  auto first = Login("fake", idp.IssueCode(Claims("s", "n", "n@x.example")), state);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // A completed callback removes the entry, and that removal is what makes a state single-use.
  EXPECT_FALSE(security::KV.GetInstance().Get(kOidcStatePrefix + state)->has_value());
  const std::size_t asked = idp.Requests().size();
  // The replay brings a newly issued code, so the used state is the only thing that can cause the
  // refusal. The unchanged request count then shows that the code was not redeemed.
  EXPECT_EQ(Outcome(Login("fake", idp.IssueCode(Claims("s", "n", "n@x.example")), state)),
            "403 invalid oidc state");
  EXPECT_EQ(idp.Requests().size(), asked);

  // A browser that lists again keeps its binding; with the binding off a state is still single-use.
  EXPECT_EQ(ListedState("fake").size(), 32u);
  EXPECT_EQ(binding_, own);
  // With binding off the listing hands out an empty binding, and a callback without any cookie is
  // accepted. The subject is the one from the first sign-in, so the same account must come back.
  ScopedEnv unbound("OIDC_BIND_STATE", "false");
  const std::string loose = ListedState("fake");
  EXPECT_EQ(binding_, "");
  auto anywhere =
      kService.OidcLogin({"fake", idp.IssueCode(Claims("s", "n", "n@x.example")), loose, ""});
  ASSERT_TRUE(anywhere.ok()) << anywhere.error().Text();
  EXPECT_EQ(anywhere->User.ID, first->User.ID);
  EXPECT_EQ(Outcome(kService.OidcLogin({"fake", "code", loose, ""})), "403 invalid oidc state");
}

TEST_F(OidcLoginTest, ProviderChangedAfterTheListing) {
  FakeIdentityProvider gone_idp, off_idp;
  AddProvider("gone", gone_idp);
  AddProvider("off", off_idp);
  // Both states are fetched before the records change, because a deleted or disabled provider
  // would no longer appear in a listing.
  const std::string gone = ListedState("gone");
  const std::string off = ListedState("off");
  ASSERT_TRUE(repo::User.SoftDeleteOidcConfig("gone").ok());
  Exec("UPDATE oidc_configs SET enabled = false WHERE name = 'off'");

  StderrCapture log;
  EXPECT_EQ(Outcome(Login("gone", "code", gone)), "404 OIDC configuration not found");
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(gone_idp.Requests().empty());
  // The enabled flag is not consulted: a sign-in started before disabling completes.
  auto resp = Login("off", off_idp.IssueCode(Claims("s", "n", "n@example.com")), off);
  EXPECT_EQ(Outcome(resp), "ok");
}

TEST_F(OidcLoginTest, ProviderRepliesThatFailTheSignIn) {
  // This is 2 MiB of blanks, meant to exceed what the service reads from a reply. The rows using
  // it expect the prefix to stop after the HTTP method, where the request's own error text begins.
  const std::string huge(2 << 20, ' ');
  // An empty optional leaves that endpoint to the fake's normal answer, so user info rows get past
  // the token step first. The Chinese words in the log text mean "status code" and "response". The
  // 201 row shows that only 200 counts as success even with a usable body, and the " denied" row
  // shows that leading blanks are trimmed before logging.
  struct Case {
    const char* name;
    std::optional<FakeReply> token;
    std::optional<FakeReply> userinfo;
    std::string log_prefix;
  } cases[] = {
      {"token error status", JsonReply(400, R"({"error":"invalid_grant"} )"), std::nullopt,
       R"(Failed to request OIDC token: 状态码: 400，响应: {"error":"invalid_grant"})"},
      {"token 201", JsonReply(201, R"({"access_token":"t"})"), std::nullopt,
       R"(Failed to request OIDC token: 状态码: 201，响应: {"access_token":"t"})"},
      {"token malformed JSON", JsonReply(200, R"({"access_token":)"), std::nullopt,
       "Failed to request OIDC token: invalid JSON"},
      {"token wrong type", JsonReply(200, R"({"access_token":["t"]})"), std::nullopt,
       "Failed to request OIDC token: invalid JSON"},
      {"token huge body", JsonReply(200, huge), std::nullopt,
       "Failed to request OIDC token: POST "},
      {"user info error status", std::nullopt, MakeReply(401, "text/plain", " denied\n"),
       "Failed to request OIDC user info: 状态码: 401，响应: denied"},
      {"user info malformed JSON", std::nullopt, JsonReply(200, "{\"sub\":\"s\""),
       "Failed to request OIDC user info: invalid JSON"},
      {"user info wrong type", std::nullopt, JsonReply(200, R"({"sub":7})"),
       "Failed to request OIDC user info: invalid JSON"},
      {"user info deeply nested", std::nullopt,
       JsonReply(200, std::string(10000, '[') + std::string(10000, ']')),
       "Failed to request OIDC user info: invalid JSON"},
      {"user info huge body", std::nullopt, JsonReply(200, huge),
       "Failed to request OIDC user info: GET "},
      {"user info without subject", std::nullopt,
       JsonReply(200, R"({"name":"n","email":"n@example.com"})"),
       "Failed to request OIDC user info: the reply carries no subject"},
  };
  FakeIdentityProvider idp;
  AddProvider("fake", idp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both replies are set in every round, also when empty, so that a canned reply from the
    // previous row does not carry over.
    idp.SetTokenReply(c.token);
    idp.SetUserInfoReply(c.userinfo);
    StderrCapture log;
    auto resp = SignIn("fake", idp, Claims("s", "n", "n@example.com"));
    EXPECT_EQ(Outcome(resp), "500 internal server error");
    EXPECT_TRUE(LoggedError(log.Text(), c.log_prefix)) << log.Text();
    // The failure must come before any account is written: a broken reply must not leave a
    // half-made user behind.
    EXPECT_EQ(Users(), 0);
  }
}

// The damage is lasting, so the steps run from the latest point of the sign-in to the earliest.
// Dropping the provider table first, for instance, would end each later attempt before it reached
// the part under test.
TEST_F(OidcLoginTest, DatabaseFailuresAnswer500) {
  FakeIdentityProvider idp;
  AddProvider("fake", idp);

  // A linked account that cannot be loaded.
  auto first = SignIn("fake", idp, Claims("s-1", "one", "one@example.com"));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // This soft-deletes the account but keeps its link, so the next sign-in finds the link and then
  // fails to load the user. It must not create a second account for that identity.
  Exec("UPDATE users SET deleted_at = created_at");
  {
    StderrCapture log;
    EXPECT_EQ(Outcome(SignIn("fake", idp, Claims("s-1", "one", "one@example.com"))),
              "500 internal server error");
    EXPECT_EQ(log.Text().find("level=error"), std::string::npos) << log.Text();
  }

  // Token pairs cannot be signed without a key.
  {
    // The link is fetched while the key is still set, so only the callback runs without it.
    const std::string state = ListedState("fake");
    ScopedEnv no_key("JWT_SECRET", "");
    StderrCapture log;
    auto resp = Login("fake", idp.IssueCode(Claims("s-2", "two", "t@x.example")), state);
    EXPECT_EQ(Outcome(resp), "500 internal server error");
    EXPECT_TRUE(LoggedError(log.Text(), "Failed to generate tokens: ")) << log.Text();
  }

  // The link lookup fails.
  Exec("DROP TABLE user_open_ids");
  {
    StderrCapture log;
    EXPECT_EQ(Outcome(SignIn("fake", idp, Claims("s-3", "three", "3@example.com"))),
              "500 internal server error");
    EXPECT_EQ(log.Text().find("level=error"), std::string::npos) << log.Text();
  }

  // The provider lookup fails.
  const std::string state = ListedState("fake");
  Exec("DROP TABLE oidc_configs");
  // Earlier steps left requests in the fake's record. Without clearing them, the final check that
  // nothing was asked could not hold.
  idp.Server().ClearRequests();
  StderrCapture log;
  EXPECT_EQ(Outcome(Login("fake", "code", state)), "500 internal server error");
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(idp.Requests().empty());
}

// --- account linking, on both engines ---

class OidcLinkingTest : public OidcServiceFixture, public ::testing::TestWithParam<Engine> {
 protected:
  // Each case starts with two accounts and no links. The account with the empty address is there
  // to be missed: if an empty address claim were looked up like any other, it would match that
  // account.
  void SetUp() override {
    Open(GetParam());
    AddProvider("fake", idp_);
    AddProvider("other", other_idp_);
    alice_ = AddAccount("alice", "alice@example.com");
    AddAccount("blank", "");
  }

  FakeIdentityProvider idp_, other_idp_;
  model::User alice_;
};

TEST_P(OidcLinkingTest, EveryBranchOfAccountLinking) {
  // A new identity gets a new account made from its claims, and a link.
  auto created = SignIn("fake", idp_, Claims("s-new", "newbie", "newbie@example.com"));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->User.Username, "newbie");
  EXPECT_EQ(created->User.Nickname, "newbie");
  EXPECT_EQ(created->User.AvatarUrl, "https://example.com/p.png");
  EXPECT_EQ(created->User.Email, "newbie@example.com");
  EXPECT_EQ(created->User.Role, "user");
  EXPECT_EQ(created->User.Gender, "");
  EXPECT_FALSE(created->Token.empty());
  EXPECT_FALSE(created->RefreshToken.empty());
  EXPECT_EQ(Users(), 3);
  EXPECT_EQ(Links(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM user_open_ids WHERE sub = 's-new' AND issuer = '" +
                  idp_.Issuer() + "'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'newbie' AND password = ''"), 1);

  // The same identity again, with changed claims: the same account, unchanged.
  auto again = SignIn("fake", idp_, Claims("s-new", "renamed", "renamed@example.com"));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->User.ID, created->User.ID);
  EXPECT_EQ(again->User.Username, "newbie");
  EXPECT_EQ(again->User.Email, "newbie@example.com");
  EXPECT_EQ(Users(), 3);
  EXPECT_EQ(Links(), 1);

  // An identity with the address of a password account links it; the password stays.
  auto linked = SignIn("fake", idp_, Claims("s-alice", "Alice at the provider", alice_.Email));
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  EXPECT_EQ(linked->User.ID, alice_.ID);
  EXPECT_EQ(linked->User.Username, "alice");
  EXPECT_EQ(repo::User.GetUserByID(alice_.ID)->Password, alice_.Password);
  EXPECT_EQ(Links(), 2);

  // Another identity with alice's address: her account already has its one link.
  {
    StderrCapture log;
    auto second = SignIn("other", other_idp_, Claims("s-alice-2", "a2", alice_.Email));
    EXPECT_EQ(Outcome(second), "500 internal server error");
    EXPECT_TRUE(LoggedError(log.Text(), "Failed to create or update user OpenID: ")) << log.Text();
  }
  // A new identity whose name is taken, or breaks the rules, gets a free one that keeps them:
  // its preferred_username, or the name with a number.
  struct Case {
    const char* name;
    boost::json::object claims;
    std::string want;
  } cases[] = {
      {"name taken", Claims("s-taken", "alice", "someone@example.com"), "alice 2"},
      {"name taken again", Claims("s-taken-2", "Alice", "someone2@example.com"), "Alice 3"},
      {"name is an address, preferred name given", Claims("s-at", "c@example.com", "c@x.example"),
       "carol"},
      {"no usable name at all", Claims("s-none", "", "none@example.com"), "user"},
  };
  // The index ties this line to the third row, so it must follow if rows are added or moved.
  cases[2].claims["preferred_username"] = "carol";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = SignIn("fake", idp_, c.claims);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(made->User.Username, c.want);
  }
  // Two accounts from SetUp, newbie and the four rows make 7. The links are those of newbie, alice
  // and the four rows, so the refused second identity left none.
  EXPECT_EQ(Users(), 7);
  EXPECT_EQ(Links(), 6);

  // Each sign-in left one session row.
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 7);
}

TEST_P(OidcLinkingTest, AnAddressLinksOnlyWhenTheProviderVouchesForIt) {
  // Where the address is denied, unreadable, empty or absent, the sign-in fails outright instead
  // of creating a separate account. A verification given as the text "false" counts like the
  // boolean, and the number 1 is not taken as true.
  struct Case {
    const char* name;
    boost::json::object claims;
    bool links_alice;
  } cases[] = {
      {"verified",
       {{"sub", "v1"}, {"name", "v1"}, {"email", "alice@example.com"}, {"email_verified", true}},
       true},
      {"denied",
       {{"sub", "v2"}, {"name", "v2"}, {"email", "alice@example.com"}, {"email_verified", false}},
       false},
      {"denied as text",
       {{"sub", "v3"}, {"name", "v3"}, {"email", "alice@example.com"}, {"email_verified", "false"}},
       false},
      {"unreadable verification",
       {{"sub", "v4"}, {"name", "v4"}, {"email", "alice@example.com"}, {"email_verified", 1}},
       false},
      {"empty address", {{"sub", "v5"}, {"name", "v5"}, {"email", ""}}, false},
      {"no address", {{"sub", "v6"}, {"name", "v6"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link-free alice each time.
    Exec("DELETE FROM user_open_ids");
    const std::int64_t users = Users();
    StderrCapture log;
    auto resp = SignIn("fake", idp_, c.claims);
    if (c.links_alice) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->User.ID, alice_.ID);
      EXPECT_EQ(Links(), 1);
    } else {
      EXPECT_EQ(Outcome(resp), "500 internal server error");
      EXPECT_TRUE(LoggedError(log.Text(), "Failed to get user by email: the identity provider"))
          << log.Text();
      EXPECT_EQ(Links(), 0);
    }
    EXPECT_EQ(Users(), users);
  }

  // An identity that is already linked signs in by its link whatever its address claims.
  Exec("DELETE FROM user_open_ids");
  ASSERT_TRUE(SignIn("fake", idp_, Claims("linked", "x", "alice@example.com")).ok());
  auto by_link = SignIn(
      "fake", idp_, {{"sub", "linked"}, {"email", "alice@example.com"}, {"email_verified", false}});
  ASSERT_TRUE(by_link.ok()) << by_link.error().Text();
  EXPECT_EQ(by_link->User.ID, alice_.ID);
}

INSTANTIATE_TEST_SUITE_P(Engines, OidcLinkingTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto& p) {
                           // gtest appends this text to the test names, so it must be unique for
                           // each engine and limited to letters, digits and underscores.
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::oidc
