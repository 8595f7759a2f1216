// The retry policy of the directory request: which failures are tried again
// and how long to wait before the next attempt.

#ifndef VINDLE_USECASES_RETRY_H_
#define VINDLE_USECASES_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/internal/base/error.h"

namespace vindle {

// Returns a number drawn uniformly from [0, n), for n > 0.
using RandomSource = std::function<int64_t(int64_t n)>;

// A RandomSource seeded from the system's entropy.
RandomSource SystemRandomSource();

// The wait before the next attempt, after `attempts` attempts (1 or more):
//   base = min(5 s, 2 s * 2^attempts), half = base / 2 (at least 1 ns),
//   wait = half + random(half), then clamped to [2 s, 5 s] (a wait of zero
//   or less becomes 5 s).
// So the first wait lies in [2 s, 4 s) and every later one in [2.5 s, 5 s).
std::chrono::nanoseconds RetryWait(int attempts, const RandomSource& random);

// Whether a failed attempt is worth another one (limits and deadline aside):
// a name-resolution or a temporary failure anywhere in the chain. The kinds
// are given where the failures are made (curl_failure.h); the redirect
// limit, an unsupported scheme and a header value that may not be sent are
// made final there. The text is never looked at.
bool IsRetryable(const Error& err);

}  // namespace vindle

#endif  // VINDLE_USECASES_RETRY_H_
