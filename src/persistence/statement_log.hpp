// The statement log: one line on standard output for every statement that the mapper runs, with
// the source place, elapsed milliseconds, rows ("-" when unknown), any error, a mark for slow
// statements and the statement text with its placeholders (bound values never appear).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::persistence {

class StatementLog {
 public:
  static constexpr std::chrono::milliseconds kSlowThreshold{200};

  // Writes to `fd`; a negative fd writes nothing.
  explicit StatementLog(int fd) : fd_(fd) {}

  // The line is built first and handed to the kernel in one write: no lock is taken, so a
  // statement never waits for another one's log line.
  void Write(const std::source_location& where, std::chrono::nanoseconds elapsed,
             std::optional<std::int64_t> rows, std::string_view sql, const Error* error) const;

  // "persistence/user_repo.cpp:42 [0.213ms] [rows:1] SELECT ..." and, before the brackets, the
  // error text and "SLOW SQL >= 200ms" when they apply. Ends with a newline.
  static std::string Format(const std::source_location& where, std::chrono::nanoseconds elapsed,
                            std::optional<std::int64_t> rows, std::string_view sql,
                            const Error* error);

 private:
  int fd_;
};

}  // namespace folio::persistence
