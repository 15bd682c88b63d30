#include "content/entry_repo.hpp"

#include <set>
#include <source_location>
#include <utility>

#include "content/content_schema.hpp"
#include "content/label_repo.hpp"
#include "content/search_terms.hpp"
#include "content/slug.hpp"
#include "content/sql_text.hpp"
#include "content/unicode_text.hpp"
#include "frame/service_error.hpp"
#include "persistence/any_row.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

using persistence::Database;
using persistence::Dialect;
using persistence::Executor;
using persistence::RowReader;
using persistence::Value;
using persistence::ValueType;

constexpr const char* kSelectEntry =
    "SELECT e.id, e.created_at, e.updated_at, e.deleted_at, e.user_id, e.title, e.summary, "
    "e.cover_url, e.status, e.published_at, e.version, e.reading_minutes, e.slug, ";

struct Reader {
  const RowReader& row;
  int col = 0;
  Result<void> status = Ok();

  std::int64_t Int() {
    auto v = row.Int(col++);
    if (!v) status = v.error();
    return v ? *v : 0;
  }
  std::string Text() {
    auto v = row.Text(col++);
    if (!v) status = v.error();
    return v ? std::string(*v) : std::string();
  }
  TimePoint Time() {
    auto v = row.Time(col++);
    if (!v) status = v.error();
    return v ? *v : TimePoint{};
  }
  std::optional<TimePoint> NullableTime() {
    if (row.IsNull(col)) {
      ++col;
      return std::nullopt;
    }
    return Time();
  }
  bool Null() const { return row.IsNull(col); }
};

// The columns after kSelectEntry: position (0 for posts), the author, the content (empty for
// lists), the relevance.
std::string EntryTail(EntryKind kind, bool with_content, std::string_view relevance) {
  std::string out = kind == EntryKind::kPage ? "e.position, " : "0, ";
  out += "u.id, u.username, u.nickname, u.avatar_url, ";
  out += with_content ? "e.content, e.content_html, " : "'', '', ";
  out += relevance.empty() ? "0" : relevance;
  return out;
}

Result<EntryRecord> ReadEntry(const RowReader& row, std::int64_t* relevance) {
  Reader r{row};
  EntryRecord e;
  e.id = static_cast<std::uint64_t>(r.Int());
  e.created_at = r.Time();
  e.updated_at = r.Time();
  e.deleted_at = r.NullableTime();
  e.user_id = static_cast<std::uint64_t>(r.Int());
  e.title = r.Text();
  e.summary = r.Text();
  e.cover_url = r.Text();
  e.status = r.Text();
  e.published_at = r.NullableTime();
  e.version = r.Int();
  e.reading_minutes = r.Int();
  e.slug = r.Text();
  e.position = r.Int();
  if (!r.Null()) {
    Author a;
    a.id = static_cast<std::uint64_t>(r.Int());
    a.username = r.Text();
    a.nickname = r.Text();
    a.avatar_url = r.Text();
    e.author = std::move(a);
  } else {
    r.col += 4;
  }
  e.content = r.Text();
  e.content_html = r.Text();
  const std::int64_t rel = r.Int();
  if (relevance != nullptr) *relevance = rel;
  if (!r.status) return std::move(r.status).error();
  return e;
}

Error Slug() { return frame::errs::New(409, "slug already exists"); }
Error Conflict() { return frame::errs::New(409, "version conflict"); }

// The labels of `entries` (posts), live ones only, by key; `db` is the handle or a transaction's
// executor.
template <typename Runner>
Result<void> FillLabels(Runner& db, std::vector<EntryRecord>& entries) {
  if (entries.empty()) return Ok();
  Sql q;
  q.Add(
      "SELECT pl.post_id, l.id, l.key, l.value, l.color, l.description FROM post_labels pl "
      "JOIN labels l ON l.id = pl.label_id WHERE l.deleted_at IS NULL AND pl.post_id IN (");
  for (std::size_t i = 0; i < entries.size(); ++i) q.Add(i == 0 ? "?" : ", ?", entries[i].id);
  q.Add(") ORDER BY l.key");
  auto rows = db.Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        Reader r{row};
        const auto post_id = static_cast<std::uint64_t>(r.Int());
        LabelRecord l;
        l.id = static_cast<std::uint64_t>(r.Int());
        l.key = r.Text();
        l.value = r.Text();
        l.color = r.Text();
        l.description = r.Text();
        if (!r.status) return r.status;
        for (auto& e : entries) {
          if (e.id == post_id) e.labels.push_back(l);
        }
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return Ok();
}

