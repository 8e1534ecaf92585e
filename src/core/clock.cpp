/*
 * Backs the clock interface with the standard monotonic clock and a blocking sleep of the calling
 * thread.
 */
#include "core/clock.hpp"

#include <thread>

namespace astrovane {

Clock::TimePoint SteadyClock::now() {
  return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_for(Duration duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace astrovane
