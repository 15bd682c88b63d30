/*
 * Lends database connections to request threads under one mutex and a fixed cap. Acquire takes an
 * idle connection, else reserves a slot and opens a new one, else sleeps until Release or Forget
 * signals a change. The open count covers idle, lent and still-opening connections, so a discarded
 * connection must be matched by exactly one Forget.
 */
#include "persistence/pool.hpp"

#include <utility>

#include "frame/metrics.hpp"

namespace folio::persistence {

ConnectionPool::ConnectionPool(Factory factory, std::size_t max_open,
                               std::chrono::milliseconds wait_limit)
    : factory_(std::move(factory)), max_open_(max_open), wait_limit_(wait_limit) {}

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  // The deadline is fixed once, so being woken without getting a connection does not extend the
  // total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    while (!idle_.empty()) {
      // Most recently used first: its pages and statements are warm.
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      // The liveness check runs unlocked so that it holds up no other thread. Forget locks the
      // same non-recursive mutex, so it too needs the lock released.
      lock.unlock();
      if (conn->StillAlive()) return Lease(this, std::move(conn));
      conn.reset();
      Forget();
      lock.lock();
    }
    if (open_ < max_open_) {
      // The slot is taken before the factory runs unlocked: with a cap of 10 and 9 open, a second
      // thread arriving meanwhile sees 10 and waits.
      ++open_;
      lock.unlock();
      auto made = factory_();
      if (!made) {
        Forget();
        return std::move(made).error();
      }
      return Lease(this, std::move(*made));
    }
    static metrics::Counter& waits = metrics::Default().GetCounter(
        "folio_db_pool_waits_total",
        "Times a statement found every pooled database connection in use and waited.");
    static metrics::Counter& timeouts = metrics::Default().GetCounter(
        "folio_db_pool_wait_timeouts_total",
        "Waits for a pooled database connection that ran out of time.");
    if (!std::exchange(waited, true)) waits.Inc();
    if (!freed_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < max_open_; })) {
      timeouts.Inc();
      return Error("no database connection became free within " +
                   std::to_string(wait_limit_.count()) + "ms");
    }
  }
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  if (conn->Broken()) {
    conn.reset();
    Forget();
    return;
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void ConnectionPool::Forget() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  freed_.notify_one();
}

std::size_t ConnectionPool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t ConnectionPool::in_use_count() const {
  std::lock_guard lock(mu_);
  return open_ - idle_.size();
}

}  // namespace folio::persistence
