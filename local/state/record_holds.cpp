/*
 * Treats a record as held while its id is a key in one map; the value lists the callbacks waiting
 * for it. Destroying a Hold calls release, which erases the key, wakes blocked threads and runs
 * those callbacks.
 */
#include "state/record_holds.hpp"

namespace astrovane::local {

std::unique_ptr<RecordHolds::Hold> RecordHolds::try_hold(const Uuid& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_.try_emplace(id.str()).second) return nullptr;
  return std::make_unique<Hold>(*this, id.str());
}

std::unique_ptr<RecordHolds::Hold> RecordHolds::hold(const Uuid& id) {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, [&] { return held_.count(id.str()) == 0; });
  held_.try_emplace(id.str());
  return std::make_unique<Hold>(*this, id.str());
}

bool RecordHolds::is_held(const Uuid& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.count(id.str()) > 0;
}

void RecordHolds::when_free(const Uuid& id, std::function<void()> go) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(id.str());
    if (it != held_.end()) {
      it->second.push_back(std::move(go));
      return;
    }
  }
  go();
}

void RecordHolds::release(const std::string& id) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    // Taken out under the lock but run after it, since the mutex is not recursive and a callback
    // may use these holds again.
    waiting = std::move(it->second);
    held_.erase(it);
  }
  // One condition variable serves every id, so all waiters wake and recheck their own.
  released_.notify_all();
  for (auto& go : waiting) go();
}

}  // namespace astrovane::local
