// A point in time after which work is cut off, on the monotonic clock.

#ifndef VINDLE_BASE_DEADLINE_H_
#define VINDLE_BASE_DEADLINE_H_

#include <chrono>

#include "app/internal/base/error.h"

namespace vindle {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline `timeout` from now.
  explicit Deadline(Clock::duration timeout) : at_(Clock::now() + timeout) {}

  // Time left, zero or negative once passed.
  Clock::duration Remaining() const { return at_ - Clock::now(); }
  bool Passed() const { return Remaining() <= Clock::duration::zero(); }

  // Sleeps for `d`, or until the deadline when that comes first. Returns
  // false when the deadline cut the sleep short (or had passed already).
  bool SleepFor(Clock::duration d) const;

  // The failure of work cut off by the deadline: "context deadline
  // exceeded", of kind kDeadline.
  static Error Exceeded();

 private:
  Clock::time_point at_;
};

}  // namespace vindle

#endif  // VINDLE_BASE_DEADLINE_H_