template <typename Runner>
Result<EntryRecord> GetOne(Runner& db, EntryKind kind, std::string_view table,
                           std::string_view condition, Value key) {
  Sql q;
  q.Add(kSelectEntry).Add(EntryTail(kind, true, ""));
  q.Add(" FROM ").Add(table).Add(" e LEFT JOIN users u ON u.id = e.user_id WHERE ");
  q.Add(condition, std::move(key));
  std::optional<Result<EntryRecord>> found;
  auto rows = db.Run(q.text, q.params,
                     [&](const RowReader& row) -> Result<void> {
                       found.emplace(ReadEntry(row, nullptr));
                       if (!*found) return found->error();
                       return Ok();
                     },
                     std::source_location::current(), {.reuse = true, .first_row = true});
  if (!rows) return std::move(rows).error();
  std::vector<EntryRecord> one = {std::move(**found)};
  if (kind == EntryKind::kPost) {
    if (auto r = FillLabels(db, one); !r) return std::move(r).error();
  }
  return std::move(one[0]);
}

// The sort key of an order and status: the publication time where every row has one.
std::string SortKey(ListOrder order, StatusFilter status) {
  if (order == ListOrder::kUpdated) return "e.updated_at";
  if (status == StatusFilter::kPublished || status == StatusFilter::kScheduled) {
    return "e.published_at";
  }
  return "COALESCE(e.published_at, e.created_at)";
}

void AddVisibility(Sql& q, StatusFilter status, TimePoint now) {
  switch (status) {
    case StatusFilter::kPublished:
      q.Add("e.deleted_at IS NULL AND e.status = 'published' AND e.published_at <= ?", now);
      return;
    case StatusFilter::kScheduled:
      q.Add("e.deleted_at IS NULL AND e.status = 'published' AND e.published_at > ?", now);
      return;
    case StatusFilter::kDraft:
      q.Add("e.deleted_at IS NULL AND e.status = 'draft'");
      return;
    case StatusFilter::kDeleted:
      q.Add("e.deleted_at IS NOT NULL");
      return;
    case StatusFilter::kAll:
      q.Add("1 = 1");
      return;
  }
}

// Every condition of the query but the keyset, after "WHERE ".
bool HasAsciiLetter(std::string_view term) {
  for (char ch : term) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  }
  return false;
}

// Whether some term of the query is found through an FTS table (SQLite), whose row ids then
// drive the query.
bool UsesSearchIndex(Dialect dialect, const EntryQuery& query) {
  if (dialect != Dialect::kSqlite) return false;
  for (const std::string& term : query.terms) {
    if (UsesTrigramIndex(term) || IsCjkBigram(term)) return true;
  }
  return false;
}

// The table of a query, "e": a search that the FTS tables drive looks each match up in the index
// that holds every column its filters and order read, so that a match's row (whose publishing
// columns come after the long texts) is read only when it is on the page or a term must be
// matched on its text.
void AddFrom(Sql& q, std::string_view table, Dialect dialect, const EntryQuery& query) {
  q.Add(table).Add(" e");
  if (table == "posts" && UsesSearchIndex(dialect, query))
    q.Add(" INDEXED BY idx_posts_search_keys");
}

