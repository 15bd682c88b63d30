/*
 * Runs blocking jobs on detached threads fed from one bounded queue. `TrySubmit` queues a job and
 * wakes a thread, which runs it in `State::Serve` with the lock released; `mu` guards the queue,
 * the counts and the stop flag. `Stop` discards waiting jobs and lets running ones finish.
 * `WaitForIdleThreads` belongs after `Stop`, since threads leave only once the pool is stopped.
 */
#include "frame/blocking_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "frame/log.hpp"

namespace folio::frame {
namespace {

constexpr int kNiceness = 5;

}  // namespace

// Shared with the threads, which are detached: a thread still inside a job when the pool goes
// keeps this alive until it returns.
struct BlockingPool::State {
  std::size_t queue_limit = 0;
  mutable std::mutex mu;
  std::condition_variable work;
  std::condition_variable left;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t busy = 0;
  bool stopped = false;

  void Serve() {
    // Below the event loops: when hashing fills the CPUs, the loops still answer at once.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopped || !queue.empty(); });
      if (stopped) break;
      Job job = std::move(queue.front());
      queue.pop_front();
      // Counted before the lock is released, so `TrySubmit` never takes this thread for an idle
      // one.
      ++busy;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::Error(std::string("Blocking job failed: ") + e.what());
      }
      // Whatever the job holds is released outside the lock.
      job = nullptr;
      lock.lock();
      --busy;
    }
    --threads;
    left.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t threads, std::size_t queue_limit)
    : state_(std::make_shared<State>()) {
  state_->queue_limit = queue_limit;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    {
      // Counted here and not in `Serve`, so the number is right when the constructor returns,
      // however late the threads start.
      std::lock_guard lock(state_->mu);
      ++state_->threads;
    }
    try {
      std::thread([state = state_] { state->Serve(); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(state_->mu);
      --state_->threads;
      log::Error(std::string("Failed to start a blocking pool thread: ") + e.what());
    }
  }
}

BlockingPool::~BlockingPool() { Stop(); }

bool BlockingPool::TrySubmit(Job job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    std::size_t idle = state_->threads - state_->busy;
    // Jobs that idle threads have yet to pick up do not use up the limit: with 4 threads, 3 of
    // them busy, and a limit of 10, up to 11 may be queued.
    if (state_->queue.size() >= idle + state_->queue_limit) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->work.notify_one();
  return true;
}

void BlockingPool::Stop() {
  // Declared outside the locked block, so the jobs are destroyed after `mu` is released and their
  // destructors do not run under it.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->work.notify_all();
}

void BlockingPool::WaitForIdleThreads() {
  std::unique_lock lock(state_->mu);
  // Threads still inside a job are in both counts, so this does not wait for running jobs.
  state_->left.wait(lock, [&] { return state_->threads <= state_->busy; });
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t BlockingPool::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

std::size_t BlockingPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace folio::frame
