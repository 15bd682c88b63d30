/*
 * Answers the Atom, RSS and sitemap requests. Each handler reads its one query parameter, has the
 * document built for the current time, and passes the result to Send, which writes the error, a
 * 304 or the full XML.
 */
#include "content/feed_handlers.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "content/content_errors.hpp"
#include "content/feed_dates.hpp"
#include "content/feed_service.hpp"
#include "content/http_cache.hpp"
#include "frame/envelope.hpp"
#include "frame/form_encoding.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

// Takes the database's clock when there is a database and the system clock otherwise.
TimePoint Now() {
  if (persistence::Database* db = persistence::GetDB()) return db->Now();
  return std::chrono::system_clock::now();
}

// The first value of query parameter `name`.
std::optional<std::string> QueryValue(const frame::Context& c, std::string_view name) {
  for (auto& [key, value] : frame::DecodeForm(c.RawQuery())) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// If-None-Match, when present, decides alone, and the date is not looked at even if the tag fails
// to match. An unreadable date counts as no condition.
bool NotModified(const frame::Context& c, const FeedDocument& doc) {
  const std::string_view if_none_match = c.Header("If-None-Match");
  if (!if_none_match.empty()) return IfNoneMatchHolds(if_none_match, doc.etag);
  const std::string_view since = c.Header("If-Modified-Since");
  if (since.empty()) return false;
  const auto at = ParseHttpDate(since);
  // HTTP dates carry whole seconds. Without the floor, a document changed at 13:51:22.7 would look
  // newer than the 13:51:22 its own header announced, and would be sent again each time.
  return at && std::chrono::floor<std::chrono::seconds>(doc.last_modified) <= *at;
}

void Send(frame::Context& c, const Result<std::shared_ptr<const FeedDocument>>& doc,
          std::string_view content_type) {
  if (!doc) {
    frame::resps::Answer(c, Result<void>(doc.error()));
    return;
  }
  const std::shared_ptr<const FeedDocument>& d = *doc;
  // Set before the 304 decision, so both answers carry the validators and the cache rule.
  c.SetHeader("ETag", d->etag);
  c.SetHeader("Last-Modified", d->http_last_modified);
  c.SetHeader("Cache-Control", kPublicCacheControl);
  if (NotModified(c, *d)) {
    c.SetStatus(304);
  } else {
    c.SetStatus(200);
    c.SetHeader("Content-Type", content_type);
    // This pointer refers to the body but shares ownership of the whole document, so the text
    // isn't copied and lives as long as the response holds it.
    c.ShareBody(std::shared_ptr<const std::string>(d, &d->body));
  }
  c.Abort();
}

void SendFeed(frame::Context& c, FeedFormat format, std::string_view content_type) {
  std::optional<std::string> label;
  if (!c.RawQuery().empty()) label = QueryValue(c, "label");
  // "?label=" means the same as no label, which gives the feed of all posts.
  if (label && label->empty()) label.reset();
  Send(c, BuildFeed(format, label, Now()), content_type);
}

}  // namespace

void FeedType::Atom(frame::Context& c) const {
  SendFeed(c, FeedFormat::kAtom, "application/atom+xml; charset=utf-8");
}

void FeedType::Rss(frame::Context& c) const {
  SendFeed(c, FeedFormat::kRss, "application/rss+xml; charset=utf-8");
}

void FeedType::Sitemap(frame::Context& c) const {
  std::optional<std::size_t> page;
  if (auto text = QueryValue(c, "page")) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The whole value must be an unsigned number, so "2x" and "-1" are refused. Zero passes here
    // and goes on to BuildSitemap.
    if (ec != std::errc() || end != text->data() + text->size() || text->empty()) {
      frame::resps::Answer(c, Result<void>(InvalidField("page")));
      return;
    }
    page = n;
  }
  Send(c, BuildSitemap(page, Now()), "application/xml; charset=utf-8");
}

}  // namespace folio::content
