// How many CPUs this process may run on: its affinity mask, as taskset or a
// container's cpuset leaves it, not the number the machine has.

#ifndef VINDLE_BASE_USABLE_CPUS_H_
#define VINDLE_BASE_USABLE_CPUS_H_

namespace vindle {

// At least 1. When the mask cannot be read, the number of CPUs online.
int UsableCpus();

}  // namespace vindle

#endif  // VINDLE_BASE_USABLE_CPUS_H_
