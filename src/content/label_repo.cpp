/*
 * Stores labels in the database and reads them back together with the number of published posts
 * each one has. Reads go through Select, which runs one query for the labels and a second for the
 * counts. Create, Update and SoftDelete each change rows inside a transaction, and the first two
 * then read the label back so the caller sees the stored state. Deleted labels stay in the table
 * and still hold their key, which is why creating one with the same key revives the old row.
 */
#include "content/label_repo.hpp"

#include <algorithm>
#include <map>
#include <source_location>

#include "content/content_errors.hpp"
#include "content/entry_repo.hpp"
#include "content/sql_text.hpp"
#include "frame/service_error.hpp"
#include "persistence/database.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

using persistence::Database;
using persistence::Executor;
using persistence::RowReader;
using persistence::Value;

// ReadLabel picks columns by position, so the order here and its indexes must change together. The
// text ends in WHERE, so a condition has to follow.
constexpr const char* kSelectLabel =
    "SELECT l.id, l.created_at, l.updated_at, l.deleted_at, l.key, l.value, l.color, "
    "l.description FROM labels l WHERE ";

// The published posts visible at the bound time, per label: one pass over post_labels for the
// ids that the listing index gives, rather than one per label.
constexpr const char* kCountPosts =
    "SELECT pl.label_id, count(*) FROM post_labels pl WHERE pl.post_id IN (SELECT p.id FROM "
    "posts p WHERE p.status = 'published' AND p.deleted_at IS NULL AND p.published_at <= ?)";

// Fails the whole row when a required column can't be read. The deletion time is treated apart
// because NULL is normal there and means a live label. The post count is not part of the row;
// Select fills it in.
Result<LabelRecord> ReadLabel(const RowReader& row) {
  LabelRecord l;
  auto id = row.Int(0);
  auto created = row.Time(1);
  auto updated = row.Time(2);
  auto key = row.Text(4);
  auto value = row.Text(5);
  auto color = row.Text(6);
  auto description = row.Text(7);
  if (!id || !created || !updated || !key || !value || !color || !description) {
    return Error("unexpected label row");
  }
  l.id = static_cast<std::uint64_t>(*id);
  l.created_at = *created;
  l.updated_at = *updated;
  if (!row.IsNull(3)) {
    auto deleted = row.Time(3);
    if (!deleted) return std::move(deleted).error();
    l.deleted_at = *deleted;
  }
  l.key = *key;
  l.value = *value;
  l.color = *color;
  l.description = *description;
  return l;
}

