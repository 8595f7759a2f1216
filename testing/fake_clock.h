// A clock for tests: time stands still until a sleep or Advance moves it.
//
//   FakeClock clock;
//   Deadline deadline(clock, std::chrono::seconds(10));
//   deadline.SleepFor(std::chrono::seconds(3));   // returns at once
//   clock.Sleeps();                              // {3 s}
//
// Only for tests and benchmarks: nothing in the tool includes it.

#ifndef VINDLE_TESTING_FAKE_CLOCK_H_
#define VINDLE_TESTING_FAKE_CLOCK_H_

#include <vector>

#include "app/internal/base/clock.h"
#include "app/internal/base/mutex.h"
#include "app/internal/base/thread_annotations.h"

namespace vindle::test {

class FakeClock : public Clock {
 public:
  time_point Now() override {
    MutexLock lock(&mu_);
    return now_;
  }

  // Moves the time to `t` at once (when it lies ahead) and records how long
  // the caller asked to sleep.
  void SleepUntil(time_point t) override {
    MutexLock lock(&mu_);
    sleeps_.push_back(t > now_ ? t - now_ : duration::zero());
    if (t > now_) now_ = t;
  }

  void Advance(duration d) {
    MutexLock lock(&mu_);
    now_ += d;
  }

  // Every sleep so far, in order.
  std::vector<duration> Sleeps() {
    MutexLock lock(&mu_);
    return sleeps_;
  }

 private:
  Mutex mu_;
  time_point now_ GUARDED_BY(mu_){};  // starts at the clock's epoch
  std::vector<duration> sleeps_ GUARDED_BY(mu_);
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_CLOCK_H_
