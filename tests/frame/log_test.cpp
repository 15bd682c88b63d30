/*
 * Checks the text of log lines in two forms: key=value lines with a timestamp, and coloured lines
 * for a terminal. Level, message and time are passed in, so the expected strings can be exact. The
 * time zone is the one outside influence, and the plain-line test sets it for itself.
 */
#include "frame/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace folio::log {
namespace {

// A space, colon, quote or control character forces quotes, while an empty value stays bare. Valid
// UTF-8 is quoted but kept readable; the bytes C0 AF are no valid sequence, so each is written as
// a hex escape.
TEST(LogTest, QuotesOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain-value_1.2/x@y^z+w", "plain-value_1.2/x@y^z+w"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"bell\x07", "\"bell\\x07\""},
      {"中文", "\"中文\""},
      {"overlong\xC0\xAF", "\"overlong\\xc0\\xaf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteValue(c.in), c.want);
  }
}

TEST(LogTest, PlainLineHasTimeLevelAndMessage) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 2025-07-22T04:45:05Z
  auto t = std::chrono::system_clock::from_time_t(1753159505);
  EXPECT_EQ(FormatPlain(Level::kInfo, "sqlite initialization succeeded", t),
            "time=\"2025-07-22T12:45:05+08:00\" level=info "
            "msg=\"sqlite initialization succeeded\"\n");
  EXPECT_EQ(FormatPlain(Level::kWarning, "x", t),
            "time=\"2025-07-22T12:45:05+08:00\" level=warning msg=x\n");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant moves from 12:45:05+08:00 to 04:45:05Z. The tzset call after each change
  // makes the C library take up the new zone.
  EXPECT_EQ(FormatPlain(Level::kError, "boom", t),
            "time=\"2025-07-22T04:45:05Z\" level=error msg=boom\n");
  ::unsetenv("TZ");
  ::tzset();
}

// Level names are cut to four letters, so error shows as ERRO, and the seconds are padded to four
// digits.
TEST(LogTest, TerminalLineIsColouredWithSeconds) {
  EXPECT_EQ(FormatTerminal(Level::kInfo, "Running in production mode", std::chrono::seconds(3)),
            "\x1b[36mINFO\x1b[0m[0003] Running in production mode\n");
  EXPECT_EQ(FormatTerminal(Level::kWarning, "w", std::chrono::seconds(0)),
            "\x1b[33mWARN\x1b[0m[0000] w\n");
  EXPECT_EQ(FormatTerminal(Level::kError, "e", std::chrono::seconds(12)),
            "\x1b[31mERRO\x1b[0m[0012] e\n");
}

}  // namespace
}  // namespace folio::log
