// Answers of comment threads as anonymous readers get them, kept for a second at most, and
// dropped at once when this process writes a comment, post, page or label. A busy thread is then
// built about once a second instead of for every reader; another instance's writes, and changes
// to an author's profile, show within that second.
#pragma once

#include <memory>
#include <string>

#include "content/records.hpp"

namespace folio::content {

struct CachedAnswer {
  std::string body;  // the whole envelope
  std::string etag;
};

// Called after each comment write has ended, whether it succeeded or not.
void NoteCommentWritten();

// The answer kept for `key` (the list's query text) at `now`; nullptr when none is current.
std::shared_ptr<const CachedAnswer> FindThreadAnswer(const std::string& key, TimePoint now);

// Keeps `body` for `key`, built at `now` from what the database held after `writes`.
void KeepThreadAnswer(const std::string& key, TimePoint now, std::uint64_t writes,
                      std::string body);

// The writes counter to pass to KeepThreadAnswer, read before the thread is built.
std::uint64_t ThreadWrites();

}  // namespace folio::content
