#pragma once

// The monotonic clock and the sleep of the two waits. Production uses the
// steady clock; tests hand in a fake that advances instantly.

#include <chrono>

namespace astrovane {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration duration) = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() override;
  void sleep_for(Duration duration) override;
};

}  // namespace astrovane
