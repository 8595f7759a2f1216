/*
 * Sleeps bounded by the deadline, and the deadline-exceeded error.
 */
#include "app/internal/base/deadline.h"

namespace vindle {

bool Deadline::SleepFor(Clock::duration d) const {
  const Clock::time_point wake = clock_->Now() + d;
  // With 6 s left and d = 7 s, it sleeps only to at_ and returns false.
  if (wake >= at_) {
    clock_->SleepUntil(at_);
    return false;
  }
  clock_->SleepUntil(wake);
  return true;
}

Error Deadline::Exceeded() {
  return Error("context deadline exceeded", Error::Kind::kDeadline);
}

}  // namespace vindle
