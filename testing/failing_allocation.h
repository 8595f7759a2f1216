// Making one allocation of a unit test fail. Linking vindle_test_allocation
// into a test binary replaces the global operator new and delete of the whole
// binary with malloc and free; they fail only while a FailingAllocation is
// alive.
//
//   for (long n = 1;; ++n) {  // every allocation of the call, in turn
//     test::FailingAllocation fail(n);
//     try { ... the call ... } catch (const std::bad_alloc&) { ... }
//     if (!fail.thrown()) break;  // the call makes fewer than n
//   }

#ifndef VINDLE_TESTING_FAILING_ALLOCATION_H_
#define VINDLE_TESTING_FAILING_ALLOCATION_H_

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

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAILING_ALLOCATION_H_
