// The process-wide levelled log on standard error, minimum level info.
//
// Not a terminal: `time="<RFC 3339, local offset>" level=info msg=...` with a value quoted (and
// escaped) when it holds characters other than letters, digits and -._/@^+.
// A terminal: a coloured "INFO[0012] message" line, the number being seconds since start.
// Each line is formatted first and then handed to the kernel in one write, so a slow stderr holds
// a request up for at most that one write and lines never interleave.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace folio::log {

enum class Level { kInfo, kWarning, kError };

void Info(std::string_view msg);
void Warn(std::string_view msg);
void Error(std::string_view msg);
void Write(Level level, std::string_view msg);

// A value written after the message as key=value (quoted like the message when it must be).
struct Field {
  std::string_view key;
  std::string_view value;
};
void Write(Level level, std::string_view msg, std::span<const Field> fields);

// Hands `bytes` to `fd` whole, again after an interrupted write; an error drops the rest, since a
// log line has nowhere to report its own failure.
void WriteAll(int fd, std::string_view bytes);

// Formatting, exposed for tests. `since_start` is used by the terminal form only.
std::string FormatPlain(Level level, std::string_view msg,
                        std::chrono::system_clock::time_point now);
std::string FormatPlain(Level level, std::string_view msg, std::span<const Field> fields,
                        std::chrono::system_clock::time_point now);
std::string FormatTerminal(Level level, std::string_view msg, std::chrono::seconds since_start);
std::string FormatTerminal(Level level, std::string_view msg, std::span<const Field> fields,
                           std::chrono::seconds since_start);
// The value as it appears after "key=": bare or quoted with escapes.
std::string QuoteValue(std::string_view value);
// RFC 3339 in the local zone with its offset, whole seconds: 2025-07-22T12:45:05+08:00.
std::string Rfc3339Local(std::chrono::system_clock::time_point now);

}  // namespace folio::log
