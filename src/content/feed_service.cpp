/*
 * Serves feeds and sitemaps through two layers of caching, so the full queries run only when
 * content or settings have changed. BuildFeed and BuildSitemap load the site settings, turn them
 * into a cache key and hand KeptDocument a callback that does the expensive reading and writing.
 * KeptDocument tries the answer cache, then the process-wide DocumentCache, and calls the callback
 * only when both miss. Finish wraps the new body with its validators before it is stored. Database
 * errors are logged and replaced by a general server error, while not-found errors pass through
 * unchanged.
 */
#include "content/feed_service.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "content/feed_dates.hpp"
#include "content/feed_repo.hpp"
#include "content/feed_writer.hpp"
#include "content/http_cache.hpp"
#include "content/reader_settings.hpp"
#include "content/site_links.hpp"
#include "content/sitemap_writer.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"

namespace folio::content {
namespace {

using Document = std::shared_ptr<const FeedDocument>;

// Rounds down, also before the epoch: 1.9 s gives 1 s and -0.1 s gives -1 s, so a stamp is never
// later than the real change.
Seconds ToSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

Error Internal(const Error& cause) {
  log::Error("feeds: " + cause.Text());
  return frame::ErrInternalServer();
}

// Built documents by what shapes them besides the content: kind, parameter and settings. Label
// keys come from outside, so the map is emptied when it grows past a few dozen entries.
class DocumentCache {
 public:
  // Compares the change time for equality rather than order, so a latest change that moves
  // backwards also counts as a miss. The returned pointer shares ownership, so the document
  // outlives a later clear of the map.
  Document Find(const std::string& key, TimePoint changed) {
    std::lock_guard lock(mutex_);
    auto it = docs_.find(key);
    if (it == docs_.end() || it->second.changed != changed) return nullptr;
    return it->second.doc;
  }
  void Keep(const std::string& key, TimePoint changed, Document doc) {
    std::lock_guard lock(mutex_);
    // Tested before the insert, so the map never holds more than 64 entries. Clearing costs only
    // rebuilds, because callers hold their own shared pointers.
    if (docs_.size() >= kMaxEntries) docs_.clear();
    docs_[key] = Entry{changed, std::move(doc)};
  }

