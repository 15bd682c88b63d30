// Sign-ins side by side on the real server frame: a provider that never answers holds only the
// requests waiting for it, concurrent first sign-ins of one identity make one account, and
// concurrent listings make independent states.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.hpp"
#include "app/user_handlers.hpp"
#include "frame/form_encoding.hpp"
#include "frame/http_server.hpp"
#include "oidc/oidc_login_service.hpp"
#include "oidc/redirect_uri.hpp"
#include "persistence/user_repo.hpp"
#include "security/kv_store.hpp"
#include "support/fake_identity_provider.hpp"
#include "support/http_client.hpp"
#include "support/process_state_scope.hpp"

namespace folio::oidc {
namespace {

using accounts_test::Engine;
using accounts_test::ScopedEnv;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::FakeIdentityProvider;
using testing::Fetch;

// Compared byte for byte, so key order and spacing count too. The first-sign-in race also uses it
// to recognise a request that lost.
constexpr char k500[] = R"({"data":null,"message":"internal server error","status":500})";

std::string StateOf(const std::string& link) {
  const auto q = link.find('?');
  if (q == std::string::npos) return "";
  for (auto& [k, v] : frame::DecodeForm(link.substr(q + 1))) {
    if (k == "state") return v;
  }
  return "";
}

// Runs the server inside the test process. Listings call the login service directly while
// callbacks travel over HTTP, so a state made by the one has to be found by the other through
// process-wide storage.
class OidcConcurrencyTest : public ::testing::Test {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  void SetUp() override {
    ASSERT_TRUE(accounts_test::InstallTestStore());
    auto db = TestDatabase::Open(Engine::kSqlite, dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);

    frame::ServerOptions options;
    // Port 0 lets the system pick a free port, so requests must take the real one from
    // server_->Port() after Start.
    options.address = "127.0.0.1:0";
    // More pool threads than hung callbacks, whatever the CPU count.
    options.blocking_threads = 8;
    server_ = std::make_unique<frame::Server>(options);
    frame::RouteGroup user = server_->Routes().Group("/api/v1/user");
    user.GET("/oidc/list", [](frame::Context& c) { app::User.OidcList(c); });
    user.GET("/oidc/login/:name", [](frame::Context& c) { app::User.OidcLogin(c); });
    user.GET("/u/:id", [](frame::Context& c) { app::User.GetUser(c); });
    ASSERT_TRUE(server_->Start().ok());
  }

  // The fake provider and the stored row get the same client id, secret and redirect address,
  // since the two sides have to agree during the code exchange. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void AddProvider(const std::string& name, FakeIdentityProvider& idp) {
    idp.SetClient("fake-client", "fake-secret", RedirectUriFor(name));
    persistence::model::OidcConfig c;
    c.Name = name;
    c.ClientID = "fake-client";
    c.ClientSecret = "fake-secret";
    c.Issuer = idp.Issuer();
    c.AuthorizationEndpoint = idp.AuthorizationEndpoint();
    c.TokenEndpoint = idp.TokenEndpoint();
    c.UserInfoEndpoint = idp.UserInfoEndpoint();
    ASSERT_TRUE(persistence::repo::User.CreateOidcConfig(c).ok());
  }

  // A state listed for this test's one browser, whose binding the callbacks bring back.
  std::string State(const std::string& name) {
    // The first call passes an empty binding and keeps the one it gets back. Passing it again ties
    // the states of later listings to the same browser, so one cookie fits all the callbacks of a
    // test.
    auto list = app::kOidcLoginService.ListOidcConfigs({binding_});
    if (!list) return "";
    // Set once, before any callback thread reads it; later listings reuse it.
    if (binding_.empty()) binding_ = list->Binding;
    for (const auto& dto : list->OidcConfigs) {
      if (dto.Name == name) return StateOf(dto.LoginUrl);
    }
    return "";
  }

  // Blocks until the reply arrives, so tests run it on their own threads when they need overlap.
  // The code is escaped but the state goes in as it is, which relies on states holding no
  // characters with a meaning in a query.
  Result<testing::HttpResponse> Callback(const std::string& name, const std::string& code,
                                         const std::string& state) {
    return Fetch(server_->Port(), {.method = "GET",
                                   .target = "/api/v1/user/oidc/login/" + name +
                                             "?code=" + frame::FormEscape(code) + "&state=" + state,
                                   .headers = {{"Cookie", "oidc_binding=" + binding_}}});
  }

