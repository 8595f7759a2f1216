/*
 * Supplies the process-wide system clock: one SystemClock, made on the first call and never
 * deleted, so the reference never dangles.
 */
#include "app/internal/base/clock.h"

#include <thread>

namespace vindle {
namespace {

class SystemClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace vindle