 private:
  static constexpr std::size_t kMaxEntries = 64;
  struct Entry {
    TimePoint changed;
    Document doc;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> docs_;
};

DocumentCache& Cache() {
  static DocumentCache cache;
  return cache;
}

// Joins the kind and every setting used in the output with newlines, so a changed title or path
// leads to a new key and old documents are simply no longer found. An Atom feed without a label
// starts with "atom", an empty line and then the site title.
std::string CacheKey(std::string_view kind, std::string_view param, const SiteSettings& s) {
  const std::string_view parts[] = {param, s.title, s.base_url, s.post_path, s.page_path};
  std::size_t size = kind.size();
  for (std::string_view part : parts) size += 1 + part.size();
  std::string key;
  key.reserve(size);
  key.append(kind);
  for (std::string_view part : parts) {
    key += '\n';
    key.append(part);
  }
  return key;
}

Document Finish(std::string body, const ContentChange& changed) {
  auto doc = std::make_shared<FeedDocument>();
  doc->etag = StrongETag(body);
  doc->body = std::move(body);
  doc->last_modified = ToSeconds(changed.latest);
  doc->http_last_modified = HttpDate(ToSeconds(changed.latest));
  // A scheduled post can become visible without any write, so the document carries the moment at
  // which it stops being current.
  doc->expires = changed.next;
  return doc;
}

// The document under `key`: from the answer cache while nothing has changed (no query), else
// from the built documents while the last change is the same (one small query), else built by
// `write`, which returns the body or the error to answer.
template <typename Write>
Result<Document> KeptDocument(const std::string& key, TimePoint now, bool pages, Write&& write) {
  AnswerCache& answers = ContentAnswers();
  auto ticket = answers.Current(now);
  if (ticket) {
    // The ticket alone can't tell that a schedule has passed, hence the extra test against
    // expires. At exactly that time the document is already stale.
    if (Document doc = answers.Find(*ticket, key); doc && now < doc->expires) return doc;
  }
  auto changed = LastContentChange(now, pages);
  if (!changed) return Internal(changed.error());
  Document doc = Cache().Find(key, changed->latest);
  if (!doc) {
    Result<std::string> body = write();
    // Errors are returned without being kept in either cache, so a request for an unknown label
    // runs the change query and the label check again each time.
    if (!body) return std::move(body).error();
    doc = Finish(std::move(*body), *changed);
    Cache().Keep(key, changed->latest, doc);
  }
  // Reached for a found document as well as a new one, so the next request under this ticket needs
  // no query. Without a ticket the document stays only in the built documents.
  if (ticket) answers.Keep(*ticket, key, doc);
  return doc;
}

std::string LinkSlug(const std::string& slug, std::uint64_t id) {
  // Rows from before slugs existed are reached by their id.
  return slug.empty() ? std::to_string(id) : slug;
}

Result<std::string> WriteFeed(FeedFormat format, const std::optional<std::string>& label,
                              const SiteSettings& site, TimePoint now) {
  // Hands back the raw database error; BuildFeed logs and replaces it.
  auto posts = NewestPosts(label, kFeedEntries, now);
  if (!posts) return std::move(posts).error();
  const std::string root = SiteRoot(site.base_url);
  const std::string host = SiteHost(site.base_url);
  Feed feed;
  feed.self_link = root + (format == FeedFormat::kAtom ? "/feed.xml" : "/rss.xml");
  if (label) feed.self_link += "?label=" + PercentEncoded(*label);
  feed.id = feed.self_link;
  feed.title = site.title;
  feed.site_link = root + "/";
  feed.author = site.title;
  // Starts at the epoch so that the maximum below works, and a feed without posts keeps this fixed
  // time instead of changing on each build.
  feed.updated = Seconds{};
  for (const FeedPost& p : *posts) {
    FeedEntry e;
    // Uses the creation year because it stays put when the post is edited or rescheduled; a
    // changed id would make feed readers show the post as new.
    e.id = TagUri(host, UtcYear(ToSeconds(p.created_at)), "post", p.id);
    e.title = p.title;
    e.link = ItemLink(site.base_url, site.post_path, LinkSlug(p.slug, p.id), p.id);
    e.summary = p.summary;
    e.content_html = p.content_html;
    e.published = ToSeconds(p.published_at);
    // A post last edited on Monday and scheduled for Friday has an update time before its
    // publication. Taking the later one gives Friday, so updated never precedes published.
    e.updated = ToSeconds(std::max(p.updated_at, p.published_at));
    for (const LabelRecord& l : p.labels) e.categories.push_back({l.key, l.value});
    feed.updated = std::max(feed.updated, e.updated);
    feed.entries.push_back(std::move(e));
  }
  return format == FeedFormat::kAtom ? AtomFeed(feed) : RssFeed(feed);
}

}  // namespace

Result<Document> BuildFeed(FeedFormat format, const std::optional<std::string>& label,
                           TimePoint now) {
  const SiteSettings site = LoadSiteSettings();
  const std::string key =
      CacheKey(format == FeedFormat::kAtom ? "atom" : "rss", label.value_or(""), site);
  // Passes false because a feed holds posts only, so a changed page doesn't force a rebuild.
  return KeptDocument(key, now, false, [&]() -> Result<std::string> {
    if (label) {
      // An existing label without posts gives an empty feed, whereas an unknown one gives 404; the
      // post query alone would not separate the two.
      auto exists = LiveLabelExists(*label);
      if (!exists) return Internal(exists.error());
      if (!*exists) return frame::ErrNotFound();
    }
    auto body = WriteFeed(format, label, site, now);
    if (!body) return Internal(body.error());
    return body;
  });
}

Result<Document> BuildSitemap(std::optional<std::size_t> page, TimePoint now) {
  const SiteSettings site = LoadSiteSettings();
  const std::string key = CacheKey("sitemap", page ? std::to_string(*page) : "", site);
  return KeptDocument(key, now, true, [&]() -> Result<std::string> {
    auto items = PublishedItems(now);
    if (!items) return Internal(items.error());
    const SitemapPart part = PlanSitemap(items->size(), page);
    if (part.kind == SitemapPart::kNotFound) return frame::ErrNotFound();
    std::vector<SitemapUrl> urls;
    if (part.kind == SitemapPart::kIndex) {
      const std::string root = SiteRoot(site.base_url);
      for (std::size_t n = 1; n <= part.pages; ++n) {
        // Pages count from 1 and items from 0: page 1 starts at item 0 and page 2 at item
        // kSitemapMaxUrls. The last page is cut at the number of items.
        const std::size_t first = (n - 1) * kSitemapMaxUrls;
        const std::size_t last = std::min(items->size(), first + kSitemapMaxUrls);
        TimePoint newest{};
        for (std::size_t i = first; i < last; ++i) {
          newest = std::max(newest, (*items)[i].updated_at);
        }
        // Each part is dated by its newest item, so crawlers can skip the parts that have not
        // changed.
        urls.push_back({root + "/sitemap.xml?page=" + std::to_string(n), ToSeconds(newest)});
      }
      return SitemapIndex(urls);
    }
    urls.reserve(part.count);
    for (std::size_t i = part.first; i < part.first + part.count; ++i) {
      const SitemapItem& item = (*items)[i];
      const std::string& path = item.kind == EntryKind::kPost ? site.post_path : site.page_path;
      urls.push_back({ItemLink(site.base_url, path, LinkSlug(item.slug, item.id), item.id),
                      ToSeconds(item.updated_at)});
    }
    return SitemapUrlSet(urls);
  });
}

}  // namespace folio::content
