/*
 * Implements the retry policy: SystemRandomSource hands out one shared engine, RetryWait doubles a
 * 2 s base toward the 5 s cap and adds a random draw over its upper half, and IsRetryable looks at
 * error kinds alone.
 */
#include "app/internal/usecases/retry.h"

#include <algorithm>
#include <random>

namespace vindle {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kBaseWait = seconds(2);
constexpr nanoseconds kLongestWait = seconds(5);

}  // namespace

RandomSource SystemRandomSource() {
  // Copies of the returned function share this engine through the shared_ptr, so they continue one
  // sequence rather than repeating the same draws.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](int64_t n) {
    return std::uniform_int_distribution<int64_t>(0, n - 1)(*engine);
  };
}

nanoseconds RetryWait(int attempts, const RandomSource& random) {
  // 2 s * 2^attempts passes 5 s from attempts = 2 on; stop doubling early.
  nanoseconds base = kBaseWait;
  for (int i = 0; i < attempts && base < kLongestWait; ++i) base *= 2;
  base = std::min(base, kLongestWait);
  nanoseconds half = base / 2;
  if (half <= nanoseconds::zero()) half = nanoseconds(1);
  // For attempts = 1: base 4 s, half 2 s, so a draw of 1 s gives 3 s.
  nanoseconds wait = half + nanoseconds(random(half.count()));
  if (wait <= nanoseconds::zero() || wait > kLongestWait) wait = kLongestWait;
  if (wait < kBaseWait) wait = kBaseWait;
  return wait;
}

bool IsRetryable(const Error& err) {
  return err.Is(Error::Kind::kNameResolution) ||
         err.Is(Error::Kind::kTemporary);
}

}  // namespace vindle
