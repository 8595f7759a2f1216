// A point in time after which work is cut off.
//
//   Deadline deadline(std::chrono::seconds(10));   // the system clock
//   Deadline deadline(clock, std::chrono::seconds(10));
//   if (deadline.Passed()) return Deadline::Exceeded();
//
// A Deadline reads the clock it was made with for every question, so a
// FakeClock (testing/fake_clock.h) makes its rules testable without waiting.
// The clock must outlive the deadline.

#ifndef VINDLE_BASE_DEADLINE_H_
#define VINDLE_BASE_DEADLINE_H_

#include <chrono>

#include "app/internal/base/clock.h"
#include "app/internal/base/error.h"

namespace vindle {

class Deadline {
 public:
  // A deadline `timeout` from now on `clock`.
  Deadline(Clock& clock, Clock::duration timeout)
      : clock_(&clock), at_(clock.Now() + timeout) {}
  // A deadline `timeout` from now on the system clock.
  explicit Deadline(Clock::duration timeout)
      : Deadline(Clock::System(), timeout) {}

  // The moment the deadline passes.
  Clock::time_point at() const { return at_; }
  Clock& clock() const { return *clock_; }

  // Time left, zero or negative once passed.
  Clock::duration Remaining() const { return at_ - clock_->Now(); }
  bool Passed() const { return Remaining() <= Clock::duration::zero(); }

  // Sleeps for `d`, or until the deadline when that comes first. Returns
  // false when the deadline cut the sleep short (or had passed already).
  bool SleepFor(Clock::duration d) const;

  // The failure of work cut off by the deadline: "context deadline
  // exceeded", of kind kDeadline.
  static Error Exceeded();

 private:
  Clock* clock_;
  Clock::time_point at_;
};

}  // namespace vindle

#endif  // VINDLE_BASE_DEADLINE_H_
