// The rules of posts and pages: who may see and change what, validation, slugs, versions,
// Markdown rendering at write time. Reads of hidden items (drafts, scheduled, deleted) answer
// 404 to everyone but admins; writes need an admin (403 "access forbidden" for other users).
#pragma once

#include <span>
#include <string_view>

#include "content/entry_repo.hpp"
#include "content/entry_wire.hpp"
#include "content/records.hpp"
#include "content/viewer.hpp"
#include "frame/result.hpp"

namespace folio::content {

inline constexpr std::size_t kMaxTitleChars = 300;
inline constexpr std::size_t kMaxContentBytes = 1 << 20;
inline constexpr std::size_t kMaxSummaryChars = 1000;
inline constexpr std::size_t kMaxUrlBytes = 2048;

struct ListResult {
  EntryPage page;
  bool shows_hidden = false;  // the answer may hold drafts, scheduled or deleted items
};

class EntryService {
 public:
  explicit constexpr EntryService(EntryKind kind) : kind_(kind), repo_(kind) {}

  // `id_or_slug`: all digits is an id, anything else a slug.
  Result<EntryRecord> Get(const Viewer& viewer, std::string_view id_or_slug, TimePoint now) const;
  Result<ListResult> List(const Viewer& viewer, const ListParams& params, TimePoint now) const;
  Result<EntryRecord> Create(const Viewer& viewer, const EntryChanges& changes,
                             TimePoint now) const;
  // 409 "version conflict" with the current item as data when `version` is not the current one.
  Result<EntryRecord> Update(const Viewer& viewer, const EntryChanges& changes,
                             TimePoint now) const;
  Result<void> Delete(const Viewer& viewer, std::uint64_t id, TimePoint now) const;

 private:
  Result<void> FillCommentCounts(std::span<EntryRecord> entries) const;

  EntryKind kind_;
  EntryRepo repo_;
};

inline constexpr EntryService PostService{EntryKind::kPost};
inline constexpr EntryService PageService{EntryKind::kPage};

// 401 for nobody, 403 "access forbidden" for a user who is not an admin.
Result<void> RequireAdmin(const Viewer& viewer);

}  // namespace folio::content