// The labels of `condition` (its parameters after the time), each with its post_count.
Result<std::vector<LabelRecord>> Select(Database& db, const std::string& condition,
                                        std::span<const Value> params) {
  std::vector<LabelRecord> out;
  // The first parameter is the time for the count query, so it is skipped here. For Get by id the
  // parameters are {now, id}, and this statement binds only the id. Every caller must therefore
  // put the time first, even though its condition doesn't use it.
  auto rows = db.Run(
      std::string(kSelectLabel) + condition, params.subspan(1),
      [&](const RowReader& row) -> Result<void> {
        auto l = ReadLabel(row);
        if (!l) return std::move(l).error();
        out.push_back(std::move(*l));
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  // Without labels there is nothing to count, so the second query is saved.
  if (out.empty()) return out;
  std::vector<Value> count_params = {params[0]};
  std::string count_sql = kCountPosts;
  // For a single label the count is narrowed to its id; otherwise all labels are counted in one
  // grouped query and matched up below.
  if (out.size() == 1) {
    count_sql += " AND pl.label_id = ?";
    count_params.emplace_back(out[0].id);
  }
  count_sql += " GROUP BY pl.label_id";
  auto counts = db.Run(
      count_sql, count_params,
      [&](const RowReader& row) -> Result<void> {
        auto id = row.Int(0);
        auto n = row.Int(1);
        if (!id || !n) return Error("unexpected count row");
        // Labels without visible posts give no row in the grouped result and keep their initial
        // count. Rows for labels that were not selected, such as those outside the condition,
        // match nothing and are dropped.
        for (auto& l : out) {
          if (l.id == static_cast<std::uint64_t>(*id)) l.post_count = *n;
        }
        return Ok();
      },
      std::source_location::current());
  if (!counts) return std::move(counts).error();
  return out;
}

Result<LabelRecord> SelectOne(Database& db, const std::string& condition,
                              std::span<const Value> params) {
  auto all = Select(db, condition, params);
  if (!all) return std::move(all).error();
  // Turns an empty result into a not-found error, so callers of the single read needn't check for
  // it.
  if (all->empty()) return persistence::RecordNotFound();
  return std::move(all->front());
}

Result<std::int64_t> Write(Executor& ex, std::string_view sql, std::span<const Value> params) {
  return ex.Run(sql, params, [](const RowReader&) { return Ok(); }, std::source_location::current(),
                {});
}

// The id and deletion state of the label holding `key`, other than `except`.
Result<std::optional<std::pair<std::uint64_t, bool>>> Holder(Executor& ex, std::string_view key,
                                                             std::uint64_t except) {
  std::optional<std::pair<std::uint64_t, bool>> found;
  const Value params[] = {Value(key), Value(except)};
  // Looks at deleted labels too, since they still occupy their key. The caller decides what a
  // deleted holder means.
  auto rows = ex.Run("SELECT id, deleted_at FROM labels WHERE key = ? AND id <> ?", params,
                     [&](const RowReader& row) -> Result<void> {
                       auto id = row.Int(0);
                       if (!id) return std::move(id).error();
                       // The second value is true when the holder is deleted.
                       found.emplace(static_cast<std::uint64_t>(*id), !row.IsNull(1));
                       return Ok();
                     },
                     std::source_location::current(), {});
  if (!rows) return std::move(rows).error();
  return found;
}

}  // namespace

const Error& ErrLabelTaken() {
  static const Error kError = frame::errs::New(409, "label already exists");
  return kError;
}

// The id wins when both are given, and the key is then ignored. Neither condition looks at the
// deletion time, so a deleted label is returned as well, with deleted_at set.
Result<LabelRecord> LabelRepo::Get(std::optional<std::uint64_t> id, std::string_view key,
                                   TimePoint now) const {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  if (id) {
    const Value params[] = {Value(now), Value(*id)};
    return SelectOne(**db, "l.id = ?", params);
  }
  const Value params[] = {Value(now), Value(key)};
  return SelectOne(**db, "l.key = ?", params);
}

Result<std::vector<LabelRecord>> LabelRepo::List(TimePoint now) const {
  auto db = persistence::RequireDB();
  if (!db) return std::move(db).error();
  const Value params[] = {Value(now)};
  // Sorting by key keeps the order stable between calls.
  return Select(**db, "l.deleted_at IS NULL ORDER BY l.key", params);
}

Result<std::vector<std::uint64_t>> LabelRepo::IdsOfKeys(
    Executor& ex, const std::vector<std::string>& keys) const {
  std::vector<std::uint64_t> ids;
  if (keys.empty()) return ids;
  // Eight keys a statement, the last one repeated to fill it, so that one prepared statement
  // serves any number.
  constexpr std::size_t kPerStatement = 8;
  std::map<std::string, std::uint64_t, std::less<>> found;
  for (std::size_t from = 0; from < keys.size(); from += kPerStatement) {
    Sql q;
    q.Add("SELECT key, id FROM labels WHERE deleted_at IS NULL AND key IN (");
    for (std::size_t i = 0; i < kPerStatement; ++i) {
      // With 10 keys the second statement starts at 8: it binds keys 8 and 9 and then repeats key
      // 9 six times. Repeats inside IN don't add rows.
      q.Add(i == 0 ? "?" : ", ?", keys[std::min(from + i, keys.size() - 1)]);
    }
    q.Add(")");
    auto rows = ex.Run(
        q.text, q.params,
        [&](const RowReader& row) -> Result<void> {
          auto key = row.Text(0);
          if (!key) return std::move(key).error();
          auto id = row.Int(1);
          if (!id) return std::move(id).error();
          found.emplace(std::string(*key), static_cast<std::uint64_t>(*id));
          return Ok();
        },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
  }
  // Walks the caller's keys rather than the rows, so the ids follow the order asked for and a
  // repeated key gives its id once. A single key that is unknown or belongs to a deleted label
  // fails the whole call.
  for (const std::string& key : keys) {
    auto it = found.find(key);
    if (it == found.end()) return InvalidFieldValue("labels", key);
    if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) ids.push_back(it->second);
  }
  return ids;
}

Result<LabelRecord> LabelRepo::Create(const LabelRecord& label, TimePoint now,
                                      bool& restored) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  // Replaced before the transaction, so the written columns and the final read use the same time.
  now = StoredTime(now);
  std::uint64_t id = 0;
  restored = false;
  auto done = (*dbr)->Transaction([&](Executor& ex) -> Result<void> {
    // No label is being edited yet, so 0 is passed as the id to leave out.
    auto holder = Holder(ex, label.key, 0);
    if (!holder) return std::move(holder).error();
    // Only a live holder is a conflict; a deleted one is revived below.
    if (*holder && !(*holder)->second) return ErrLabelTaken();
    if (*holder) {
      id = (*holder)->first;
      restored = true;
      // A revived label keeps its id and creation time but takes the new value, color and
      // description. SoftDelete removed its links to posts, so it comes back attached to none of
      // its former ones.
      const Value params[] = {Value(now), Value(label.value), Value(label.color),
                              Value(label.description), Value(id)};
      auto n = Write(ex,
                     "UPDATE labels SET deleted_at = NULL, updated_at = ?, value = ?, color = ?, "
                     "description = ? WHERE id = ?",
                     params);
      if (!n) return std::move(n).error();
      return Ok();
    }
    const Value params[] = {Value(now),         Value(now),         Value(label.key),
                            Value(label.value), Value(label.color), Value(label.description)};
    auto rows = ex.Run(
        "INSERT INTO labels (created_at, updated_at, key, value, color, description) "
        "VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
        params,
        [&](const RowReader& row) -> Result<void> {
          auto v = row.Int(0);
          if (!v) return std::move(v).error();
          id = static_cast<std::uint64_t>(*v);
          return Ok();
        },
        std::source_location::current(), {});
    if (!rows) return std::move(rows).error();
    return Ok();
  });
  if (!done) {
    // Two requests can both find the key free before either inserts. The database's unique
    // constraint then refuses the second, which gets the same conflict error as the check above
    // would give.
    if (persistence::IsUniqueViolation(done.error())) return ErrLabelTaken();
    return std::move(done).error();
  }
  // The id was set inside the transaction by either branch, so a new label and a revived one are
  // read back in the same way.
  return Get(id, "", now);
}

