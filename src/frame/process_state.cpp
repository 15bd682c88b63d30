/*
 * Keeps the process-wide owners as a chain: a new ProcessState becomes current and remembers the
 * one before, and its destructor puts that one back, so owners must end in reverse order of
 * creation. Find and Take do not lock; their callers hold mu_.
 */
#include "frame/process_state.hpp"

#include <atomic>

namespace folio::frame {
namespace {

std::atomic<ProcessState*> current{nullptr};

}  // namespace

ProcessState::ProcessState() : previous_(current.exchange(this, std::memory_order_acq_rel)) {}

ProcessState::~ProcessState() {
  // Runs first, so that destructors of held objects still find this owner as current.
  Reset();
  current.store(previous_, std::memory_order_release);
}

ProcessState& ProcessState::Current() {
  if (ProcessState* state = current.load(std::memory_order_acquire)) return *state;
  // Never destroyed: threads may still reach it while the process exits.
  static ProcessState* const fallback = new ProcessState();
  return *fallback;
}

void ProcessState::Reset() {
  std::vector<Entry> entries;
  {
    // Entries are swapped out so that their destructors run without the lock and may use this
    // state again.
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  while (!entries.empty()) entries.pop_back();
}

void* ProcessState::Find(const void* type) const {
  for (const Entry& e : entries_) {
    if (e.type == type) return e.object.get();
  }
  return nullptr;
}

std::shared_ptr<void> ProcessState::Take(const void* type) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->type == type) {
      std::shared_ptr<void> taken = std::move(it->object);
      entries_.erase(it);
      return taken;
    }
  }
  return nullptr;
}

}  // namespace folio::frame
