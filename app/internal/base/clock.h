// The clock that deadlines and waits read: the system's monotonic clock in
// the tool, a fake one in tests (testing/fake_clock.h), so that rules about
// time are tested without waiting for it.

#ifndef VINDLE_BASE_CLOCK_H_
#define VINDLE_BASE_CLOCK_H_

#include <chrono>

namespace vindle {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current time.
  virtual time_point Now() = 0;

  // Blocks the caller until Now() >= `t`; returns at once when `t` has
  // passed.
  virtual void SleepUntil(time_point t) = 0;

  // std::chrono::steady_clock and std::this_thread::sleep_until. Lives for
  // the whole process; safe to use from any thread.
  static Clock& System();
};

}  // namespace vindle

#endif  // VINDLE_BASE_CLOCK_H_
