/*
 * Runs posted jobs first in, first out on threads that share one queue, mutex and condition
 * variable. post() takes jobs only between start() and stop(), which clears the flag, empties the
 * queue and joins the threads.
 */
#include "http/helper_pool.hpp"

#include <system_error>

namespace astrovane::local {
namespace {
thread_local bool helper_thread = false;
}  // namespace

bool HelperPool::on_helper_thread() {
  return helper_thread;
}

void HelperPool::start(int threads) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

bool HelperPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
  return true;
}

void HelperPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // Swapped out, so that the dropped jobs are destroyed after the lock is released and the
    // threads have ended.
    dropped.swap(jobs_);
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void HelperPool::run() {
  helper_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return !running_ || !jobs_.empty(); });
    if (!running_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is not held while the job runs, so a job may itself call post().
    lock.unlock();
    job();
    job = nullptr;  // what it held goes before the next wait
    lock.lock();
  }
}

}  // namespace astrovane::local