void AddFilters(Sql& q, Dialect dialect, const EntryQuery& query) {
  AddVisibility(q, query.status, query.now);
  if (query.author_id) q.Add(" AND e.user_id = ?", *query.author_id);
  if (query.label_id) {
    q.Add(
        " AND EXISTS (SELECT pl.post_id FROM post_labels pl WHERE pl.post_id = e.id AND "
        "pl.label_id = ?)",
        *query.label_id);
  }
  if (query.terms.empty()) return;
  const char* like = dialect == Dialect::kPostgres ? " ILIKE ? ESCAPE '\\'" : " LIKE ? ESCAPE '\\'";
  std::vector<std::string> indexed;
  std::vector<std::string> bigrams;
  for (const std::string& term : query.terms) {
    // SQLite's trigram index finds terms of three characters or more, its bigram index the
    // two-character Chinese, Japanese and Korean words; the rest is matched on the rows.
    if (dialect == Dialect::kSqlite && UsesTrigramIndex(term)) {
      indexed.push_back(term);
      continue;
    }
    if (dialect == Dialect::kSqlite && IsCjkBigram(term)) {
      bigrams.push_back(term);
      continue;
    }
    if (dialect == Dialect::kSqlite && !HasAsciiLetter(term)) {
      // Nothing to fold: a plain substring search, much faster than LIKE over every text.
      q.Add(" AND (instr(e.title, ?) > 0", term).Add(" OR instr(e.content, ?) > 0)", term);
      continue;
    }
    const std::string pattern = LikePattern(term);
    q.Add(" AND (e.title").Add(like, pattern).Add(" OR e.content").Add(like, pattern).Add(")");
    if (dialect == Dialect::kPostgres && IsCjkBigram(term) && PostgresBigramsIndexed()) {
      // Every post holding the term holds the pair (these characters have no case): the index
      // of pairs narrows the rows that ILIKE then reads.
      q.Add(" AND folio_cjk_bigrams(e.title || ' ' || e.content) @> ARRAY[CAST(? AS text)]", term);
    }
  }
  if (!indexed.empty()) {
    q.Add(" AND e.id IN (SELECT rowid FROM posts_fts WHERE posts_fts MATCH ?)", FtsQuery(indexed));
  }
  if (!bigrams.empty()) {
    // Posts written from outside since their document was written have none and are listed;
    // their text is read instead. The list is tested first, so that a post its document finds
    // reads no text.
    q.Add(
        " AND e.id IN (SELECT rowid FROM posts_bigrams WHERE posts_bigrams MATCH ? UNION ALL "
        "SELECT post_id FROM posts_bigrams_stale)",
        FtsQuery(bigrams));
    for (const std::string& term : bigrams) {
      q.Add(" AND (e.id NOT IN (SELECT post_id FROM posts_bigrams_stale) OR instr(e.title, ?) > 0",
            term)
          .Add(" OR instr(e.content, ?) > 0)", term);
    }
  }
}

// The number of terms found in the title: titles that name the subject come first.
void AddRelevance(Sql& q, Dialect dialect, const std::vector<std::string>& terms) {
  const char* like = dialect == Dialect::kPostgres ? " ILIKE ? ESCAPE '\\'" : " LIKE ? ESCAPE '\\'";
  q.Add("(");
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) q.Add(" + ");
    q.Add("CASE WHEN e.title").Add(like, LikePattern(terms[i])).Add(" THEN 1 ELSE 0 END");
  }
  q.Add(")");
}

}  // namespace

const Error& ErrSlugTaken() {
  static const Error kError = Slug();
  return kError;
}

const Error& ErrVersionConflict() {
  static const Error kError = Conflict();
  return kError;
}

TimePoint StoredTime(TimePoint t) { return std::chrono::floor<std::chrono::microseconds>(t); }

Result<EntryRecord> EntryRepo::GetByID(std::uint64_t id) const {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  return GetOne(**db, kind_, Table(), "e.id = ?", Value(id));
}

Result<EntryRecord> EntryRepo::GetBySlug(std::string_view slug) const {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  return GetOne(**db, kind_, Table(), "e.slug = ? AND e.deleted_at IS NULL", Value(slug));
}