Result<LabelRecord> LabelRepo::Update(const LabelRecord& label, TimePoint now) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  now = StoredTime(now);
  auto done = (*dbr)->Transaction([&](Executor& ex) -> Result<void> {
    // Leaves out the label itself, so saving it with an unchanged key is no conflict. Unlike in
    // Create, a deleted holder blocks the key too, because reviving it here would mean merging two
    // rows.
    auto holder = Holder(ex, label.key, label.id);
    if (!holder) return std::move(holder).error();
    if (*holder) return ErrLabelTaken();
    const Value params[] = {Value(now),         Value(label.key),         Value(label.value),
                            Value(label.color), Value(label.description), Value(label.id)};
    auto n = Write(ex,
                   "UPDATE labels SET updated_at = ?, key = ?, value = ?, color = ?, "
                   "description = ? WHERE id = ?",
                   params);
    if (!n) return std::move(n).error();
    // No row changed means that no label has this id.
    if (*n == 0) return persistence::RecordNotFound();
    return Ok();
  });
  if (!done) {
    if (persistence::IsUniqueViolation(done.error())) return ErrLabelTaken();
    return std::move(done).error();
  }
  return Get(label.id, "", now);
}

Result<void> LabelRepo::SoftDelete(std::uint64_t id, TimePoint now) const {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  now = StoredTime(now);
  std::int64_t touched = 0;
  auto done = (*dbr)->Transaction([&](Executor& ex) -> Result<void> {
    const Value detach[] = {Value(id)};
    // Removes the links to posts in the same transaction as the marking, so the label can't end up
    // marked as deleted with its links still in place.
    if (auto n = Write(ex, "DELETE FROM post_labels WHERE label_id = ?", detach); !n) {
      return std::move(n).error();
    }
    const Value params[] = {Value(now), Value(now), Value(id)};
    // The test for a live row keeps the first deletion time when a label is deleted twice.
    // updated_at moves as well, so the deletion also shows as a change to the row.
    auto n = Write(ex,
                   "UPDATE labels SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at "
                   "IS NULL",
                   params);
    if (!n) return std::move(n).error();
    touched = *n;
    return Ok();
  });
  if (!done) return done;
  // Zero covers both an unknown id and a label that was already deleted, and the caller gets the
  // same error for either.
  if (touched == 0) return persistence::RecordNotFound();
  return Ok();
}

}  // namespace folio::content
