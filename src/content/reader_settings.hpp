// The settings of what readers see beside the posts: the site's name and page addresses for
// feeds and sitemaps, and the comment rules. Read from the environment at each use.
#pragma once

#include <cstdint>
#include <string>

namespace folio::content {

inline constexpr char kDefaultSiteTitle[] = "Folio";
inline constexpr char kDefaultPostPath[] = "/post/{slug}";
inline constexpr char kDefaultPagePath[] = "/page/{slug}";

struct SiteSettings {
  std::string title;      // SITE_TITLE
  std::string base_url;   // BASE_URL, the front-end's address
  std::string post_path;  // POST_PATH: a post's page under BASE_URL, with {slug} or {id}
  std::string page_path;  // PAGE_PATH: the same for a page
};

SiteSettings LoadSiteSettings();

enum class Moderation {
  kOff,    // visible at once
  kFirst,  // an account's comments wait until one of them has been approved
  kAll,    // every comment waits
};

struct CommentSettings {
  bool enabled = true;                       // ENABLE_COMMENTS: writing allowed (reading always is)
  Moderation moderation = Moderation::kOff;  // COMMENT_MODERATION
  std::int64_t per_minute = 5;               // COMMENT_LIMIT_PER_MINUTE
  std::int64_t per_day = 100;                // COMMENT_LIMIT_PER_DAY
};

// COMMENT_MODERATION is off, first or all; any other value holds every comment (all), since a
// mistyped setting should not publish what the operator meant to review. A limit below 1 means
// the default.
CommentSettings LoadCommentSettings();

}  // namespace folio::content
