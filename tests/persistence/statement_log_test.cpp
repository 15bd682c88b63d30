/*
 * Checks the one-line format of the statement log and how lines reach a file descriptor, both
 * written at once and in batches. Format serves as the reference: it is tested against literal
 * text first, and the writing tests then compare captured output with what it returns.
 */
#include "persistence/statement_log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "persistence/errors.hpp"
#include "test_db.hpp"

namespace folio::persistence {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(StatementLogTest, Format) {
  // The expected line number is taken from this location, so edits above don't break the test.
  const auto here = std::source_location::current();
  const std::string place = "persistence/statement_log_test.cpp:" + std::to_string(here.line());
  const Error engine("no such table: users");
  // The newline must come out as a blank, since each statement takes one line in the log.
  const Error multi_line("ERROR: bad\nthing");
  struct Case {
    const char* name;
    std::chrono::nanoseconds elapsed;
    // An empty count is printed as "-", which keeps "unknown" apart from zero rows.
    std::optional<std::int64_t> rows;
    const Error* error;
    std::string want;
  } cases[] = {
      {"rows", microseconds{213}, 1, nullptr, place + " [0.213ms] [rows:1] SELECT ?\n"},
      {"unknown rows", microseconds{1500}, std::nullopt, &engine,
       place + " no such table: users [1.500ms] [rows:-] SELECT ?\n"},
      {"not found", microseconds{90}, 0, &RecordNotFound(),
       place + " record not found [0.090ms] [rows:0] SELECT ?\n"},
      {"just under the mark", microseconds{199999}, 3, nullptr,
       place + " [199.999ms] [rows:3] SELECT ?\n"},
      {"slow", milliseconds{200}, 3, nullptr,
       place + " SLOW SQL >= 200ms [200.000ms] [rows:3] SELECT ?\n"},
      {"error on one line", microseconds{1}, std::nullopt, &multi_line,
       place + " ERROR: bad thing [0.001ms] [rows:-] SELECT ?\n"},
  };
  // The slow mark starts at exactly 200 ms: 199,999 microseconds prints as 199.999ms without it,
  // and 200 ms gets it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatementLog::Format(here, c.elapsed, c.rows, "SELECT ?", c.error), c.want);
  }
}

TEST(StatementLogTest, WritesWholeLinesToItsDescriptor) {
  testing::CapturedOutput out;
  StatementLog log(out.fd());
  const auto here = std::source_location::current();
  log.Write(here, microseconds{5}, 2, "SELECT 1", nullptr);
  log.Write(here, microseconds{5}, 0, "SELECT 2", &RecordNotFound());
  EXPECT_EQ(out.Contents(),
            StatementLog::Format(here, microseconds{5}, 2, "SELECT 1", nullptr) +
                StatementLog::Format(here, microseconds{5}, 0, "SELECT 2", &RecordNotFound()));
  // A descriptor of -1 turns writing off.
  StatementLog off(-1);
  off.Write(here, microseconds{5}, 2, "SELECT 3", nullptr);
  EXPECT_EQ(out.Contents().find("SELECT 3"), std::string::npos);
}

// Batched lines arrive without anyone flushing, and the ones still waiting leave at destruction.
TEST(StatementLogTest, BatchedLinesArriveByThemselvesAndAtTheEnd) {
  testing::CapturedOutput out;
  const auto here = std::source_location::current();
  const std::string first = StatementLog::Format(here, microseconds{5}, 1, "SELECT 1", nullptr);
  const std::string last = StatementLog::Format(here, microseconds{5}, 1, "SELECT 2", nullptr);
  {
    // The second argument is the batching interval; this test makes no flush call.
    StatementLog log(out.fd(), microseconds{500});
    log.Write(here, microseconds{5}, 1, "SELECT 1", nullptr);
    // Generous, since the machine may be loaded; the interval itself is half a millisecond.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    // Polls instead of sleeping for a fixed time. If nothing arrives by the deadline, the loop
    // ends and the comparison below fails.
    while (out.Contents().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(microseconds{200});
    }
    EXPECT_EQ(out.Contents(), first);
    // Written just before the log goes out of scope, so the destructor has to deliver it if the
    // interval hasn't passed. The full output is compared only after the block for that reason.
    log.Write(here, microseconds{5}, 1, "SELECT 2", nullptr);
  }
  EXPECT_EQ(out.Contents(), first + last);
}

}  // namespace
}  // namespace folio::persistence
