#include "app/internal/base/deadline.h"

#include <thread>

namespace vindle {

bool Deadline::SleepFor(Clock::duration d) const {
  const Clock::time_point wake = Clock::now() + d;
  if (wake >= at_) {
    std::this_thread::sleep_until(at_);
    return false;
  }
  std::this_thread::sleep_until(wake);
  return true;
}

Error Deadline::Exceeded() {
  return Error("context deadline exceeded", Error::Kind::kDeadline);
}

}  // namespace vindle
