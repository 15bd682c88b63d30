/*
 * Stores and reads comments through SQL built piece by piece in Sql objects, whose text and bound
 * values grow together. Full rows are selected with kSelect and decoded by ReadComment, which
 * depend on the same column order. Create does its checks, insert and read-back in one transaction
 * on one executor, while the later changes to a comment go through WriteOne, which reports how
 * many rows were touched. A thread is read in two steps: TopLevel picks the ids of one page, and
 * Threads loads those comments with everything below them.
 */
#include "content/comment_repo.hpp"

#include <algorithm>
#include <memory>
#include <source_location>
#include <utility>

#include "content/content_errors.hpp"
#include "content/sql_text.hpp"
#include "frame/service_error.hpp"
#include "persistence/any_row.hpp"
#include "persistence/database.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

using persistence::Database;
using persistence::Dialect;
using persistence::Executor;
using persistence::RowReader;
using persistence::Value;

// ReadComment takes these columns by position, so a column added, removed or moved here must
// change there too. The LEFT JOIN keeps a comment whose account is missing or deleted, with the
// user columns null. The text ends in a space so that a WHERE can follow directly.
constexpr char kSelect[] =
    "SELECT c.id, c.user_id, c.target_type, c.target_id, c.reply_id, c.root_id, c.depth, "
    "c.content, c.content_html, c.status, c.created_at, c.updated_at, c.deleted_at, u.id, "
    "u.username, u.nickname, u.avatar_url FROM comments c "
    "LEFT JOIN users u ON u.id = c.user_id AND u.deleted_at IS NULL ";

// Decodes one kSelect row from left to right. The small readers below share `col` and `status`:
// each moves one column on, and a failed read yields an empty value while the first error is
// remembered. The error is checked once at the end, so a half-read record is never returned.
Result<CommentRecord> ReadComment(const RowReader& row) {
  Result<void> status = Ok();
  int col = 0;
  auto integer = [&]() -> std::int64_t {
    auto v = row.Int(col++);
    if (!v && status) status = v.error();
    return v ? *v : 0;
  };
  // A null text reads as an empty string. The column must be stepped over in that case as well, or
  // every later field would be read from its neighbour.
  auto text = [&]() -> std::string {
    if (row.IsNull(col)) {
      ++col;
      return {};
    }
    auto v = row.Text(col++);
    if (!v && status) status = v.error();
    return v ? std::string(*v) : std::string();
  };
  auto time = [&]() -> std::optional<TimePoint> {
    if (row.IsNull(col)) {
      ++col;
      return std::nullopt;
    }
    auto v = row.Time(col++);
    if (!v && status) status = v.error();
    return v ? std::optional<TimePoint>(*v) : std::nullopt;
  };
  CommentRecord c;
  c.id = static_cast<std::uint64_t>(integer());
  c.user_id = static_cast<std::uint64_t>(integer());
  c.target_type = text();
  c.target_id = static_cast<std::uint64_t>(integer());
  c.reply_id = static_cast<std::uint64_t>(integer());
  c.root_id = static_cast<std::uint64_t>(integer());
  c.depth = integer();
  c.content = text();
  c.content_html = text();
  // A status this version does not know is held back rather than shown.
  c.status = ParseCommentStatus(text()).value_or(CommentStatus::kSpam);
  // A null creation or update time becomes the zero time point rather than an error; only
  // deleted_at keeps the difference, since there null means the comment is live.
  c.created_at = time().value_or(TimePoint{});
  c.updated_at = time().value_or(TimePoint{});
  c.deleted_at = time();
  // Here `col` has reached 13, the joined u.id. It is null when the join found no live account,
  // and then the author stays unset and the remaining columns are left unread.
  if (!row.IsNull(col)) {
    Author a;
    a.id = static_cast<std::uint64_t>(integer());
    a.username = text();
    a.nickname = text();
    a.avatar_url = text();
    c.author = std::move(a);
  }
  if (!status) return std::move(status).error();
  return c;
}

Result<Database*> Db() { return persistence::RequireDB(); }

// Collects all rows of a kSelect query in the order the SQL gives. One unreadable row fails the
// whole call, so callers never get a partial list.
Result<std::vector<CommentRecord>> Rows(Database& db, const Sql& q, std::source_location where) {
  std::vector<CommentRecord> out;
  auto rows = db.Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        auto c = ReadComment(row);
        if (!c) return std::move(c).error();
        out.push_back(std::move(*c));
        return Ok();
      },
      where);
  if (!rows) return std::move(rows).error();
  return out;
}

