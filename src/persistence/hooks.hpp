// Before-save hooks: one per record type, run before every create, save and update of that
// record. A hook may alter the record and may fail, which aborts the write and leaves the row as
// it was. It runs before the write's transaction opens, so a slow hook holds no database lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/process_state.hpp"
#include "frame/result.hpp"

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

// Installs (or, with an empty function, removes) the hook of record type R in the current
// frame::ProcessState. Meant for start-up.
template <typename R>
void SetBeforeSave(BeforeSaveHook<R> hook) {
  std::unique_ptr<BeforeSaveHook<R>> held;
  if (hook) held = std::make_unique<BeforeSaveHook<R>>(std::move(hook));
  frame::ProcessState::Current().Set(std::move(held));
}

// The installed hook of R, or an empty function.
template <typename R>
BeforeSaveHook<R> GetBeforeSave() {
  auto hook = frame::ProcessState::Current().Share<BeforeSaveHook<R>>();
  return hook ? *hook : BeforeSaveHook<R>();
}

}  // namespace folio::persistence
