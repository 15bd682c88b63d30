// A fixed number of threads for work that may block (password hashing, SMTP, outgoing HTTP,
// database round trips), fed from a bounded queue, so that the event loops never wait and the
// process never grows a thread per request. The threads run at a lower priority than the loops.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace folio::frame {

class BlockingPool {
 public:
  using Job = std::function<void()>;

  // Starts `threads` threads (at least one); at most `queue_limit` jobs wait beyond the ones
  // running.
  BlockingPool(std::size_t threads, std::size_t queue_limit);
  // Stop(), without waiting: a thread inside a job finishes it on its own.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false, and the job is dropped, when the queue is full or the pool stopped.
  bool TrySubmit(Job job);
  // Takes no more jobs and drops the queued ones; threads leave once their job returns.
  void Stop();
  // Waits until every thread outside a job has left.
  void WaitForIdleThreads();

  std::size_t Threads() const;  // threads alive
  std::size_t Busy() const;     // threads inside a job
  std::size_t Queued() const;   // jobs waiting for a thread

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace folio::frame
