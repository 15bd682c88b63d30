/*
 * Checks which writes to a stored provider row trigger a fetch of its discovery document, and what
 * the row holds afterwards. The database cases share one SQLite file opened for the suite, while
 * the before-save hook is installed and removed around each of them. They write through the
 * repository and read the row back, and the fake provider's request log tells a fetch from a plain
 * save. The last test needs neither database nor provider and pins the JSON of the public view.
 */
#include "oidc/oidc_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "frame/envelope.hpp"
#include "oidc/oidc_config_dto.hpp"
#include "persistence/init.hpp"
#include "persistence/user_repo.hpp"
#include "support/fake_identity_provider.hpp"

namespace folio::oidc {
namespace {

using persistence::model::OidcConfig;
using persistence::repo::User;
using testing::FakeIdentityProvider;

// A migrated SQLite file of its own, with the provider hook installed.
class OidcConfigTest : public ::testing::Test {
 protected:
  // Runs once, so rows survive from one case to the next and every case has to use provider names
  // of its own. The process id in the directory name keeps parallel runs apart. The driver and
  // path variables are set before InitDatabase, which is given no path as an argument.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("folio-oidc-config-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    ::setenv("DB_DRIVER", "sqlite", 1);
    ::setenv("DB_PATH", (*dir_ / "data.db").c_str(), 1);
    persistence::MapperSettings quiet;
    quiet.statement_log_fd = -1;
    auto opened = persistence::InitDatabase(quiet);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { InstallOidcConfigHook(); }
  // The hook is registered for the model type, not for one database or fixture, so an empty
  // function is put in its place to keep it from acting on saves made by later tests.
  void TearDown() override { persistence::SetBeforeSave<persistence::model::OidcConfig>({}); }

