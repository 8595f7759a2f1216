#include "testing/failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vindle::test {
namespace {

// Allocations left before the one that fails; 0 when none is to fail.
std::atomic<long> countdown{0};
std::atomic<bool> failed{false};
// Every allocation fails.
std::atomic<bool> none_left{false};

}  // namespace

FailingAllocation::FailingAllocation(long n) {
  failed = false;
  countdown = n > 0 ? n : 0;
}

FailingAllocation::~FailingAllocation() { countdown = 0; }

bool FailingAllocation::thrown() const { return failed; }

NoMemoryLeft::NoMemoryLeft() { none_left = true; }
NoMemoryLeft::~NoMemoryLeft() { none_left = false; }

}  // namespace vindle::test

void* operator new(std::size_t size) {
  using vindle::test::countdown;
  if (vindle::test::none_left) throw std::bad_alloc();
  for (long left = countdown.load(); left > 0;) {
    if (countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 1) {
        vindle::test::failed = true;
        throw std::bad_alloc();
      }
      break;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library's own nothrow allocations (std::stable_sort's buffer) come
// here too, so that what they take goes back through the delete below: the
// default nothrow form would take it from an allocator this file does not
// pair with.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// The pair of the operator new above: what it took from malloc goes back to
// free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
