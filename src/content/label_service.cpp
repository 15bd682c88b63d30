/*
 * Checks who may act and what a label may hold before handing the work to Labels, which runs the
 * queries. Writes begin with RequireAdmin; Update and Delete then turn the id or key text into a
 * record with Find, while Create and Update pass their input through Apply. In lookups, updates
 * and deletes a missing row becomes frame::ErrNotFound, and other repository errors, such as a
 * taken key, pass through unchanged.
 */
#include "content/label_service.hpp"

#include "content/content_errors.hpp"
#include "content/entry_service.hpp"
#include "content/label_repo.hpp"
#include "content/slug.hpp"
#include "content/unicode_text.hpp"
#include "frame/bind.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"

namespace folio::content {
namespace {

constexpr std::size_t kMaxKeyChars = 64;
constexpr std::size_t kMaxValueChars = 100;
constexpr std::size_t kMaxDescriptionChars = 500;

// An all-digit key is refused because Find reads such text as an id: a label keyed "2024" could
// not be reached by its key. Length counts code points, not bytes.
bool ValidKey(std::string_view key) {
  if (key.empty() || CountCodePoints(key) > kMaxKeyChars || IsAllDigits(key)) return false;
  bool ok = true;
  ForEachCodePoint(key, [&](std::int32_t cp, std::string_view) {
    if (cp != '-' && !IsWordCodePoint(cp)) ok = false;
  });
  return ok && IsValidUtf8(key);
}

bool ValidColor(std::string_view color) {
  if (color.empty()) return true;
  if (color.size() != 7 || color[0] != '#') return false;
  for (char ch : color.substr(1)) {
    const bool hex =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Absent fields leave `l` as it was, except that creating demands key and value. An empty color or
// description clears the stored one. Fields are assigned as they pass, so after an error `l` may
// be half changed and callers drop it.
Result<void> Apply(LabelRecord& l, const LabelChanges& ch, bool creating) {
  if (ch.key) {
    if (!ValidKey(*ch.key)) return InvalidField("key");
    l.key = *ch.key;
  } else if (creating) {
    return InvalidField("key");
  }
  if (ch.value) {
    if (ch.value->empty() || CountCodePoints(*ch.value) > kMaxValueChars) {
      return InvalidField("value");
    }
    l.value = *ch.value;
  } else if (creating) {
    return InvalidField("value");
  }
  if (ch.color) {
    if (!ValidColor(*ch.color)) return InvalidField("color");
    l.color = *ch.color;
  }
  if (ch.description) {
    if (CountCodePoints(*ch.description) > kMaxDescriptionChars) return InvalidField("description");
    l.description = *ch.description;
  }
  return Ok();
}

// Returns deleted labels too, so each caller must check deleted_at itself.
Result<LabelRecord> Find(std::string_view id_or_key, TimePoint now) {
  Result<LabelRecord> found = frame::ErrNotFound();
  if (IsAllDigits(id_or_key)) {
    auto id = frame::ParsePathId(id_or_key);
    if (!id) return frame::ErrNotFound();
    found = Labels.Get(*id, "", now);
  } else {
    // A valid key takes at most 64 * 4 = 256 bytes of UTF-8, so this limit spares a query without
    // turning one away.
    if (id_or_key.empty() || id_or_key.size() > 400) return frame::ErrNotFound();
    found = Labels.Get(std::nullopt, id_or_key, now);
  }
  if (!found && found.error().Is(persistence::RecordNotFound())) return frame::ErrNotFound();
  return found;
}

// The row can change between Find and the write; a label deleted in that gap then gives the same
// error as one that never existed.
Error Mapped(Error err) {
  if (err.Is(persistence::RecordNotFound())) return frame::ErrNotFound();
  return err;
}

}  // namespace

Result<LabelRecord> LabelService::Get(const Viewer& viewer, std::string_view id_or_key,
                                      TimePoint now) const {
  auto found = Find(id_or_key, StoredTime(now));
  if (!found) return found;
  if (found->deleted_at && !viewer.admin) return frame::ErrNotFound();
  return found;
}

Result<std::vector<LabelRecord>> LabelService::List(TimePoint now) const {
  return Labels.List(StoredTime(now));
}

Result<LabelRecord> LabelService::Create(const Viewer& viewer, const LabelChanges& changes,
                                         TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  LabelRecord l;
  if (auto r = Apply(l, changes, true); !r) return std::move(r).error();
  bool restored = false;
  auto created = Labels.Create(l, now, restored);
  return created;
}

Result<LabelRecord> LabelService::Update(const Viewer& viewer, std::string_view id_or_key,
                                         const LabelChanges& changes, TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  auto found = Find(id_or_key, StoredTime(now));
  if (!found) return found;
  if (found->deleted_at) return frame::ErrNotFound();
  // Labels.Update writes all the editable columns, so start from the stored record: a change of
  // color alone keeps key, value and description.
  LabelRecord l = *found;
  if (auto r = Apply(l, changes, false); !r) return std::move(r).error();
  auto updated = Labels.Update(l, now);
  if (!updated) return Mapped(std::move(updated).error());
  return updated;
}

Result<std::uint64_t> LabelService::Delete(const Viewer& viewer, std::string_view id_or_key,
                                           TimePoint now) const {
  if (auto r = RequireAdmin(viewer); !r) return std::move(r).error();
  auto found = Find(id_or_key, StoredTime(now));
  if (!found) return std::move(found).error();
  // Deleting twice is an error, not a silent success.
  if (found->deleted_at) return frame::ErrNotFound();
  auto deleted = Labels.SoftDelete(found->id, now);
  if (!deleted) return Mapped(std::move(deleted).error());
  return found->id;
}

}  // namespace folio::content