Result<EntryPage> EntryRepo::List(const EntryQuery& query) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  Database& db = **dbr;
  const Dialect dialect = db.dialect();
  EntryPage page;

  auto count = [&]() -> Result<void> {
    Sql c;
    c.Add("SELECT count(*) FROM ");
    AddFrom(c, Table(), dialect, query);
    c.Add(" WHERE ");
    AddFilters(c, dialect, query);
    std::int64_t total = 0;
    auto rows = db.Run(
        c.text, c.params,
        [&](const RowReader& row) -> Result<void> {
          auto v = row.Int(0);
          if (!v) return std::move(v).error();
          total = *v;
          return Ok();
        },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
    page.total = total;
    return Ok();
  };
  // A search without a cursor gets its total with the rows (a window over the same filter), so
  // that it reads the posts once; past the last row, and for plain lists (whose count an index
  // answers), the total takes a statement of its own.
  const bool windowed = query.count && !query.after && !query.terms.empty();
  if (query.count && !windowed) {
    if (auto r = count(); !r) return std::move(r).error();
  }

  const bool ranked = !query.terms.empty();
  Sql rel;
  if (ranked) AddRelevance(rel, dialect, query.terms);
  const std::string sort = SortKey(query.order, query.status);
  const bool ascending = query.order == ListOrder::kOldest;
  const char* dir = ascending ? " ASC" : " DESC";

  // The conditions and order of the list's rows, after "WHERE ".
  Sql where;
  AddFilters(where, dialect, query);
  if (query.order == ListOrder::kPosition) {
    where.Add(" ORDER BY e.position, e.title, e.id LIMIT ? OFFSET ?", query.limit + 1,
              query.offset);
  } else {
    const char* cmp = ascending ? " > ?" : " < ?";
    if (query.after) {
      const Cursor& at = *query.after;
      // (relevance, sort key, id) strictly after the cursor's row in the list's order; the
      // relevance always descends.
      where.Add(" AND (");
      if (ranked) {
        where.Add(rel)
            .Add(" < ?", at.relevance)
            .Add(" OR (")
            .Add(rel)
            .Add(" = ? AND (", at.relevance);
      }
      where.Add(sort).Add(cmp, at.at).Add(" OR (").Add(sort).Add(" = ?", at.at);
      where.Add(" AND e.id").Add(cmp, at.id).Add("))");
      if (ranked) where.Add("))");
    }
    where.Add(" ORDER BY ");
    if (ranked) where.Add(rel).Add(" DESC, ");
    where.Add(sort).Add(dir).Add(", e.id").Add(dir);
    where.Add(" LIMIT ?", query.limit + 1);
    if (!query.after) where.Add(" OFFSET ?", query.offset);
  }

  Sql q;
  if (ranked) {
    // A search orders and counts its matches on their keys alone, then reads the rows of the
    // page: the matches off the page cost no row.
    q.Add(kSelectEntry).Add(EntryTail(kind_, false, "k.relevance"));
    if (windowed) q.Add(", k.total");
    q.Add(" FROM (SELECT e.id, ").Add(rel).Add(" AS relevance, ").Add(sort).Add(" AS sort_at");
    if (windowed) q.Add(", count(*) OVER () AS total");
    q.Add(" FROM ");
    AddFrom(q, Table(), dialect, query);
    q.Add(" WHERE ").Add(where).Add(") k JOIN ").Add(Table()).Add(" e ON e.id = k.id");
    q.Add(" LEFT JOIN users u ON u.id = e.user_id ORDER BY k.relevance DESC, k.sort_at");
    q.Add(dir).Add(", k.id").Add(dir);
  } else {
    q.Add(kSelectEntry).Add(EntryTail(kind_, false, "0"));
    q.Add(" FROM ").Add(Table()).Add(" e LEFT JOIN users u ON u.id = e.user_id WHERE ").Add(where);
  }

  std::vector<std::int64_t> relevance;
  auto rows = db.Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        std::int64_t r = 0;
        auto e = ReadEntry(row, &r);
        if (!e) return std::move(e).error();
        page.items.push_back(std::move(*e));
        relevance.push_back(r);
        if (windowed) {
          auto total = row.Int(row.ColumnCount() - 1);
          if (!total) return std::move(total).error();
          page.total = *total;
        }
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  if (windowed && page.items.empty()) {
    if (auto r = count(); !r) return std::move(r).error();
  }
  if (static_cast<std::int64_t>(page.items.size()) > query.limit) {
    page.items.pop_back();
    const EntryRecord& last = page.items.back();
    Cursor next;
    next.relevance = relevance[page.items.size() - 1];
    next.id = last.id;
    // The value of the sort key for that row.
    next.at = query.order == ListOrder::kUpdated ? last.updated_at
                                                 : last.published_at.value_or(last.created_at);
    page.next = next;
  }
  if (kind_ == EntryKind::kPost) {
    if (auto r = FillLabels(db, page.items); !r) return std::move(r).error();
  }
  return page;
}

