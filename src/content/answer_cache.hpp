// Public answers of the content reads (a post or page, a list page, labels), kept in
// memory once rendered, so that a repeated read or revalidation runs no query. Everything kept
// belongs to one epoch, which ends (emptying the cache) when
//   - the database's change watch moves (persistence/change_watch.hpp): this process wrote
//     anything, or another process did (on SQLite seen at once, on PostgreSQL within
//     CONTENT_CACHE_CHECK_MS),
//   - the next scheduled post or page reaches its publication time.
// Only what any reader may see is kept; answers for admins are computed every time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::content {

// A rendered answer body with its validators.
struct KeptAnswer {
  std::string body;
  std::string etag;                // strong, from the body
  TimePoint last_modified{};       // the latest change that shaped it (feeds); zero when not told
  std::string http_last_modified;  // last_modified as an HTTP date, made once
  // When the answer stops being true even if nothing is written (a draft's publication time
  // reached); the epoch already ends at the next scheduled publication.
  TimePoint expires = TimePoint::max();
};

// What a look-up saw: a fill is kept only if its epoch is still the current one.
struct CacheTicket {
  std::uint64_t epoch = 0;
  std::uint64_t writes = 0;
};

class AnswerCache {
 public:
  // The current epoch, after ending the last one if anything changed; an error when the
  // database cannot be asked (the caller then answers without the cache).
  Result<CacheTicket> Current(TimePoint now);

  // The answer kept under `key` in the epoch of `ticket`, or null. Readers do not wait for
  // each other: look-ups share one lock, which only a fill takes alone.
  std::shared_ptr<const KeptAnswer> Find(const CacheTicket& ticket, std::string_view key);

  // Keeps `answer` under `key` unless the epoch of `ticket` has ended or this process wrote
  // meanwhile. Past kMaxBytes the cache is emptied first, so that keys from outside cannot
  // grow it without bound.
  void Keep(const CacheTicket& ticket, std::string key, std::shared_ptr<const KeptAnswer> answer);

  static constexpr std::size_t kMaxBytes = 4 << 20;
};

// The process's cache of content answers.
AnswerCache& ContentAnswers();

}  // namespace folio::content
