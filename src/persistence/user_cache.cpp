#include "persistence/user_cache.hpp"

#include <unordered_map>

#include "persistence/database.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence::repo {
namespace {

// Ids come from outside (a profile's path), so a thread's records start afresh past this.
constexpr std::size_t kMaxRecords = 1024;

struct ThreadRecords {
  std::uint64_t epoch = 0;  // the change watch's epoch the records belong to
  std::unordered_map<std::uint64_t, std::shared_ptr<const model::User>> records;
};

ThreadRecords& Records() {
  thread_local ThreadRecords records;
  return records;
}

}  // namespace

Result<std::shared_ptr<const model::User>> CachedUserByID(std::uint64_t id) {
  auto uncached = [id]() -> Result<std::shared_ptr<const model::User>> {
    auto user = User.GetUserByID(id);
    if (!user) return std::move(user).error();
    return std::make_shared<const model::User>(std::move(*user));
  };
  Database* db = GetDB();
  if (db == nullptr || db->dialect() != Dialect::kSqlite) return uncached();
  auto mark = db->Changes().Current(std::chrono::system_clock::now());
  if (!mark) return uncached();
  ThreadRecords& mine = Records();
  if (mine.epoch != mark->epoch) {
    mine.records.clear();
    mine.epoch = mark->epoch;
  }
  if (auto it = mine.records.find(id); it != mine.records.end()) return it->second;
  // Read after the look-up, so the record is at least as new as the epoch it is kept under.
  auto user = uncached();
  if (!user) return user;
  if (mine.records.size() >= kMaxRecords) mine.records.clear();
  mine.records.emplace(id, *user);
  return user;
}

}  // namespace folio::persistence::repo
