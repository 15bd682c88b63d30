/*
 * Formats each statement as one log line and writes it to a file descriptor, either directly or in
 * batches from a background thread. In batch mode Write appends to pending_, and Flush swaps that
 * buffer with writing_ and writes it out. pending_mu_ guards the shared text, while write_mu_ lets
 * one flush run at a time and is taken first. A negative descriptor turns logging off.
 */
#include "persistence/statement_log.hpp"

#include <charconv>

#include "frame/log.hpp"

namespace folio::persistence {
namespace {

// Source places relative to src/ (or tests/), without the checkout's own path.
std::string_view Place(const char* file) {
  std::string_view f(file);
  const auto src = f.rfind("/src/");
  const auto tests = f.rfind("/tests/");
  // The later of the two directories wins: /src/app/tests/db_test.cpp becomes db_test.cpp.
  if (src != std::string_view::npos && (tests == std::string_view::npos || src > tests)) {
    return f.substr(src + 5);
  }
  if (tests != std::string_view::npos) return f.substr(tests + 7);
  return f;
}

// Line breaks become spaces only in the part just added, so that a statement or error stays on one
// log line.
void AppendOneLine(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out += text;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  // Room for any 64-bit value with its sign, so the conversion cannot run out of space.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Milliseconds with three decimals, rounded to the nearest microsecond.
void AppendMillis(std::string& out, std::chrono::nanoseconds elapsed) {
  // 1,234,567 ns becomes 1235 us and prints as 1.235. The digits below assume a value that is not
  // negative, which AppendLine ensures.
  const std::int64_t us = (elapsed.count() + 500) / 1000;
  AppendInt(out, us / 1000);
  const auto frac = static_cast<int>(us % 1000);
  out += '.';
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
}

void AppendLine(std::string& line, const std::source_location& where,
                std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                std::string_view sql, const Error* error) {
  line += Place(where.file_name());
  line += ':';
  AppendInt(line, where.line());
  if (error != nullptr) {
    line += ' ';
    AppendOneLine(line, error->Text());
  }
  if (elapsed >= StatementLog::kSlowThreshold) {
    line += " SLOW SQL >= ";
    AppendInt(line, StatementLog::kSlowThreshold.count());
    line += "ms";
  }
  line += " [";
  AppendMillis(line, elapsed < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                                : elapsed);
  line += "ms] [rows:";
  if (rows) {
    AppendInt(line, *rows);
  } else {
    // A dash marks an unknown row count, as distinct from 0.
    line += '-';
  }
  line += "] ";
  AppendOneLine(line, sql);
  line += '\n';
}

}  // namespace

StatementLog::StatementLog(int fd, std::chrono::microseconds flush_every)
    : fd_(fd), flush_every_(flush_every) {
  // With no interval there is no thread, and Write then sends each line itself.
  if (fd_ >= 0 && flush_every_ > std::chrono::microseconds::zero()) {
    flusher_ = std::jthread([this](const std::stop_token& stop) { FlushEvery(stop); });
  }
}

// The thread is joined before the last flush, so the members it uses outlive it. Joining can take
// as long as one flush interval plus a write.
StatementLog::~StatementLog() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  Flush();
}

std::string StatementLog::Format(const std::source_location& where,
                                 std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                                 std::string_view sql, const Error* error) {
  std::string line;
  line.reserve(sql.size() + 96);
  AppendLine(line, where, elapsed, rows, sql, error);
  return line;
}

void StatementLog::Write(const std::source_location& where, std::chrono::nanoseconds elapsed,
                         std::optional<std::int64_t> rows, std::string_view sql,
                         const Error* error) const {
  if (fd_ < 0) return;
  // Reused by the thread's later lines, so that a line costs no allocation.
  thread_local std::string line;
  line.clear();
  // Formatted before the lock is taken, to keep the time under pending_mu_ short.
  AppendLine(line, where, elapsed, rows, sql, error);
  if (!flusher_.joinable()) {
    log::WriteAll(fd_, line);
    return;
  }
  bool was_empty = false;
  bool full = false;
  {
    std::lock_guard lock(pending_mu_);
    was_empty = pending_.empty();
    pending_ += line;
    full = pending_.size() >= kMaxPending;
  }
  // The thread that fills the buffer writes it out itself, which slows callers down when lines
  // come faster than the flusher takes them.
  if (full) {
    Flush();
  } else if (was_empty) {
    // Only the first line in an empty buffer needs to wake the flusher; later ones join the batch
    // it is already due to write.
    wake_.notify_one();
  }
}

void StatementLog::Flush() const {
  if (fd_ < 0) return;
  // Held across both the swap and the write, so that batches reach the file in the order they were
  // taken.
  std::lock_guard write_lock(write_mu_);
  {
    std::lock_guard lock(pending_mu_);
    // Only the swap needs this lock, so other threads can keep appending during the write.
    pending_.swap(writing_);
  }
  log::WriteAll(fd_, writing_);
  // Left empty for the next swap, which hands it to the writers as the new pending_.
  writing_.clear();
}

void StatementLog::FlushEvery(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(pending_mu_);
      // After a stop request the wait returns whether lines are pending, so the loop flushes those
      // before it ends.
      if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
    }
    // The lines of one interval leave in one write.
    std::this_thread::sleep_for(flush_every_);
    Flush();
  }
}

}  // namespace folio::persistence
