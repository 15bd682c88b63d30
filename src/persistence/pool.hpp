// A bounded pool of connections shared by all request threads. A connection that breaks is
// dropped when it comes back, and an idle one whose server went away is dropped before it is lent
// out, so the statement after a database restart gets a fresh connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/result.hpp"
#include "persistence/connection.hpp"

namespace folio::persistence {

class ConnectionPool {
 public:
  using Factory = std::function<Result<std::unique_ptr<Connection>>()>;

  // At most `max_open` connections exist at once; a caller waits at most `wait_limit` for one.
  ConnectionPool(Factory factory, std::size_t max_open, std::chrono::milliseconds wait_limit);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection lent to one caller; it returns to the pool (or is dropped) on destruction.
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_));
    }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, a new one while fewer than max_open exist, or the factory's error; fails
  // when none becomes free within the wait limit.
  Result<Lease> Acquire();

  std::size_t open_count() const;
  std::size_t idle_count() const;
  std::size_t in_use_count() const;
  std::size_t max_open() const { return max_open_; }

 private:
  void Release(std::unique_ptr<Connection> conn);
  void Forget();

  Factory factory_;
  const std::size_t max_open_;
  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace folio::persistence