namespace {

constexpr Executor::Options kWrite{};

Result<bool> AnyRow(Executor& ex, const Sql& q, std::source_location where) {
  return persistence::AnyRow(ex, q.text, q.params, where, kWrite);
}

Result<std::int64_t> Write(Executor& ex, const Sql& q, std::source_location where) {
  return ex.Run(
      q.text, q.params, [](const RowReader&) { return Ok(); }, where, kWrite);
}

// Whether a live row other than `except` holds `slug`.
Result<bool> SlugHeld(Executor& ex, std::string_view table, std::string_view slug,
                      std::uint64_t except) {
  Sql q;
  q.Add("SELECT id FROM ").Add(table).Add(" WHERE slug = ?", slug);
  q.Add(" AND deleted_at IS NULL AND id <> ?", except);
  return AnyRow(ex, q, std::source_location::current());
}

// `base` cut so that the suffix still fits in kMaxSlugChars, then the suffix.
std::string WithSuffix(const std::string& base, std::int64_t n) {
  std::string suffix(1, '-');
  suffix += std::to_string(n);
  std::string cut;
  std::size_t chars = 0;
  ForEachCodePoint(base, [&](std::int32_t, std::string_view bytes) {
    if (chars + 1 + suffix.size() > kMaxSlugChars) return;
    cut += bytes;
    ++chars;
  });
  while (!cut.empty() && cut.back() == '-') cut.pop_back();
  return cut + suffix;
}

// The first of base, base-2, base-3… that no live row holds. The taken "base-N" slugs are read
// in one statement, so that many items of one title cost one query, not one per number.
Result<std::string> FreeSlug(Executor& ex, std::string_view table, const std::string& base,
                             std::uint64_t except) {
  auto held = SlugHeld(ex, table, base, except);
  if (!held) return std::move(held).error();
  if (!*held) return base;
  const bool sqlite = ex.dialect() == Dialect::kSqlite;
  Sql q;
  q.Add("SELECT slug FROM ").Add(table);
  // SQLite's LIKE never uses the slug index, and left alone the planner reads every live row
  // through the deleted_at index; the prefix as a byte range on the slug index costs a few
  // entries instead of a scan under the write lock. ('.' follows '-'.)
  if (sqlite) q.Add(" INDEXED BY idx_").Add(table).Add("_slug_live");
  q.Add(" WHERE deleted_at IS NULL AND id <> ?", except);
  q.Add(" AND slug LIKE ? ESCAPE '\\'", LikePattern(base + "-").substr(1));
  if (sqlite) q.Add(" AND slug >= ? AND slug < ?", base + "-", base + ".");
  std::set<std::string> taken;
  auto rows = ex.Run(
      q.text, q.params,
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Text(0);
        if (!v) return std::move(v).error();
        taken.emplace(*v);
        return Ok();
      },
      std::source_location::current(), kWrite);
  if (!rows) return std::move(rows).error();
  for (std::int64_t n = 2; n <= 100000; ++n) {
    const std::string candidate = WithSuffix(base, n);
    if (taken.count(candidate) != 0) continue;
    // A base cut to make room for the number is not covered by the statement above.
    if (!candidate.starts_with(base + "-")) {
      auto cut_held = SlugHeld(ex, table, candidate, except);
      if (!cut_held) return std::move(cut_held).error();
      if (*cut_held) continue;
    }
    return candidate;
  }
  return ErrSlugTaken();
}

Result<void> ReplaceLabels(Executor& ex, std::uint64_t post_id,
                           std::span<const std::uint64_t> labels) {
  Sql del;
  del.Add("DELETE FROM post_labels WHERE post_id = ?", post_id);
  if (auto r = Write(ex, del, std::source_location::current()); !r) return std::move(r).error();
  for (std::uint64_t label : labels) {
    Sql ins;
    ins.Add("INSERT INTO post_labels (post_id, label_id) VALUES (?, ?)", post_id, label);
    if (auto r = Write(ex, ins, std::source_location::current()); !r) {
      return std::move(r).error();
    }
  }
  return Ok();
}

