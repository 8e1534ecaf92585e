#pragma once

// A clock whose sleeps return at once and advance its time, recording each.

#include <vector>

#include "core/clock.hpp"

namespace astrovane::test {

class FakeClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleep_for(Duration duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  /// Moves time on without a sleep, as a slow request would.
  void advance(Duration duration) { now_ += duration; }

  std::vector<Duration> sleeps;

 private:
  TimePoint now_{};
};

}  // namespace astrovane::test
