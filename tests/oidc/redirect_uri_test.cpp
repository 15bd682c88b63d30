/*
 * Checks how the redirect address is put together from the BASE_URL variable and a provider name,
 * with a localhost default when the variable is unset or empty.
 */
#include "oidc/redirect_uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts_test_support.hpp"

namespace folio::oidc {
namespace {

TEST(RedirectUriTest, OneTrailingSlashGoesAndNoSlashPrecedesTheName) {
  struct Case {
    const char* name;
    std::optional<std::string> base_url;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, "http://localhost:5173/user/oidc/logincorp"},
      {"empty", "", "http://localhost:5173/user/oidc/logincorp"},
      {"plain", "https://blog.example", "https://blog.example/user/oidc/logincorp"},
      {"trailing slash", "https://blog.example/", "https://blog.example/user/oidc/logincorp"},
      {"two trailing slashes", "https://blog.example//",
       "https://blog.example//user/oidc/logincorp"},
      {"with a path", "https://example.org/blog/", "https://example.org/blog/user/oidc/logincorp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set anew for each row and restored at the end of the round. An empty
    // optional unsets it, which keeps "unset" distinct from "empty".
    accounts_test::ScopedEnv env("BASE_URL", c.base_url);
    EXPECT_EQ(RedirectUriFor("corp"), c.want);
  }
}

}  // namespace
}  // namespace folio::oidc