// The bigram document of a post (SQLite), replaced whenever the post is written.
Result<void> WriteBigrams(Executor& ex, std::uint64_t id, const EntryRecord& entry) {
  if (ex.dialect() != Dialect::kSqlite) return Ok();
  Sql del;
  del.Add("DELETE FROM posts_bigrams WHERE rowid = ?", id);
  if (auto r = Write(ex, del, std::source_location::current()); !r) return std::move(r).error();
  Sql ins;
  ins.Add("INSERT INTO posts_bigrams (rowid, grams) VALUES (?, ?)", id,
          CjkBigrams(entry.title + "\n" + entry.content));
  if (auto r = Write(ex, ins, std::source_location::current()); !r) return std::move(r).error();
  // The write's triggers listed the post as having no document; now it has one.
  Sql listed;
  listed.Add("DELETE FROM posts_bigrams_stale WHERE post_id = ?", id);
  if (auto r = Write(ex, listed, std::source_location::current()); !r) {
    return std::move(r).error();
  }
  return Ok();
}

Value NullableText(const std::string& text) {
  return text.empty() ? Value::Null(ValueType::kText) : Value(text);
}

// Runs `body` in a transaction, again (at most three times in all) when PostgreSQL reports a
// unique violation that a concurrent writer caused after our check; a slug given by the client
// is answered as taken instead.
template <typename Body>
Result<void> WithSlugRetry(Database& db, bool slug_given, Body&& body) {
  for (int attempt = 0;; ++attempt) {
    auto done = db.Transaction(body);
    if (done || !persistence::IsUniqueViolation(done.error())) return done;
    if (slug_given || attempt == 2) return ErrSlugTaken();
  }
}

}  // namespace

Result<EntryRecord> EntryRepo::Create(EntryRecord entry, bool slug_given,
                                      const std::vector<std::string>& label_keys,
                                      TimePoint now) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  Database& db = **dbr;
  const std::string table = Table();
  const std::string base = entry.slug;
  now = StoredTime(now);
  std::uint64_t id = 0;
  std::optional<EntryRecord> created;
  auto done = WithSlugRetry(db, slug_given, [&](Executor& ex) -> Result<void> {
    // Read under the write lock: on SQLite a read outside it waits for other writers' commits.
    auto labels = Labels.IdsOfKeys(ex, label_keys);
    if (!labels) return std::move(labels).error();
    std::string slug = base;
    if (!base.empty()) {
      if (slug_given) {
        auto held = SlugHeld(ex, table, base, 0);
        if (!held) return std::move(held).error();
        if (*held) return ErrSlugTaken();
      } else {
        auto free = FreeSlug(ex, table, base, 0);
        if (!free) return std::move(free).error();
        slug = std::move(*free);
      }
    }
    Sql q;
    q.Add("INSERT INTO ").Add(table);
    q.Add(
        " (created_at, updated_at, user_id, title, content, content_html, slug, summary, "
        "cover_url, status, published_at, version, reading_minutes");
    if (kind_ == EntryKind::kPage) q.Add(", position");
    q.Add(") VALUES (?, ?, ?, ?, ?, ?, ?, ", now, now, entry.user_id, entry.title, entry.content,
          entry.content_html, NullableText(slug));
    q.Add("?, ?, ?, ?, 1, ?", entry.summary, entry.cover_url, entry.status,
          Value::Nullable(entry.published_at), entry.reading_minutes);
    if (kind_ == EntryKind::kPage) q.Add(", ?", entry.position);
    q.Add(") RETURNING id");
    auto rows = ex.Run(
        q.text, q.params,
        [&](const RowReader& row) -> Result<void> {
          auto v = row.Int(0);
          if (!v) return std::move(v).error();
          id = static_cast<std::uint64_t>(*v);
          return Ok();
        },
        std::source_location::current(), kWrite);
    if (!rows) return std::move(rows).error();
    if (slug.empty()) {
      // A title without letters names the row by its id.
      const std::string named =
          std::string(kind_ == EntryKind::kPost ? "post-" : "page-") + std::to_string(id);
      auto free = FreeSlug(ex, table, named, id);
      if (!free) return std::move(free).error();
      Sql set;
      set.Add("UPDATE ").Add(table).Add(" SET slug = ? WHERE id = ?", *free, id);
      if (auto r = Write(ex, set, std::source_location::current()); !r) {
        return std::move(r).error();
      }
    }
    if (kind_ == EntryKind::kPost) {
      if (auto r = WriteBigrams(ex, id, entry); !r) return r;
      if (auto r = ReplaceLabels(ex, id, *labels); !r) return r;
    }
    // Read back under the same lock: on SQLite a read after the commit would wait for the next
    // writers' commit.
    auto back = GetOne(ex, kind_, table, "e.id = ?", Value(id));
    if (!back) return std::move(back).error();
    created = std::move(*back);
    return Ok();
  });
  if (!done) return std::move(done).error();
  return std::move(*created);
}