  // A stored provider whose discovery address is `url` and whose endpoints are placeholders.
  static OidcConfig Stored(const std::string& name, const std::string& url) {
    // The "old-" values are recognisable, so a test can tell a field the fetch replaced from one
    // it left alone.
    OidcConfig o;
    o.Name = name;
    o.ClientID = "client";
    o.ClientSecret = "secret";
    o.DisplayName = "Corp";
    o.OidcDiscoveryUrl = url;
    o.Issuer = "old-issuer";
    o.AuthorizationEndpoint = "old-auth";
    o.TokenEndpoint = "old-token";
    o.UserInfoEndpoint = "old-userinfo";
    o.JwksUri = "old-jwks";
    auto created = User.CreateOidcConfig(o);
    EXPECT_TRUE(created.ok()) << created.error().Text();
    // The object passed to CreateOidcConfig is returned, not a fresh read. The failure test
    // compares its UpdatedAt with the stored row.
    return o;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read
  // yields an empty config, so the caller's comparisons still run and fail.
  static OidcConfig Read(const std::string& name) {
    auto got = User.GetOidcConfigByName(name);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : OidcConfig{};
  }

  static std::filesystem::path* dir_;
};

std::filesystem::path* OidcConfigTest::dir_ = nullptr;

TEST_F(OidcConfigTest, InsertAndWholeSaveNeverFetch) {
  FakeIdentityProvider idp;
  OidcConfig o;
  o.Name = "insert-only";
  o.OidcDiscoveryUrl = idp.DiscoveryUrl();
  // The address is set but the endpoints are not; they must come back empty, not filled from the
  // provider.
  ASSERT_TRUE(User.CreateOidcConfig(o).ok());
  OidcConfig stored = Read("insert-only");
  EXPECT_EQ(stored.OidcDiscoveryUrl, idp.DiscoveryUrl());
  EXPECT_EQ(stored.Issuer, "");
  EXPECT_EQ(stored.TokenEndpoint, "");

  // The address now differs from the stored one, so only the kind of write, a whole save instead
  // of a field update, explains why nothing is fetched.
  stored.OidcDiscoveryUrl = idp.DiscoveryUrl() + "?changed";
  stored.TokenEndpoint = "as-supplied";
  ASSERT_TRUE(User.SaveOidcConfig(stored).ok());
  OidcConfig saved = Read("insert-only");
  EXPECT_EQ(saved.OidcDiscoveryUrl, idp.DiscoveryUrl() + "?changed");
  EXPECT_EQ(saved.TokenEndpoint, "as-supplied");
  EXPECT_EQ(saved.Issuer, "");
  // Covers the insert and the save together.
  EXPECT_TRUE(idp.Requests().empty());
}

TEST_F(OidcConfigTest, UpdateOfTheDiscoveryAddressFetchesOnce) {
  FakeIdentityProvider idp;
  OidcConfig o = Stored("updated", "https://old.example/.well-known/openid-configuration");
  // Only the address is passed, so every other new value read below was filled in from the fetched
  // document.
  ASSERT_TRUE(User.UpdateOidcConfigFields(o, {{"OidcDiscoveryUrl", idp.DiscoveryUrl()}}).ok());

  auto sent = idp.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  OidcConfig stored = Read("updated");
  EXPECT_EQ(stored.OidcDiscoveryUrl, idp.DiscoveryUrl());
  EXPECT_EQ(stored.Issuer, idp.Issuer());
  EXPECT_EQ(stored.AuthorizationEndpoint, idp.AuthorizationEndpoint());
  EXPECT_EQ(stored.TokenEndpoint, idp.TokenEndpoint());
  EXPECT_EQ(stored.UserInfoEndpoint, idp.UserInfoEndpoint());
  EXPECT_EQ(stored.JwksUri, idp.JwksUri());
  // The discovery document has no say over the client credentials, so the secret has to survive
  // the update.
  EXPECT_EQ(stored.ClientSecret, "secret");
}

TEST_F(OidcConfigTest, UpdatesThatLeaveTheAddressAloneDoNotFetch) {
  FakeIdentityProvider idp;
  OidcConfig o = Stored("untouched", idp.DiscoveryUrl());
  ASSERT_TRUE(User.UpdateOidcConfigFields(o, {{"DisplayName", "New name"}}).ok());
  // Naming the address field is not enough: the value equals the stored one, so there is no change
  // to fetch for.
  ASSERT_TRUE(User.UpdateOidcConfigFields(o, {{"OidcDiscoveryUrl", idp.DiscoveryUrl()}}).ok());
  EXPECT_TRUE(idp.Requests().empty());
  OidcConfig stored = Read("untouched");
  EXPECT_EQ(stored.DisplayName, "New name");
  EXPECT_EQ(stored.TokenEndpoint, "old-token");
}

// Each case points a stored row at a provider that fails in one way, then checks the error text
// and that the row is unchanged.
TEST_F(OidcConfigTest, FailedFetchAbortsTheUpdateAndKeepsTheRow) {
  struct Case {
    const char* name;
    std::optional<testing::FakeReply> reply;  // nullopt: the provider is gone
    std::string want;                         // exact text, or a prefix ending in ": "
  } cases[] = {
      {"document without jwks_uri",
       testing::JsonReply(200, R"({"issuer":"i","authorization_endpoint":"a",)"
                               R"("token_endpoint":"t","userinfo_endpoint":"u"})"),
       "更新OIDC配置失败: OIDC发现端点响应缺少必要字段"},
      {"status 201", testing::JsonReply(201, "{}"),
       "更新OIDC配置失败: 请求OIDC发现端点失败，状态码: 201"},
      {"broken JSON", testing::JsonReply(200, "{"), "更新OIDC配置失败: 请求OIDC发现端点失败: "},
      {"unreachable", std::nullopt, "更新OIDC配置失败: 请求OIDC发现端点失败: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    // Gives "failing-0" to "failing-3", a fresh row for each case.
    std::string name = "failing-" + std::to_string(n++);
    OidcConfig before;
    {
      // Lives only to the end of this block. For the "unreachable" case the address is kept while
      // the provider behind it goes away.
      FakeIdentityProvider idp;
      url = idp.DiscoveryUrl();
      // Stored with another address, so that switching to `url` counts as a change and starts a
      // fetch.
      before = Stored(name, "https://old.example/");
      if (c.reply) {
        idp.SetDiscoveryReply(*c.reply);
        // The update works on a copy, which keeps `before` as it was for the comparison at the
        // end.
        OidcConfig o = before;
        auto updated = User.UpdateOidcConfigFields(o, {{"OidcDiscoveryUrl", url}});
        ASSERT_FALSE(updated.ok());
        // A prefix match serves both kinds of expectation: the cases ending in ": " are followed
        // by a cause whose wording is not fixed here.
        EXPECT_TRUE(updated.error().Text().starts_with(c.want)) << updated.error().Text();
        // Exactly one request, so a failed fetch is not retried.
        EXPECT_EQ(idp.Requests().size(), 1u);
        // The hook's cause stays inspectable behind its prefix.
        ASSERT_TRUE(updated.error().Cause().has_value());
        EXPECT_EQ("更新OIDC配置失败: " + updated.error().Cause()->Text(), updated.error().Text());
      }
    }
    if (!c.reply) {
      OidcConfig o = before;
      // Runs after the block above has closed, when nothing answers at `url` any more.
      auto updated = User.UpdateOidcConfigFields(o, {{"OidcDiscoveryUrl", url}});
      ASSERT_FALSE(updated.ok());
      EXPECT_TRUE(updated.error().Text().starts_with(c.want)) << updated.error().Text();
    }
    OidcConfig after = Read(name);
    EXPECT_EQ(after.OidcDiscoveryUrl, "https://old.example/");
    EXPECT_EQ(after.TokenEndpoint, "old-token");
    // An unchanged time shows that the row was not written at all, not merely that its old values
    // were written again.
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  }
}

TEST(OidcConfigDtoTest, PublicViewCarriesNoSecretOrEndpoint) {
  OidcConfig o;
  o.Name = "corp";
  o.DisplayName = "Corp <SSO>";
  o.Icon = "https://corp/icon.svg";
  o.ClientID = "client-id";
  o.ClientSecret = "client-secret";
  o.TokenEndpoint = "https://corp/token";
  OidcConfigDto dto = ToDto(o);
  EXPECT_EQ(dto.Name, "corp");
  EXPECT_EQ(dto.DisplayName, "Corp <SSO>");
  EXPECT_EQ(dto.Icon, "https://corp/icon.svg");
  // The conversion leaves the link empty; it is filled in separately, as the next line does.
  EXPECT_EQ(dto.LoginUrl, "");
  dto.LoginUrl = "https://corp/auth?a=1&b=2";
  EXPECT_EQ(
      frame::SerializeJson(ToJson(dto)),
      R"({"name":"corp","display_name":"Corp \u003cSSO\u003e","icon":"https://corp/icon.svg",)"
      R"("login_url":"https://corp/auth?a=1\u0026b=2"})");
}

}  // namespace
}  // namespace folio::oidc