  std::string binding_;
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  // Members are constructed before SetUp runs, so both environment settings are in place before
  // the server starts.
  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  ScopedEnv base_url_{"BASE_URL", std::nullopt};
  // Declared last and therefore destroyed first, while the database, its directory and the
  // environment settings still exist.
  std::unique_ptr<frame::Server> server_;
};

TEST_F(OidcConcurrencyTest, HungTokenEndpointHoldsOnlyTheRequestsWaitingForIt) {
  FakeIdentityProvider slow, fake;
  AddProvider("slow", slow);
  AddProvider("fake", fake);
  slow.SetTokenReply(testing::StalledReply());

  // Must stay below the 8 blocking threads set in SetUp; with 4 waiting, 4 remain for the requests
  // that have to get through.
  constexpr int kHung = 4;
  std::atomic<int> hung_done{0};
  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // results are read after the joins.
  std::vector<std::string> hung_bodies(kHung);
  std::vector<std::thread> hung;
  for (int i = 0; i < kHung; ++i) {
    // Fetched on the main thread, because the first call writes binding_, which the callback
    // threads read.
    const std::string state = State("slow");
    hung.emplace_back([&, i, state] {
      auto r = Callback("slow", "code", state);
      hung_bodies[i] = r ? r->body : r.error().Text();
      ++hung_done;
    });
  }
  // Polls until all four callbacks have reached the token endpoint. Without this wait the requests
  // below could be answered before anything was hanging, and the test would prove nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (slow.RequestsTo("/token").size() < kHung && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(slow.RequestsTo("/token").size(), static_cast<std::size_t>(kHung));

  // Meanwhile another provider's sign-in and the other routes are answered.
  auto signed_in =
      Callback("fake", fake.IssueCode({{"sub", "s"}, {"name", "n"}, {"email", "n@example.com"}}),
               State("fake"));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().Text();
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
  auto list = Fetch(server_->Port(), {.method = "GET", .target = "/api/v1/user/oidc/list"});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->status, 200);
  // The users table starts empty, so id 1 is the account created by the sign-in just above.
  auto profile = Fetch(server_->Port(), {.method = "GET", .target = "/api/v1/user/u/1"});
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->status, 200);
  // Still zero, so the replies above came while all four callbacks were waiting and not after they
  // had ended.
  EXPECT_EQ(hung_done.load(), 0);

  // The provider goes away: the waiting sign-ins fail as exchanges that got no reply.
  slow.Server().Stop();
  for (auto& t : hung) t.join();
  for (const auto& body : hung_bodies) EXPECT_EQ(body, k500);
}

TEST_F(OidcConcurrencyTest, ConcurrentFirstSignInsOfOneIdentityMakeOneAccount) {
  FakeIdentityProvider idp;
  AddProvider("fake", idp);
  constexpr int kThreads = 8;
  const boost::json::object claims = {{"sub", "same"}, {"name", "twin"}, {"email", "t@x.example"}};
  std::vector<std::pair<std::string, std::string>> grants;
  // Each thread gets its own code and its own state, so neither can be used up by another thread.
  // The shared "sub" is the only thing they compete for.
  for (int i = 0; i < kThreads; ++i) grants.emplace_back(idp.IssueCode(claims), State("fake"));

  // Holds the threads until all have been created, so the callbacks start close together instead
  // of one after another.
  std::atomic<bool> go{false};
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = Callback("fake", grants[i].first, grants[i].second);
      bodies[i] = r ? r->body : r.error().Text();
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  std::set<std::int64_t> ids;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // A request that loses the race to create the account may end in a 500, and that is accepted.
    // If all eight did, ids would stay empty and the size check below would fail.
    if (body == k500) continue;
    auto json = boost::json::parse(body);
    ids.insert(json.at("data").at("user").at("id").as_int64());
  }
  EXPECT_EQ(ids.size(), 1u);
  // Counting rows also catches a duplicate left behind by a request that answered 500, which the
  // returned ids cannot show.
  EXPECT_EQ(db_->Count("SELECT count(*) FROM users").value(), 1);
  EXPECT_EQ(db_->Count("SELECT count(*) FROM user_open_ids").value(), 1);
}

// Callbacks racing with one state: exactly one goes on to the provider, the rest are refused.
TEST_F(OidcConcurrencyTest, OneStateRacedByManyCallbacksServesOne) {
  FakeIdentityProvider idp;
  AddProvider("fake", idp);
  constexpr int kThreads = 8;
  const std::string state = State("fake");
  std::vector<std::string> codes;
  for (int i = 0; i < kThreads; ++i) {
    // Eight different codes for one state: a refusal can then only come from the state, not from a
    // code already redeemed.
    codes.push_back(idp.IssueCode({{"sub", "s"}, {"name", "n"}, {"email", "n@x.example"}}));
  }
  std::atomic<bool> go{false};
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = Callback("fake", codes[i], state);
      // A transport failure becomes -1, which matches neither 200 nor 403, so the counts of 1 and
      // 7 no longer add up to 8.
      statuses[i] = r ? r->status : -1;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kThreads - 1);
  // The seven losers are turned away before the code exchange; checking the state after it would
  // show more than one request here.
  EXPECT_EQ(idp.RequestsTo("/token").size(), 1u);
}

TEST_F(OidcConcurrencyTest, ConcurrentListingsMakeIndependentStates) {
  FakeIdentityProvider a, b;
  AddProvider("a", a);
  AddProvider("b", b);
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::vector<std::pair<std::string, std::string>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Called without a binding, as by a browser that has not listed before.
        auto list = app::kOidcLoginService.ListOidcConfigs();
        // A failed listing is not reported here, but it leaves this thread's vector short of the
        // 50 entries checked below.
        if (!list) continue;
        for (const auto& dto : list->OidcConfigs)
          seen[i].emplace_back(dto.Name, StateOf(dto.LoginUrl));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> states;
  for (const auto& per_thread : seen) {
    ASSERT_EQ(per_thread.size(), 2u * kRounds);
    for (const auto& [name, state] : per_thread) {
      states.insert(state);
      // Looks each state up in the store itself, proving that no concurrent listing overwrote or
      // dropped it.
      auto stored = security::KV.GetInstance().Get(kOidcStatePrefix + state);
      ASSERT_TRUE(stored.ok());
      // The stored value ends with a separator byte and the provider name. Including the separator
      // keeps a name from matching the tail of a longer one: "\x1f" + "a" does not match a value
      // ending in "\x1f" + "ba".
      EXPECT_TRUE(stored->value_or("").ends_with("\x1f" + name)) << stored->value_or("");
    }
  }
  // 2 providers x 25 rounds x 8 threads = 400 distinct states; a single repeat would make the set
  // smaller.
  EXPECT_EQ(states.size(), 2u * kRounds * kThreads);
}

}  // namespace
}  // namespace folio::oidc
