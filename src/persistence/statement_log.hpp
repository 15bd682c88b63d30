// The statement log: one line on standard output for every statement that the mapper runs, with
// the source place, elapsed milliseconds, rows ("-" when unknown), any error, a mark for slow
// statements and the statement text with its placeholders (bound values never appear).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "frame/result.hpp"

namespace folio::persistence {

class StatementLog {
 public:
  static constexpr std::chrono::milliseconds kSlowThreshold{200};
  // Lines waiting beyond this are written by the statement's own thread, which bounds the memory
  // a stalled descriptor can make the log hold.
  static constexpr std::size_t kMaxPending = std::size_t{1} << 20;

  // Writes to `fd`; a negative fd writes nothing. With a zero `flush_every` every line is handed
  // to the kernel at once; otherwise lines gather in memory and a writer thread hands them over
  // together, at most `flush_every` after the first of them was logged, and all at destruction.
  explicit StatementLog(int fd, std::chrono::microseconds flush_every = {});
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The line is built without a lock, and a lock is held only to append it to the waiting lines,
  // so a statement never waits for another one's log line.
  void Write(const std::source_location& where, std::chrono::nanoseconds elapsed,
             std::optional<std::int64_t> rows, std::string_view sql, const Error* error) const;

  // Hands every waiting line to the kernel before it returns.
  void Flush() const;

  // "persistence/user_repo.cpp:42 [0.213ms] [rows:1] SELECT ..." and, before the brackets, the
  // error text and "SLOW SQL >= 200ms" when they apply. Ends with a newline.
  static std::string Format(const std::source_location& where, std::chrono::nanoseconds elapsed,
                            std::optional<std::int64_t> rows, std::string_view sql,
                            const Error* error);

 private:
  void FlushEvery(const std::stop_token& stop);

  const int fd_;
  const std::chrono::microseconds flush_every_;
  mutable std::mutex pending_mu_;
  mutable std::string pending_;
  // Held across a write, so that batches reach the descriptor in the order they were taken.
  mutable std::mutex write_mu_;
  mutable std::string writing_;
  mutable std::condition_variable_any wake_;
  std::jthread flusher_;
};

}  // namespace folio::persistence
