/*
 * Keeps built answers in one process-wide map behind a mutex and hands them out as shared
 * pointers, so an answer in use outlives a clearing of the map. A write removes nothing: each
 * entry carries the write count it was built from, and a lookup under another count misses. That
 * count must be read before building, so that a write during the build leaves the stored entry
 * already stale.
 */
#include "content/thread_cache.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "content/content_writes.hpp"
#include "content/http_cache.hpp"

namespace folio::content {
namespace {

constexpr std::chrono::seconds kReuse{1};
// Keys come from outside (target ids, pages), so the map is emptied when it grows past this.
constexpr std::size_t kMaxEntries = 256;

std::atomic<std::uint64_t> comment_writes{0};

struct Entry {
  TimePoint built_at;
  std::uint64_t writes;
  std::shared_ptr<const CachedAnswer> answer;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

void NoteCommentWritten() { comment_writes.fetch_add(1, std::memory_order_release); }

std::uint64_t ThreadWrites() {
  return comment_writes.load(std::memory_order_acquire) + ContentWrites();
}

std::shared_ptr<const CachedAnswer> FindThreadAnswer(const std::string& key, TimePoint now) {
  const std::uint64_t writes = ThreadWrites();
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return nullptr;
  const Entry& e = it->second;
  // The middle test covers a clock set back, which would otherwise keep an entry past its second.
  if (e.writes != writes || now < e.built_at || now - e.built_at >= kReuse) return nullptr;
  return e.answer;
}

void KeepThreadAnswer(const std::string& key, TimePoint now, std::uint64_t writes,
                      std::string body) {
  auto answer = std::make_shared<CachedAnswer>();
  // Taken before the move empties `body`, and outside the lock so that lookups do not wait for it.
  answer->etag = StrongETag(body);
  answer->body = std::move(body);
  Cache& cache = TheCache();
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kMaxEntries) cache.entries.clear();
  cache.entries[key] = Entry{now, writes, std::move(answer)};
}

}  // namespace folio::content
