#pragma once

// Records with a change under way that readers must not see half of: an
// upload chunk on its way to its import's staged file and offset, or an
// import's end being committed and its files removed. A change holds its
// record; a reader of the record waits for the hold to go, without holding a
// thread meanwhile, so that it answers from after the change, never from
// before it.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/uuid.hpp"

namespace astrovane::local {

class RecordHolds {
 public:
  /// A record held until this goes.
  class Hold {
   public:
    Hold(RecordHolds& holds, std::string id) : holds_(holds), id_(std::move(id)) {}
    ~Hold() { holds_.release(id_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RecordHolds& holds_;
    std::string id_;
  };

  /// Holds `id`; nothing while something else holds it.
  std::unique_ptr<Hold> try_hold(const Uuid& id);
  /// Holds `id`, waiting while something else holds it.
  std::unique_ptr<Hold> hold(const Uuid& id);
  /// Whether something holds `id` now.
  bool is_held(const Uuid& id);
  /// Calls `go` once nothing holds `id`: at once when nothing does, else on
  /// the thread that lets go of the hold. `go` must not wait.
  void when_free(const Uuid& id, std::function<void()> go);

 private:
  void release(const std::string& id);

  std::mutex mutex_;
  std::condition_variable released_;
  // The held records and what waits for each.
  std::map<std::string, std::vector<std::function<void()>>> held_;
};

}  // namespace astrovane::local
