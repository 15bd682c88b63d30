/*
 * Runs the read queries behind the feeds and the sitemap. LastContentChange gives the latest
 * change and the next publication time, LiveLabelExists tests a label key, and NewestPosts and
 * PublishedItems fetch the public items themselves. The caller supplies `now`, which is bound into
 * the queries, so calls given the same value agree on which scheduled items are out. Failures come
 * back as errors in the Result.
 */
#include "content/feed_repo.hpp"

#include <algorithm>
#include <map>
#include <source_location>

#include "persistence/any_row.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

using persistence::RowReader;
using persistence::Value;

// Holds one placeholder, so `now` must be the first parameter of a query that starts its WHERE
// with it. The column names carry no table alias: joining a table with a deleted_at of its own in
// the outer FROM would make them ambiguous.
constexpr char kPublic[] =
    " deleted_at IS NULL AND status = 'published' AND published_at IS NOT NULL AND "
    "published_at <= ?";

// A NULL column becomes empty text. The result is an owned string, so it can be kept after the row
// callback returns.
Result<std::string> Text(const RowReader& row, int col) {
  if (row.IsNull(col)) return std::string();
  auto v = row.Text(col);
  if (!v) return std::move(v).error();
  return std::string(*v);
}

}  // namespace

// Gathers every time in one row and folds it into two values. The updated_at and deleted_at maxima
// have no status filter, so editing a draft also moves `latest`. Publication times count
// separately, because a scheduled item comes out without any row being written.
Result<ContentChange> LastContentChange(TimePoint now, bool pages) {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  // The last column of each kind is the next publication time after `now`.
  std::string sql =
      "SELECT (SELECT max(updated_at) FROM posts), (SELECT max(deleted_at) FROM posts), "
      "(SELECT max(published_at) FROM posts WHERE published_at <= ?), "
      "(SELECT max(updated_at) FROM labels), (SELECT max(deleted_at) FROM labels), "
      "(SELECT min(published_at) FROM posts WHERE published_at > ?)";
  // One `now` for the past publication times and one for the future ones, in the order of the
  // placeholders.
  std::vector<Value> params = {now, now};
  if (pages) {
    sql +=
        ", (SELECT max(updated_at) FROM pages), (SELECT max(deleted_at) FROM pages), "
        "(SELECT max(published_at) FROM pages WHERE published_at <= ?), "
        "(SELECT min(published_at) FROM pages WHERE published_at > ?)";
    params.emplace_back(now);
    params.emplace_back(now);
  }
  ContentChange change;
  auto rows = (*db)->Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        // The column count and the indexes 5 and 9 mirror the SELECT list: 0 to 5 are posts and
        // labels, 6 to 9 pages. Adding a column means changing all of them together.
        for (int col = 0; col < (pages ? 10 : 6); ++col) {
          // max and min over no rows give NULL, for example when nothing is scheduled; the field
          // then keeps the value it had.
          if (row.IsNull(col)) continue;
          auto t = row.Time(col);
          if (!t) return std::move(t).error();
          if (col == 5 || col == 9) {
            change.next = std::min(change.next, *t);
          } else {
            change.latest = std::max(change.latest, *t);
          }
        }
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return change;
}

// A soft-deleted label counts as missing, in line with the label filter in NewestPosts.
Result<bool> LiveLabelExists(std::string_view key) {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {key};
  return persistence::AnyRow(**db, "SELECT 1 FROM labels WHERE key = ? AND deleted_at IS NULL",
                             params);
}

