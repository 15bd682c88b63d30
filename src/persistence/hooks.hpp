// Before-save hooks: one per record type, run before every create, save and update of that
// record. A hook may alter the record and may fail, which aborts the write and leaves the row as
// it was. It runs before the write's transaction opens, so a slow hook holds no database lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::persistence {

// What a write is about to do, for a hook to ask.
class WriteInfo {
 public:
  enum class Kind { kCreate, kSave, kUpdate };

  WriteInfo(Kind kind, std::vector<std::string> changed_members)
      : kind_(kind), changed_(std::move(changed_members)) {}

  Kind kind() const { return kind_; }

  // True when the write carries, apart from the record object, a value for `member` that differs
  // from the record object's. Inserts and whole-record saves write the object itself: false.
  bool Changes(std::string_view member) const;

 private:
  Kind kind_;
  std::vector<std::string> changed_;
};

template <typename R>
using BeforeSaveHook = std::function<Result<void>(R& record, const WriteInfo& info)>;

namespace detail {
template <typename R>
struct HookSlot {
  inline static std::mutex mu;
  inline static BeforeSaveHook<R> hook;
};
}  // namespace detail

// Installs (or, with an empty function, removes) the hook of record type R. Meant for start-up.
template <typename R>
void SetBeforeSave(BeforeSaveHook<R> hook) {
  std::lock_guard lock(detail::HookSlot<R>::mu);
  detail::HookSlot<R>::hook = std::move(hook);
}

// The installed hook of R, or an empty function.
template <typename R>
BeforeSaveHook<R> GetBeforeSave() {
  std::lock_guard lock(detail::HookSlot<R>::mu);
  return detail::HookSlot<R>::hook;
}

// The identity-provider record's hook (discovery when the discovery address changes).
void SetOidcConfigBeforeSave(BeforeSaveHook<model::OidcConfig> hook);

}  // namespace folio::persistence
