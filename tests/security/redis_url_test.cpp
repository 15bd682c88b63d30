#include "security/redis_url.hpp"

#include <gtest/gtest.h>

namespace folio::security {
namespace {

TEST(RedisUrlTest, ParsesEveryPart) {
  struct Case {
    const char* name;
    const char* url;
    RedisEndpoint want;
    const char* described;
  };
  const Case cases[] = {
      {"host only", "redis://cache", {false, "cache", 6379, "", "", 0}, "redis://cache:6379/0"},
      {"port and db",
       "redis://10.0.0.5:6380/3",
       {false, "10.0.0.5", 6380, "", "", 3},
       "redis://10.0.0.5:6380/3"},
      {"trailing slash is db 0", "redis://h:1/", {false, "h", 1, "", "", 0}, "redis://h:1/0"},
      {"password only",
       "redis://:s%40cret@h:7/1",
       {false, "h", 7, "", "s@cret", 1},
       "redis://h:7/1"},
      {"user and password",
       "rediss://alice:p%3Aw@h.example:6390",
       {true, "h.example", 6390, "alice", "p:w", 0},
       "rediss://h.example:6390/0"},
      {"unescaped @ in the password",
       "redis://:a@b@h",
       {false, "h", 6379, "", "a@b", 0},
       "redis://h:6379/0"},
      {"ipv6", "redis://[::1]:6379/2", {false, "::1", 6379, "", "", 2}, "redis://[::1]:6379/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRedisUrl(c.url);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->tls, c.want.tls);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->db, c.want.db);
    EXPECT_EQ(got->Describe(), c.described);
  }
}

TEST(RedisUrlTest, RefusesMalformedUrlsWithoutEchoingThePassword) {
  struct Case {
    const char* name;
    const char* url;
  };
  const Case cases[] = {
      {"other scheme", "http://:hunter2@h:6379"},
      {"no scheme", "h:6379"},
      {"no host", "redis://:hunter2@:6379"},
      {"empty port", "redis://:hunter2@h:"},
      {"port zero", "redis://:hunter2@h:0"},
      {"port too large", "redis://:hunter2@h:65536"},
      {"port not a number", "redis://:hunter2@h:63x9"},
      {"db not a number", "redis://:hunter2@h/db1"},
      {"db negative", "redis://:hunter2@h/-1"},
      {"db too large", "redis://:hunter2@h/99999999999"},
      {"query", "redis://:hunter2@h/0?timeout=1"},
      {"fragment", "redis://:hunter2@h/0#x"},
      {"bad escape", "redis://:hunter2%zz@h"},
      {"truncated escape", "redis://:hunter2%2@h"},
      {"user without password", "redis://hunter2@h"},
      {"unclosed ipv6", "redis://:hunter2@[::1:6379"},
      {"text after ipv6", "redis://:hunter2@[::1]x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRedisUrl(c.url);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Text().starts_with("REDIS_URL: ")) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("hunter2"), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace folio::security
