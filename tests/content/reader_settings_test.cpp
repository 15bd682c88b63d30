/*
 * Sets environment variables, loads the settings and compares the fields, first for the site and
 * then for comments. In ScopedEnv, nullopt stands for an unset variable and "" for an empty one;
 * where both are tried, both give the default. The settings are loaded again after each change, so
 * the loaders must read the environment on each call.
 */
#include "content/reader_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scratch.hpp"

namespace folio::content {
namespace {

using testing::ScopedEnv;

TEST(ReaderSettingsTest, DefaultsAndValues) {
  {
    ScopedEnv a("SITE_TITLE", std::nullopt), b("BASE_URL", ""), c("POST_PATH", std::nullopt),
        d("PAGE_PATH", "");
    const SiteSettings s = LoadSiteSettings();
    EXPECT_EQ(s.title, "Folio");
    EXPECT_EQ(s.base_url, "http://localhost:5173");
    EXPECT_EQ(s.post_path, "/post/{slug}");
    EXPECT_EQ(s.page_path, "/page/{slug}");
  }
  ScopedEnv a("SITE_TITLE", "Ada's notes"), b("POST_PATH", "/p/{id}");
  EXPECT_EQ(LoadSiteSettings().title, "Ada's notes");
  EXPECT_EQ(LoadSiteSettings().post_path, "/p/{id}");

  // Unusable input does not fail the load. The unknown mode "of" gives kAll, the strictest choice,
  // rather than the default kOff. Limits of "0" and "-3" fall back to 5 and 100, and "1e3" gives
  // 100, neither 1 nor 1000. Mode names ignore case, and both "false" and "0" switch comments off.
  struct Case {
    const char* name;
    std::optional<std::string> moderation, enabled, per_minute, per_day;
    Moderation want_mode;
    bool want_enabled;
    std::int64_t want_minute, want_day;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Moderation::kOff, true,
       5, 100},
      {"first", "first", "false", "2", "10", Moderation::kFirst, false, 2, 10},
      {"all in capitals", "ALL", "0", "", "", Moderation::kAll, false, 5, 100},
      {"mistyped mode holds all", "of", "true", "0", "-3", Moderation::kAll, true, 5, 100},
      {"not numbers", "off", "yes", "many", "1e3", Moderation::kOff, true, 5, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv m("COMMENT_MODERATION", c.moderation), e("ENABLE_COMMENTS", c.enabled),
        pm("COMMENT_LIMIT_PER_MINUTE", c.per_minute), pd("COMMENT_LIMIT_PER_DAY", c.per_day);
    const CommentSettings s = LoadCommentSettings();
    EXPECT_EQ(s.moderation, c.want_mode);
    EXPECT_EQ(s.enabled, c.want_enabled);
    EXPECT_EQ(s.per_minute, c.want_minute);
    EXPECT_EQ(s.per_day, c.want_day);
  }
}

}  // namespace
}  // namespace folio::content
