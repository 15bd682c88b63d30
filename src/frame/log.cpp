/*
 * Writes log lines to standard error, as key=value text or, when that is a terminal, as a short
 * coloured form. Info, Warn and Error all go through Write, which picks the form, builds the whole
 * line and hands it to WriteAll. The formatters take the time as an argument and touch no shared
 * state; the start time and the terminal check are made once, at program start.
 */
#include "frame/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "frame/context.hpp"
#include "frame/text_escape.hpp"

namespace folio::log {
namespace {

// A steady clock, so that setting the system time does not disturb the seconds shown on a
// terminal.
const auto kStart = std::chrono::steady_clock::now();
const bool kTerminal = ::isatty(STDERR_FILENO) == 1;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "info";
}

// An empty value needs no quotes and appears as a bare key=. Space, '=', ':' and all non-ASCII
// bytes call for them.
bool NeedsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal may interrupt the write before any byte has gone out; it is simply tried again. On
    // any other failure the rest of the text is dropped without a report, and a short write
    // continues with what remains.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string QuoteValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    // A multi-byte UTF-8 character is copied whole and stays readable; bytes not taken that way go
    // through the switch one at a time, where a stray 0xFF becomes \xff.
    std::size_t n = frame::Utf8SequenceLength(v.substr(i));
    if (n > 1) {
      out.append(v.substr(i, n));
      i += n;
      continue;
    }
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before the division, which would lose it for offsets under an hour. An
    // offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string FormatPlain(Level level, std::string_view msg,
                        std::chrono::system_clock::time_point now) {
  return FormatPlain(level, msg, {}, now);
}

// Keys are written as they are, so they must be plain words. The time always comes out quoted
// because of its colons.
std::string FormatPlain(Level level, std::string_view msg, std::span<const Field> fields,
                        std::chrono::system_clock::time_point now) {
  std::string line = "time=";
  line += QuoteValue(Rfc3339Local(now));
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteValue(msg);
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteValue(f.value);
  }
  line += '\n';
  return line;
}

std::string FormatTerminal(Level level, std::string_view msg, std::chrono::seconds since_start) {
  return FormatTerminal(level, msg, {}, since_start);
}

std::string FormatTerminal(Level level, std::string_view msg, std::span<const Field> fields,
                           std::chrono::seconds since_start) {
  const char* colour = level == Level::kInfo ? "36" : level == Level::kWarning ? "33" : "31";
  // Four letters keep the column even: INFO, WARN, ERRO. The shift to capitals works only for
  // lower-case ASCII, which all level names are.
  std::string name(LevelName(level).substr(0, 4));
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  char head[64];
  // Seconds are padded to four digits, 7 as [0007], and grow wider beyond 9999.
  std::snprintf(head, sizeof head, "\x1b[%sm%s\x1b[0m[%04lld] ", colour, name.c_str(),
                static_cast<long long>(since_start.count()));
  std::string line = head;
  // The message goes in unquoted here, unlike in FormatPlain; field values are still quoted.
  line += msg;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteValue(f.value);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg) { Write(level, msg, {}); }

void Write(Level level, std::string_view msg, std::span<const Field> fields) {
  // The chain runs again on the pool, and says it there.
  if (frame::MovingToPool()) return;
  if (kTerminal) {
    auto since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
    WriteAll(STDERR_FILENO, FormatTerminal(level, msg, fields, since));
  } else {
    WriteAll(STDERR_FILENO, FormatPlain(level, msg, fields, std::chrono::system_clock::now()));
  }
}

void Info(std::string_view msg) { Write(Level::kInfo, msg); }
void Warn(std::string_view msg) { Write(Level::kWarning, msg); }
void Error(std::string_view msg) { Write(Level::kError, msg); }

}  // namespace folio::log
