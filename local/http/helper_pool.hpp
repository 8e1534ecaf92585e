#pragma once

// A few threads that run jobs in the order they were queued: the service's
// answers that wait on the disk, and the hashing and writing of upload
// chunks, all kept off the thread that serves the connections.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace astrovane::local {

class HelperPool {
 public:
  HelperPool() = default;
  ~HelperPool() { stop(); }
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  /// Starts up to `threads` threads (fewer when the system has no more).
  void start(int threads);
  /// Queues `job` for the next free thread; false, and `job` dropped, when
  /// the pool is not running. Safe from any thread.
  bool post(std::function<void()> job);
  /// Drops the jobs not yet begun, waits for those under way and ends the
  /// threads. A job is never run after it.
  void stop();
  /// Whether the calling thread is a helper thread (of any pool).
  static bool on_helper_thread();

 private:
  // One thread's life: take the oldest job, run it, let go of it, again.
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool running_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace astrovane::local