// Works in two queries: first the posts, then the labels of all of them at once, rather than one
// label query per post. With a label key, a post must carry that label, but it still comes back
// with all its live labels.
Result<std::vector<FeedPost>> NewestPosts(const std::optional<std::string>& label_key,
                                          std::int64_t limit, TimePoint now) {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  std::string sql =
      "SELECT p.id, p.slug, p.title, p.summary, p.content_html, p.created_at, p.updated_at, "
      "p.published_at FROM posts p WHERE";
  sql += kPublic;
  std::vector<Value> params = {now};
  if (label_key) {
    // EXISTS only filters, so a post can't appear twice. This placeholder stands between those for
    // `now` and the limit, and the parameters are added in that order.
    sql +=
        " AND EXISTS (SELECT 1 FROM post_labels pl JOIN labels l ON l.id = pl.label_id "
        "WHERE pl.post_id = p.id AND l.key = ? AND l.deleted_at IS NULL)";
    params.emplace_back(*label_key);
  }
  // The id settles ties between posts published at the same moment, so the order and the cut at
  // the limit are repeatable.
  sql += " ORDER BY p.published_at DESC, p.id DESC LIMIT ?";
  params.emplace_back(limit);
  std::vector<FeedPost> posts;
  auto rows = (*db)->Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        FeedPost p;
        auto id = row.Int(0);
        auto slug = Text(row, 1);
        auto title = Text(row, 2);
        auto summary = Text(row, 3);
        auto html = Text(row, 4);
        auto created = row.Time(5);
        auto updated = row.Time(6);
        auto published = row.Time(7);
        if (!id || !slug || !title || !summary || !html || !created || !updated || !published) {
          return Error("unexpected post row in the feed query");
        }
        p.id = static_cast<std::uint64_t>(*id);
        p.slug = std::move(*slug);
        p.title = std::move(*title);
        p.summary = std::move(*summary);
        p.content_html = std::move(*html);
        p.created_at = *created;
        p.updated_at = *updated;
        p.published_at = *published;
        posts.push_back(std::move(p));
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  // Without posts the label query would end in an empty IN list, which is not valid standard SQL.
  if (posts.empty()) return posts;

  std::string labels_sql =
      "SELECT pl.post_id, l.key, l.value FROM post_labels pl JOIN labels l ON l.id = pl.label_id "
      "WHERE l.deleted_at IS NULL AND pl.post_id IN (";
  std::vector<Value> ids;
  std::map<std::uint64_t, FeedPost*> by_id;
  for (FeedPost& p : posts) {
    labels_sql += ids.empty() ? "?" : ", ?";
    ids.emplace_back(p.id);
    // Points into `posts`, so the vector must not grow or be reordered until the labels have been
    // attached.
    by_id[p.id] = &p;
  }
  // Sorted across all posts, which leaves each post's own labels in key order as they are
  // appended.
  labels_sql += ") ORDER BY l.key";
  auto labels = (*db)->Run(
      labels_sql, ids,
      [&](const RowReader& row) -> Result<void> {
        auto post = row.Int(0);
        auto key = Text(row, 1);
        auto value = Text(row, 2);
        if (!post || !key || !value) return Error("unexpected label row in the feed query");
        auto it = by_id.find(static_cast<std::uint64_t>(*post));
        if (it == by_id.end()) return Ok();
        LabelRecord l;
        l.key = std::move(*key);
        l.value = std::move(*value);
        it->second->labels.push_back(std::move(l));
        return Ok();
      },
      std::source_location::current());
  if (!labels) return std::move(labels).error();
  return posts;
}

// Posts come first, then pages, each by ascending id, so a new item goes at the end of its kind's
// run unless its id is lower than others already out.
Result<std::vector<SitemapItem>> PublishedItems(TimePoint now) {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  std::vector<SitemapItem> items;
  for (EntryKind kind : {EntryKind::kPost, EntryKind::kPage}) {
    std::string sql = "SELECT id, slug, updated_at, published_at FROM ";
    sql += kind == EntryKind::kPost ? "posts" : "pages";
    sql += " WHERE";
    sql += kPublic;
    sql += " ORDER BY id";
    const Value params[] = {now};
    auto rows = (*db)->Run(
        sql, params,
        [&](const RowReader& row) -> Result<void> {
          auto id = row.Int(0);
          auto slug = Text(row, 1);
          auto updated = row.Time(2);
          auto published = row.Time(3);
          // One unreadable row makes the callback return an error rather than skip the item.
          if (!id || !slug || !updated || !published) {
            return Error("unexpected row in the sitemap query");
          }
          // A scheduled item changes for readers when it comes out.
          items.push_back({kind, static_cast<std::uint64_t>(*id), std::move(*slug),
                           std::max(*updated, *published)});
          return Ok();
        },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
  }
  return items;
}

}  // namespace folio::content
