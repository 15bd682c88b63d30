// The process state of one test case. Declared as a fixture's first member, it is current for the
// whole case: the database, store and hooks that the case installs are dropped when it ends, and
// the owner before it is current again, so no case sees another's state.
#pragma once

#include "frame/process_state.hpp"

namespace folio::testing {

class ScopedProcessState {
 public:
  ScopedProcessState() = default;
  ScopedProcessState(const ScopedProcessState&) = delete;
  ScopedProcessState& operator=(const ScopedProcessState&) = delete;

  frame::ProcessState& state() { return state_; }

 private:
  frame::ProcessState state_;
};

}  // namespace folio::testing
