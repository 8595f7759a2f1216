#include "app/internal/base/usable_cpus.h"

#include <sched.h>

#include <thread>

namespace vindle {

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails only when the kernel counts more CPUs than a cpu_set_t holds.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace vindle
