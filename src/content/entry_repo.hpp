// Queries and writes on posts and pages. Every value is bound as a parameter; table and column
// names come from fixed text. Writes run in one transaction each, which on SQLite also keeps the
// search index (its triggers run inside it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "content/records.hpp"
#include "frame/result.hpp"
#include "persistence/database.hpp"

namespace folio::content {

// Which rows a list shows. kPublished is what every reader sees.
enum class StatusFilter { kPublished, kDraft, kScheduled, kDeleted, kAll };

enum class ListOrder { kNewest, kOldest, kUpdated, kPosition };

// Where a keyset page continues: after the row with these sort values.
struct Cursor {
  std::int64_t relevance = 0;
  TimePoint at{};
  std::uint64_t id = 0;
};

struct EntryQuery {
  StatusFilter status = StatusFilter::kPublished;
  ListOrder order = ListOrder::kNewest;
  std::optional<std::uint64_t> label_id;
  std::optional<std::uint64_t> author_id;
  std::vector<std::string> terms;  // each must occur in the title or the text
  std::optional<Cursor> after;
  std::int64_t limit = 10;
  std::int64_t offset = 0;  // ignored with a cursor
  bool count = true;
  TimePoint now{};
};

struct EntryPage {
  std::vector<EntryRecord> items;  // without content and content_html
  std::optional<std::int64_t> total;
  std::optional<Cursor> next;  // set when a further row exists
};

// What a write may fail with besides the engine's errors.
const Error& ErrSlugTaken();
const Error& ErrVersionConflict();

class EntryRepo {
 public:
  explicit constexpr EntryRepo(EntryKind kind) : kind_(kind) {}

  // The row of that id in any state, with author and labels; RecordNotFound when none.
  Result<EntryRecord> GetByID(std::uint64_t id) const;
  // The live row of that slug; RecordNotFound when none.
  Result<EntryRecord> GetBySlug(std::string_view slug) const;

  Result<EntryPage> List(const EntryQuery& query) const;

  // Inserts `entry` (times set to `now`, version 1) with the labels of `label_keys` (posts). An
  // empty slug is derived: `base` when free, else base-2, base-3…; `base` empty names the row
  // "<kind>-<id>". An unknown label key fails as LabelRepo::IdsOfKeys does, a given slug that a
  // live row holds with ErrSlugTaken. Every read runs inside the write's transaction.
  Result<EntryRecord> Create(EntryRecord entry, bool slug_given,
                             const std::vector<std::string>& label_keys, TimePoint now) const;

  // Writes every member of `entry` over the row of entry.id whose version is `expected_version`,
  // bumps the version and replaces the labels with those of `label_keys` when set. An unknown
  // label key fails as in Create, ErrVersionConflict when the row moved on, RecordNotFound when
  // it is gone, ErrSlugTaken when another live row holds the slug.
  Result<EntryRecord> Update(const EntryRecord& entry, std::int64_t expected_version,
                             const std::optional<std::vector<std::string>>& label_keys,
                             TimePoint now) const;

  // Soft-deletes the live row; RecordNotFound when there is none.
  Result<void> SoftDelete(std::uint64_t id, TimePoint now) const;

  const char* Table() const { return kind_ == EntryKind::kPost ? "posts" : "pages"; }

 private:
  EntryKind kind_;
};

inline constexpr EntryRepo Posts{EntryKind::kPost};
inline constexpr EntryRepo Pages{EntryKind::kPage};

// Time as the repositories store it: microseconds, which both engines keep exactly.
TimePoint StoredTime(TimePoint t);

}  // namespace folio::content
