// A connection to PostgreSQL through libpq. Parameters and results travel in binary form, so no
// value is ever spliced into a statement and results do not depend on the session's DateStyle.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "persistence/connection.hpp"

struct pg_conn;

namespace folio::persistence {

class PgConnection final : public Connection {
 public:
  // Connects with a key/value connection string. `secret` (the password) is cut out of any
  // error text, so that no message of this layer can carry it.
  static Result<std::unique_ptr<PgConnection>> Open(const std::string& conninfo,
                                                    std::string_view secret);

  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params, RowSink on_row,
                           bool reuse) override;
  Result<void> Execute(const char* sql) override;
  bool Broken() const override;
  void MarkBroken() override { broken_ = true; }
  bool StillAlive() override;

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}

  static constexpr std::size_t kMaxCached = 64;

  pg_conn* conn_;
  // Statement text and parameter types -> name of the prepared statement on this connection.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> cache_;
  std::uint64_t next_name_ = 0;
  bool broken_ = false;
};

}  // namespace folio::persistence
