/*
 * Builds the site and comment settings from environment variables, putting defaults in place of
 * unset values and of limits that are out of range.
 */
#include "content/reader_settings.hpp"

#include "frame/ascii.hpp"
#include "frame/env.hpp"

namespace folio::content {
namespace {

using frame::Env;

constexpr char kDefaultBaseUrl[] = "http://localhost:5173";

// Zero cannot switch commenting off: COMMENT_LIMIT_PER_DAY=0 gives the default of 100.
std::int64_t Limit(const char* key, std::int64_t default_value) {
  const std::int64_t value = Env.GetAsInt(key, default_value);
  return value >= 1 ? value : default_value;
}

}  // namespace

SiteSettings LoadSiteSettings() {
  return SiteSettings{Env.Get("SITE_TITLE", kDefaultSiteTitle),
                      Env.Get("BASE_URL", kDefaultBaseUrl), Env.Get("POST_PATH", kDefaultPostPath),
                      Env.Get("PAGE_PATH", kDefaultPagePath)};
}

CommentSettings LoadCommentSettings() {
  CommentSettings s;
  s.enabled = Env.GetAsBool("ENABLE_COMMENTS", true);
  // Unset means "off"; lower-casing lets "First" match, while an empty or misspelt value that
  // reaches the comparison falls through to kAll.
  const std::string mode = frame::AsciiLower(Env.Get("COMMENT_MODERATION", "off"));
  s.moderation = mode == "off"     ? Moderation::kOff
                 : mode == "first" ? Moderation::kFirst
                                   : Moderation::kAll;
  s.per_minute = Limit("COMMENT_LIMIT_PER_MINUTE", s.per_minute);
  s.per_day = Limit("COMMENT_LIMIT_PER_DAY", s.per_day);
  return s;
}

}  // namespace folio::content
