// Making one allocation of a unit test fail. Linking vindle_test_allocation
// into a test binary replaces the global operator new and delete of the whole
// binary with malloc and free; they fail only while a FailingAllocation or
// a NoMemoryLeft is alive.
//
//   for (long n = 1;; ++n) {  // every allocation of the call, in turn
//     test::FailedRun r = test::RunFailingAllocation(n, [&] { ... });
//     EXPECT_EQ(r.threw, r.failed);
//     if (!r.failed) break;  // the call makes fewer than n
//   }

#ifndef VINDLE_TESTING_FAILING_ALLOCATION_H_
#define VINDLE_TESTING_FAILING_ALLOCATION_H_

#include <new>

namespace vindle::test {

class FailingAllocation {
 public:
  // The `n`-th allocation from now (1: the next one) throws std::bad_alloc;
  // every other one succeeds.
  explicit FailingAllocation(long n);
  // Later allocations succeed.
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the `n`-th allocation has been asked for (and has thrown).
  bool thrown() const;
};

// Runs `call()` with its `n`-th allocation failing. Returns whether that
// allocation was asked for, and whether std::bad_alloc came out of the call;
// a sound call lets it out exactly when it was asked for.
struct FailedRun {
  bool failed;  // the n-th allocation was asked for (and threw)
  bool threw;   // std::bad_alloc came out of the call
};
template <typename F>
FailedRun RunFailingAllocation(long n, F&& call) {
  FailedRun r{false, false};
  FailingAllocation fail(n);
  try {
    call();
  } catch (const std::bad_alloc&) {
    r.threw = true;
  }
  r.failed = fail.thrown();
  return r;
}

// While one is alive, every allocation throws std::bad_alloc: memory has
// run out for good.
class NoMemoryLeft {
 public:
  NoMemoryLeft();
  ~NoMemoryLeft();
  NoMemoryLeft(const NoMemoryLeft&) = delete;
  NoMemoryLeft& operator=(const NoMemoryLeft&) = delete;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAILING_ALLOCATION_H_
