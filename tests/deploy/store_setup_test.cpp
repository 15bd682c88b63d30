// The store chosen at start-up: refused settings end the process before it listens; a Redis that
// is down at start-up only makes the server unready; the probes sit outside /api/v1.
#include <gtest/gtest.h>

#include <string>

#include "deploy_support.hpp"
#include "support/redis_server_process.hpp"

namespace folio::deploy_test {
namespace {

TEST(StoreSetupTest, RefusedSettingsEndTheProcessBeforeItListens) {
  struct Case {
    const char* name;
    EnvList env;
    const char* message;
  };
  // The driver name is case-sensitive: "Redis" is refused where "redis" is accepted. Port 99999
  // lies above the 65535 that the message allows.
  const Case cases[] = {
      {"unknown driver",
       {{"STORE_DRIVER", "Redis"}},
       "fatal: unsupported store driver, only memory and redis are supported"},
      {"no url",
       {{"STORE_DRIVER", "redis"}},
       "fatal: REDIS_URL is required when STORE_DRIVER is redis"},
      {"malformed url",
       {{"STORE_DRIVER", "redis"}, {"REDIS_URL", "redis://:hunter2@h:99999"}},
       "fatal: REDIS_URL: the port must be a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvList env = c.env;
    env.emplace_back("DB_PATH", "data.db");
    // Started directly, not through Instance::Start, which waits for a listening port and would
    // report an error for a process that ends first.
    auto started = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
    ASSERT_TRUE(started.ok()) << started.error().Text();
    auto ended = (*started)->Wait();
    ASSERT_TRUE(ended.has_value());
    // The process must end by its own exit with code 2; death by a signal would not count as a
    // refusal.
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->code, 2);
    const std::string err = (*started)->Stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The malformed URL holds this password, and the message about it must not repeat it.
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(err.find("HTTP server listening"), std::string::npos) << err;
  }
}

TEST(StoreSetupTest, ARedisDownAtStartUpMakesTheServerUnreadyUntilItIsUp) {
  // Redis is started and stopped again only to obtain a port at which nothing answers yet. The
  // server's URL names that port, so the later Restart has to bring Redis back there.
  auto redis = test_support::RedisServerProcess::Start({});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  (*redis)->Stop();
  auto instance = Instance::Start(
      {{"DB_PATH", "data.db"},
       {"STORE_DRIVER", "redis"},
       {"REDIS_URL", "redis://127.0.0.1:" + std::to_string((*redis)->port()) + "/0"}});
  ASSERT_TRUE(instance.ok()) << instance.error().Text();
  EXPECT_NE((*instance)->process().Stderr().find("redis store at redis://127.0.0.1:"),
            std::string::npos);

  // The instance listens and answers although its store is down: readiness turns to 503 and names
  // the store as the part that is missing, with the database still ok.
  testing::HttpResponse r = (*instance)->Get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"status":"unavailable","database":"ok","store":"unavailable"})");
  // Liveness does not depend on the store, so it stays ok while readiness fails.
  EXPECT_EQ((*instance)->Get("/healthz").body, R"({"status":"ok"})");

  // The folio-server process is the same one as before; it has to find Redis again without being
  // restarted.
  ASSERT_TRUE((*redis)->Restart().ok());
  EXPECT_EQ((*instance)->Get("/readyz").body, R"({"status":"ok"})");
  EXPECT_EQ(
      (*instance)->PostJson("/api/v1/user/email/verify", R"({"email":"a@example.com"})").status,
      200);
  // The probes log nothing and run no logged statement.
  EXPECT_EQ((*instance)->process().Stdout().find("SELECT 1"), std::string::npos);
  EXPECT_EQ((*instance)->process().Stderr().find("readyz"), std::string::npos);
}

// Only GET on the exact, lowercase path reaches a probe. Another method gives 404, not 405, as do
// a longer path and the /api/v1 prefix, while a query string plays no part in the match.
TEST(StoreSetupTest, TheProbesAreTwoExactRoutes) {
  auto instance = Instance::Start({{"DB_PATH", "data.db"}});
  ASSERT_TRUE(instance.ok()) << instance.error().Text();
  EXPECT_EQ((*instance)->Get("/readyz").body, R"({"status":"ok"})");  // the in-memory store
  struct Case {
    const char* name;
    testing::HttpRequest request;
    int status;
  };
  const Case cases[] = {
      {"POST", {.method = "POST", .target = "/healthz"}, 404},
      {"below", {.method = "GET", .target = "/readyz/db"}, 404},
      {"under /api/v1", {.method = "GET", .target = "/api/v1/healthz"}, 404},
      {"other case", {.method = "GET", .target = "/HEALTHZ"}, 404},
      {"query ignored", {.method = "GET", .target = "/healthz?verbose=1"}, 200},
  };
  // One instance serves all rows, since the probes change nothing. Send is used because one row is
  // a POST, which Get cannot express.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*instance)->Send(c.request).status, c.status);
  }
}

}  // namespace
}  // namespace folio::deploy_test
