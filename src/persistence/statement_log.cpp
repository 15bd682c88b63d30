#include "persistence/statement_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace folio::persistence {
namespace {

// Source places relative to src/ (or tests/), without the checkout's own path.
std::string_view Place(const char* file) {
  std::string_view f(file);
  const auto src = f.rfind("/src/");
  const auto tests = f.rfind("/tests/");
  if (src != std::string_view::npos && (tests == std::string_view::npos || src > tests)) {
    return f.substr(src + 5);
  }
  if (tests != std::string_view::npos) return f.substr(tests + 7);
  return f;
}

void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace

std::string StatementLog::Format(const std::source_location& where,
                                 std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                                 std::string_view sql, const Error* error) {
  std::string line;
  line.reserve(sql.size() + 96);
  line += Place(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  if (error != nullptr) {
    line += ' ';
    AppendOneLine(line, error->Text());
  }
  if (elapsed >= kSlowThreshold) {
    line += " SLOW SQL >= ";
    line += std::to_string(kSlowThreshold.count());
    line += "ms";
  }
  char buf[64];
  const double ms = static_cast<double>(elapsed.count()) / 1e6;
  int n = std::snprintf(buf, sizeof buf, " [%.3fms] [rows:", ms);
  line.append(buf, static_cast<std::size_t>(n));
  line += rows ? std::to_string(*rows) : std::string("-");
  line += "] ";
  AppendOneLine(line, sql);
  line += '\n';
  return line;
}

void StatementLog::Write(const std::source_location& where, std::chrono::nanoseconds elapsed,
                         std::optional<std::int64_t> rows, std::string_view sql,
                         const Error* error) const {
  if (fd_ < 0) return;
  const std::string line = Format(where, elapsed, rows, sql, error);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace folio::persistence