Result<EntryRecord> EntryRepo::Update(const EntryRecord& entry, std::int64_t expected_version,
                                      const std::optional<std::vector<std::string>>& label_keys,
                                      TimePoint now) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  Database& db = **dbr;
  const std::string table = Table();
  now = StoredTime(now);
  std::optional<EntryRecord> updated;
  auto done = WithSlugRetry(db, true, [&](Executor& ex) -> Result<void> {
    std::optional<std::vector<std::uint64_t>> labels;
    if (label_keys) {
      auto ids = Labels.IdsOfKeys(ex, *label_keys);
      if (!ids) return std::move(ids).error();
      labels = std::move(*ids);
    }
    if (!entry.deleted_at && !entry.slug.empty()) {
      auto held = SlugHeld(ex, table, entry.slug, entry.id);
      if (!held) return std::move(held).error();
      if (*held) return ErrSlugTaken();
    }
    Sql q;
    q.Add("UPDATE ").Add(table);
    q.Add(" SET updated_at = ?, title = ?, content = ?, content_html = ?, slug = ?, ", now,
          entry.title, entry.content, entry.content_html, NullableText(entry.slug));
    q.Add("summary = ?, cover_url = ?, status = ?, published_at = ?, reading_minutes = ?, ",
          entry.summary, entry.cover_url, entry.status, Value::Nullable(entry.published_at),
          entry.reading_minutes);
    q.Add("deleted_at = ?, ", Value::Nullable(entry.deleted_at));
    if (kind_ == EntryKind::kPage) q.Add("position = ?, ", entry.position);
    q.Add("version = version + 1 WHERE id = ? AND version = ?", entry.id, expected_version);
    auto n = Write(ex, q, std::source_location::current());
    if (!n) return std::move(n).error();
    if (*n == 0) {
      Sql exists;
      exists.Add("SELECT id FROM ").Add(table).Add(" WHERE id = ?", entry.id);
      auto found = AnyRow(ex, exists, std::source_location::current());
      if (!found) return std::move(found).error();
      return *found ? ErrVersionConflict() : persistence::RecordNotFound();
    }
    if (kind_ == EntryKind::kPost) {
      if (auto r = WriteBigrams(ex, entry.id, entry); !r) return r;
      if (labels) {
        if (auto r = ReplaceLabels(ex, entry.id, *labels); !r) return r;
      }
    }
    // Read back under the same lock, as Create does.
    auto back = GetOne(ex, kind_, table, "e.id = ?", Value(entry.id));
    if (!back) return std::move(back).error();
    updated = std::move(*back);
    return Ok();
  });
  if (!done) return std::move(done).error();
  return std::move(*updated);
}

Result<void> EntryRepo::SoftDelete(std::uint64_t id, TimePoint now) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  now = StoredTime(now);
  std::int64_t touched = 0;
  auto done = (*dbr)->Transaction([&](Executor& ex) -> Result<void> {
    Sql q;
    q.Add("UPDATE ").Add(Table()).Add(" SET deleted_at = ?, updated_at = ?, ", now, now);
    q.Add("version = version + 1 WHERE id = ? AND deleted_at IS NULL", id);
    auto n = Write(ex, q, std::source_location::current());
    if (!n) return std::move(n).error();
    touched = *n;
    return Ok();
  });
  if (!done) return done;
  if (touched == 0) return persistence::RecordNotFound();
  return Ok();
}

}  // namespace folio::content
