// The fixture that runs a test on both engines: a fresh database, opened as the process-wide
// handle, migrated unless the test says otherwise, its statement log captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "persistence/database.hpp"
#include "persistence/migrate.hpp"
#include "support/process_state_scope.hpp"
#include "test_db.hpp"

namespace folio::persistence::testing {

class EngineFixture : public ::testing::TestWithParam<Engine> {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // Whether SetUp migrates the schema.
  virtual bool Migrate() const { return true; }

  void SetUp() override {
    auto t = TestDatabase::Create(GetParam());
    if (!t) {
      if (GetParam() == Engine::kPostgres && TestPostgresConfig("x").Host.empty()) {
        GTEST_SKIP() << "FOLIO_TEST_PG is not set (scripts/test sets it)";
      }
      FAIL() << t.error().Text();
    }
    test_db_ = std::move(*t);
    auto db = test_db_->Open(Settings());
    ASSERT_TRUE(db) << db.error().Text();
    SetDB(std::move(*db));
    if (Migrate()) {
      auto m = migrate();
      ASSERT_TRUE(m) << m.error().Text();
    }
    log_.Clear();
  }

  void TearDown() override {
    SetDB(nullptr);
    test_db_.reset();
  }

  // The clock of the handle: `now_` when set, else the system clock.
  MapperSettings Settings() {
    MapperSettings s;
    s.statement_log_fd = log_.fd();
    s.now = [this] { return now_ ? *now_ : std::chrono::system_clock::now(); };
    return s;
  }

  Database& db() { return *GetDB(); }
  bool sqlite() const { return GetParam() == Engine::kSqlite; }

  std::optional<TimePoint> now_;
  CapturedOutput log_;
  std::unique_ptr<TestDatabase> test_db_;
};

inline std::string ParamName(const ::testing::TestParamInfo<Engine>& info) {
  return EngineName(info.param);
}

// Runs a statement through the handle and collects the first column of each row as text.
inline Result<std::vector<std::string>> Column(Database& db, std::string_view sql,
                                               std::span<const Value> params = {}) {
  std::vector<std::string> out;
  auto rows = db.Run(
      sql, params,
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Text(0);
        if (!v) return std::move(v).error();
        out.emplace_back(*v);
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return out;
}

}  // namespace folio::persistence::testing