// Runs a statement whose rows do not matter and returns the count that Run gives. Create also uses
// it for a SELECT that is run only for its lock.
Result<std::int64_t> Write(Executor& ex, const Sql& q, std::source_location where) {
  return ex.Run(
      q.text, q.params, [](const RowReader&) { return Ok(); }, where);
}

// Runs one statement in a transaction of its own. The count is carried out of the lambda through
// `touched` and returned only once the transaction has succeeded; zero is not an error here, so
// the callers test for it.
Result<std::int64_t> WriteOne(const Sql& q, std::source_location where) {
  auto db = Db();
  if (!db) return std::move(db).error();
  std::int64_t touched = 0;
  auto done = (*db)->Transaction([&](Executor& ex) -> Result<void> {
    auto n = Write(ex, q, where);
    if (!n) return std::move(n).error();
    touched = *n;
    return Ok();
  });
  if (!done) return std::move(done).error();
  return touched;
}

// What the viewer may see of a row `alias`: visible ones, and pending ones of their own (all
// pending ones for an admin).
void AddSeen(Sql& q, std::string_view alias, const CommentViewer& viewer) {
  const std::string a(alias);
  if (viewer.admin) {
    // The outer parentheses are needed because callers join this condition to others with AND,
    // which binds tighter than OR. Comments of any other status are left out even for an admin.
    q.Add("(" + a + ".status = 'visible' OR " + a + ".status = 'pending')");
  } else if (viewer.user_id != 0) {
    q.Add("(" + a + ".status = 'visible' OR (" + a + ".status = 'pending' AND " + a +
              ".user_id = ?))",
          viewer.user_id);
  } else {
    q.Add(a + ".status = 'visible'");
  }
}

// Accepts a top-level comment if it is live and seen by the viewer, or if a live comment the
// viewer sees has it as root. So a deleted comment 7 stays in the list while a visible reply 9
// with root_id 7 exists, and the reply keeps its place. The pieces must be added in this order,
// since the values are bound to the question marks by position; a signed-in viewer's id is bound
// twice, once for each AddSeen.
void AddTopLevelFilter(Sql& q, const TopLevelQuery& query) {
  q.Add("c.target_type = ? AND c.target_id = ? AND c.reply_id = 0 AND ((c.deleted_at IS NULL AND ",
        query.target_type, query.target_id);
  AddSeen(q, "c", query.viewer);
  q.Add(
      ") OR EXISTS (SELECT 1 FROM comments d WHERE d.root_id = c.id AND d.deleted_at IS NULL "
      "AND ");
  AddSeen(q, "d", query.viewer);
  q.Add("))");
}

// Whether that post or page is live and published by `now`; `db` is the handle or a
// transaction's executor.
template <typename Runner>
Result<bool> PublicTarget(Runner& db, std::string_view target_type, std::uint64_t target_id,
                          TimePoint now) {
  Sql q;
  // Any type other than "page" is looked up among the posts. A row without a publication time does
  // not match the comparison below and so does not count as public.
  q.Add(target_type == "page" ? "SELECT 1 FROM pages" : "SELECT 1 FROM posts");
  q.Add(" WHERE id = ? AND deleted_at IS NULL AND status = 'published' AND published_at <= ?",
        target_id, now);
  return persistence::AnyRow(db, q.text, q.params);
}

// The comment of that id read inside a transaction, if there is one.
Result<std::optional<CommentRecord>> CommentIn(Executor& ex, std::uint64_t id) {
  // No match gives an empty optional rather than an error, so that Create can answer a missing
  // parent as a bad field. Deleted rows are returned too, and the caller has to test deleted_at.
  Sql q;
  q.Add(kSelect).Add("WHERE c.id = ?", id);
  std::optional<CommentRecord> found;
  auto rows = ex.Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        auto c = ReadComment(row);
        if (!c) return std::move(c).error();
        found = std::move(*c);
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return found;
}

}  // namespace

// The payload lets a caller find the waiting time with Find<RateLimited>, as the create handler
// does for its Retry-After header, while the wrapped error carries the 429 status.
Error ErrRateLimited(std::chrono::seconds retry_after) {
  return Error::WithPayload<RateLimited>(
      "too many comments", std::make_shared<const RateLimited>(RateLimited{retry_after}),
      frame::errs::New(429, "too many comments"));
}

