// The one owner of process-wide state. The database handle, the short-lived store and the record
// hooks each live here under their type, and the utilities that name them (persistence::GetDB,
// security::KV, the hooks) are thin facades over the current owner. folio-server and folio-admin
// create one first thing; a test case creates its own (tests/support/process_fixture.hpp).
// Without any, the first use makes a process default that is never destroyed.
//
// Settings are not held here: each is read from the environment at its moment of use. The mode
// is not either: it reaches the server and the gates through their options.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace folio::frame {

class ProcessState {
 public:
  // Becomes the current owner until it is destroyed.
  ProcessState();
  // Reset(), then the owner before this one is current again.
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The owner that the facades use.
  static ProcessState& Current();

  // The object held under T, or null.
  template <typename T>
  T* Get() const {
    std::lock_guard lock(mu_);
    return static_cast<T*>(Find(Tag<T>()));
  }

  // The object held under T, kept alive for the caller even if it is replaced meanwhile.
  template <typename T>
  std::shared_ptr<const T> Share() const {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.type == Tag<T>()) return std::static_pointer_cast<const T>(e.object);
    }
    return nullptr;
  }

  // The object under T, made by `make` (returning std::unique_ptr<T>) when there is none yet;
  // every caller gets the same object.
  template <typename T, typename Make>
  T& GetOrMake(Make&& make) {
    std::lock_guard lock(mu_);
    if (void* found = Find(Tag<T>())) return *static_cast<T*>(found);
    std::shared_ptr<T> made = std::forward<Make>(make)();
    T& object = *made;
    entries_.push_back({Tag<T>(), std::move(made)});
    return object;
  }

  // Holds `object` under T, replacing and destroying what was there; null only removes it.
  template <typename T>
  void Set(std::unique_ptr<T> object) {
    std::shared_ptr<void> old;
    {
      std::lock_guard lock(mu_);
      old = Take(Tag<T>());
      if (object != nullptr) entries_.push_back({Tag<T>(), std::shared_ptr<T>(std::move(object))});
    }
  }

  // Holds `object` under T only when T holds nothing yet; false otherwise.
  template <typename T>
  bool SetIfAbsent(std::unique_ptr<T>& object) {
    std::lock_guard lock(mu_);
    if (Find(Tag<T>()) != nullptr) return false;
    entries_.push_back({Tag<T>(), std::shared_ptr<T>(std::move(object))});
    return true;
  }

  // Destroys every object held, the last one placed first. Never while requests are served.
  void Reset();

 private:
  template <typename T>
  static const void* Tag() {
    static constexpr char tag = 0;
    return &tag;
  }
  struct Entry {
    const void* type;
    std::shared_ptr<void> object;
  };
  void* Find(const void* type) const;
  std::shared_ptr<void> Take(const void* type);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  ProcessState* previous_;
};

}  // namespace folio::frame