Result<CommentRecord> CommentRepo::GetByID(std::uint64_t id) const {
  auto db = Db();
  if (!db) return std::move(db).error();
  Sql q;
  q.Add(kSelect).Add("WHERE c.id = ?", id);
  auto rows = Rows(**db, q, std::source_location::current());
  if (!rows) return std::move(rows).error();
  // The query does not test deleted_at, so only an id with no row at all ends here; callers must
  // look at deleted_at themselves.
  if (rows->empty()) return persistence::RecordNotFound();
  return std::move(rows->front());
}

Result<bool> CommentRepo::TargetIsPublic(std::string_view target_type, std::uint64_t target_id,
                                         TimePoint now) const {
  auto db = Db();
  if (!db) return std::move(db).error();
  return PublicTarget(**db, target_type, target_id, now);
}

// Works in a fixed order inside one transaction: lock the account, check the target and the
// parent, place the comment, check the rates, choose the status, insert, read back. Nothing is
// inserted before every check has passed. All reads go through `ex`, since a query on the database
// handle would run outside the transaction and its lock.
Result<CommentRecord> CommentRepo::Create(const NewComment& comment,
                                          const CommentSettings& settings, TimePoint now) const {
  auto db = Db();
  if (!db) return std::move(db).error();
  const Dialect dialect = (*db)->dialect();
  std::uint64_t id = 0;
  std::optional<CommentRecord> created;
  auto done = (*db)->Transaction([&](Executor& ex) -> Result<void> {
    // SQLite's transaction already holds the write lock; PostgreSQL queues one account's writers
    // on its row.
    if (dialect == Dialect::kPostgres) {
      Sql lock;
      // The row lock lasts until the transaction ends, so a second request of the same account
      // waits here and does its rate checks after the first has finished. Other accounts are not
      // held up, as they lock other rows.
      lock.Add("SELECT id FROM users WHERE id = ? FOR UPDATE", comment.user_id);
      if (auto r = Write(ex, lock, std::source_location::current()); !r) {
        return std::move(r).error();
      }
    }
    // The target and the parent are read under the transaction's lock: on SQLite a read outside
    // it would wait for another writer's commit, and a target deleted meanwhile is seen.
    auto target = PublicTarget(ex, comment.target_type, comment.target_id, now);
    if (!target) return std::move(target).error();
    if (!*target) return frame::ErrNotFound();
    std::optional<ReplyParent> parent;
    if (comment.reply_id != 0) {
      auto p = CommentIn(ex, comment.reply_id);
      if (!p) return std::move(p).error();
      // A reply names a live comment of the same thread that its writer can see.
      const CommentViewer writer{comment.user_id, comment.author_is_admin};
      // The test for a missing parent comes first, because the others read through the optional. A
      // missing, deleted, foreign or hidden parent all give the same error, so the answer does not
      // reveal that a hidden comment exists.
      if (!*p || (*p)->deleted_at || (*p)->target_type != comment.target_type ||
          (*p)->target_id != comment.target_id ||
          !SeesInThread(writer, (*p)->status, (*p)->user_id)) {
        return InvalidField("reply_id");
      }
      parent = ReplyParent{(*p)->id, (*p)->reply_id, (*p)->root_id, (*p)->depth};
    }
    // For a top-level comment `parent` is empty. The reply_id, root_id and depth that are stored
    // come from this placement and not from the request.
    const Placement placement = PlaceComment(parent);
    // Only the limit-th newest comment of each window decides, and an index on (user_id,
    // created_at) finds it without reading the others' times.
    auto nth_newest = [&](std::chrono::seconds window,
                          std::int64_t limit) -> Result<std::optional<TimePoint>> {
      Sql q;
      q.Add("SELECT created_at FROM comments WHERE user_id = ? AND created_at > ? ",
            comment.user_id, now - window);
      // With a limit of 5 the offset is 4, which picks the fifth newest comment in the window;
      // with only four there is no row and the result stays empty. A limit of zero or less is
      // raised to 1, giving offset 0, because a negative offset is not valid on PostgreSQL.
      q.Add("ORDER BY created_at DESC LIMIT 1 OFFSET ?", std::max<std::int64_t>(limit, 1) - 1);
      std::optional<TimePoint> found;
      auto read = ex.Run(
          q.text, q.params,
          [&](const RowReader& row) -> Result<void> {
            auto t = row.Time(0);
            if (!t) return std::move(t).error();
            found = *t;
            return Ok();
          },
          std::source_location::current());
      if (!read) return std::move(read).error();
      return found;
    };
    auto in_minute = nth_newest(kRateMinute, settings.per_minute);
    if (!in_minute) return std::move(in_minute).error();
    auto in_day = nth_newest(kRateDay, settings.per_day);
    if (!in_day) return std::move(in_day).error();
    // Both times are handed over as optionals: an empty one means that window holds fewer comments
    // than its limit, and a set one gives the moment from which the wait can be reckoned.
    const RateVerdict verdict = CheckCommentRate(*in_minute, *in_day, now);
    if (!verdict.allowed) return ErrRateLimited(verdict.retry_after);

    // Looked up only when the mode is kFirst and the writer is no admin; otherwise it stays false.
    // A visible comment counts even if it has since been deleted, as the query does not test
    // deleted_at.
    bool approved_before = false;
    if (settings.moderation == Moderation::kFirst && !comment.author_is_admin) {
      Sql seen;
      seen.Add("SELECT 1 FROM comments WHERE user_id = ? AND status = 'visible' LIMIT 1",
               comment.user_id);
      auto rows = ex.Run(
          seen.text, seen.params,
          [&](const RowReader&) -> Result<void> {
            approved_before = true;
            return Ok();
          },
          std::source_location::current());
      if (!rows) return std::move(rows).error();
    }
    const CommentStatus status =
        StatusForNewComment(settings.moderation, comment.author_is_admin, approved_before);

    Sql insert;
    // The values must follow the order of the column list. The creation and update times both take
    // `now`, so they are equal until the comment is first changed. RETURNING hands the new id to
    // the row callback, which needs no second query for it.
    insert.Add(
        "INSERT INTO comments (created_at, updated_at, user_id, target_id, target_type, "
        "reply_id, content, depth, status, root_id, content_html) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        now, now, comment.user_id, comment.target_id, comment.target_type, placement.reply_id,
        comment.content, placement.depth, std::string(StatusText(status)), placement.root_id,
        comment.content_html);
    auto rows = ex.Run(
        insert.text, insert.params,
        [&](const RowReader& row) -> Result<void> {
          auto v = row.Int(0);
          if (!v) return std::move(v).error();
          id = static_cast<std::uint64_t>(*v);
          return Ok();
        },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
    // Read back under the same lock: on SQLite a read after the commit would queue behind the
    // next writer.
    auto back = CommentIn(ex, id);
    if (!back) return std::move(back).error();
    created = std::move(*back);
    return Ok();
  });
  if (!done) return std::move(done).error();
  if (!created) return persistence::RecordNotFound();
  return std::move(*created);
}

// Changes the text and its rendered form together so that they stay in step, and leaves the status
// as it is. A missing and a deleted comment both touch no row and give RecordNotFound.
Result<void> CommentRepo::UpdateContent(std::uint64_t id, std::string_view content,
                                        std::string_view content_html, TimePoint now) const {
  Sql q;
  q.Add("UPDATE comments SET content = ?, content_html = ?, updated_at = ? ", content, content_html,
        now);
  q.Add("WHERE id = ? AND deleted_at IS NULL", id);
  auto n = WriteOne(q, std::source_location::current());
  if (!n) return std::move(n).error();
  if (*n == 0) return persistence::RecordNotFound();
  return Ok();
}

// Sets the status whatever the old one was; whether a change is permitted has to be decided before
// this call.
Result<void> CommentRepo::UpdateStatus(std::uint64_t id, CommentStatus status,
                                       TimePoint now) const {
  Sql q;
  q.Add("UPDATE comments SET status = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        std::string(StatusText(status)), now, id);
  auto n = WriteOne(q, std::source_location::current());
  if (!n) return std::move(n).error();
  if (*n == 0) return persistence::RecordNotFound();
  return Ok();
}

// Only marks the row, so replies still find their parent and root. A repeated call matches no live
// row, which returns RecordNotFound and keeps the time of the first deletion.
Result<void> CommentRepo::SoftDelete(std::uint64_t id, TimePoint now) const {
  Sql q;
  q.Add("UPDATE comments SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        now, now, id);
  auto n = WriteOne(q, std::source_location::current());
  if (!n) return std::move(n).error();
  if (*n == 0) return persistence::RecordNotFound();
  return Ok();
}

Result<TopLevelPage> CommentRepo::TopLevel(const TopLevelQuery& query) const {
  auto db = Db();
  if (!db) return std::move(db).error();
  TopLevelPage page;
  // Without `count` the total stays unset, which differs from a total of zero. The count shares
  // its filter with the page query but ignores `after_id`, so it covers the whole top level and
  // not just what is left after the cursor.
  if (query.count) {
    Sql c;
    c.Add("SELECT count(*) FROM comments c WHERE ");
    AddTopLevelFilter(c, query);
    auto rows = (*db)->Run(
        c.text, c.params,
        [&](const RowReader& row) -> Result<void> {
          auto v = row.Int(0);
          if (!v) return std::move(v).error();
          page.total = *v;
          return Ok();
        },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
  }
  Sql q;
  q.Add("SELECT c.id FROM comments c WHERE ");
  AddTopLevelFilter(q, query);
  if (query.after_id) q.Add(" AND c.id > ?", *query.after_id);
  // Asks for one id more than the page holds, to learn whether another page follows without a
  // second query. With a limit of 20, a 21st id is dropped again below and sets `more`; 20 or
  // fewer leave it false.
  q.Add(" ORDER BY c.id LIMIT ?", query.limit + 1);
  // With `after_id` the condition on c.id has already skipped the earlier comments, and an offset
  // on top would skip unread ones.
  if (!query.after_id) q.Add(" OFFSET ?", query.offset);
  auto rows = (*db)->Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Int(0);
        if (!v) return std::move(v).error();
        page.ids.push_back(static_cast<std::uint64_t>(*v));
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  if (static_cast<std::int64_t>(page.ids.size()) > query.limit) {
    page.ids.pop_back();
    page.more = true;
  }
  return page;
}

Result<std::vector<CommentRecord>> CommentRepo::Threads(
    std::span<const std::uint64_t> root_ids) const {
  // Returns before any query, since PostgreSQL rejects an empty IN list.
  if (root_ids.empty()) return std::vector<CommentRecord>();
  auto db = Db();
  if (!db) return std::move(db).error();
  Sql q;
  // One query fetches the roots by id and their replies of any depth by root_id. Neither status
  // nor viewer is tested here, so the caller has to hide what the viewer may not see.
  q.Add(kSelect).Add("WHERE c.id IN ").In(root_ids).Add(" OR c.root_id IN ").In(root_ids);
  q.Add(" ORDER BY c.id");
  return Rows(**db, q, std::source_location::current());
}

// The total covers all live comments of the status, regardless of limit and offset. `total` must
// not be null, as it is written without a test, and it is already set if the second query then
// fails.
Result<std::vector<CommentRecord>> CommentRepo::ByStatus(CommentStatus status, std::int64_t limit,
                                                         std::int64_t offset,
                                                         std::int64_t* total) const {
  auto db = Db();
  if (!db) return std::move(db).error();
  const std::string text(StatusText(status));
  Sql c;
  c.Add("SELECT count(*) FROM comments WHERE status = ? AND deleted_at IS NULL", text);
  auto counted = (*db)->Run(
      c.text, c.params,
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Int(0);
        if (!v) return std::move(v).error();
        *total = *v;
        return Ok();
      },
      std::source_location::current());
  if (!counted) return std::move(counted).error();
  Sql q;
  q.Add(kSelect).Add("WHERE c.status = ? AND c.deleted_at IS NULL ORDER BY c.id LIMIT ? OFFSET ?",
                     text, limit, offset);
  return Rows(**db, q, std::source_location::current());
}

// A target without visible comments has no entry, because GROUP BY yields no row for it: for ids 3
// and 5, with two comments on 3 alone, the map is {3: 2}. Callers must read a missing id as zero.
Result<std::map<std::uint64_t, std::int64_t>> CommentRepo::VisibleCounts(
    std::string_view target_type, std::span<const std::uint64_t> target_ids) const {
  std::map<std::uint64_t, std::int64_t> counts;
  if (target_ids.empty()) return counts;
  auto db = Db();
  if (!db) return std::move(db).error();
  Sql q;
  q.Add(
      "SELECT target_id, count(*) FROM comments WHERE target_type = ? AND deleted_at IS NULL "
      "AND status = 'visible' AND target_id IN ",
      target_type);
  q.In(target_ids).Add(" GROUP BY target_id");
  auto rows = (*db)->Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        auto id = row.Int(0);
        auto n = row.Int(1);
        if (!id || !n) return Error("unexpected comment count row");
        counts[static_cast<std::uint64_t>(*id)] = *n;
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return counts;
}

}  // namespace folio::content
