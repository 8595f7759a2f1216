/*
 * Computes jittered retry waits and decides which errors are worth retrying. RetryWait takes the
 * number of earlier attempts and a RandomSource. IsRetryable classifies by Error kind and, for
 * temporary errors, by text.
 */
#include "app/internal/platform/retry.h"

#include <algorithm>
#include <random>
#include <string_view>

namespace vindle {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kBaseWait = seconds(2);
constexpr nanoseconds kLongestWait = seconds(5);

// True for text ending in "stopped after <digits> redirects" with at least one digit, such as
// "stopped after 10 redirects".
bool EndsWithRedirectLimit(std::string_view text) {
  constexpr std::string_view kTail = " redirects";
  if (!text.ends_with(kTail)) return false;
  const size_t end = text.size() - kTail.size();
  size_t digits = end;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') {
    --digits;
  }
  if (digits == end) return false;
  return text.substr(0, digits).ends_with("stopped after ");
}

}  // namespace

RandomSource SystemRandomSource() {
  // The engine sits behind a shared_ptr, so every copy of the returned function draws from one
  // sequence. n must be at least 1, since the draw is from [0, n).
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
  // Example: attempts 0 gives a draw in [1 s, 2 s), which the floor lifts to 2 s. Attempts 1 gives
  // [2 s, 4 s). Attempts 2 or more give [2.5 s, 5 s).
  nanoseconds wait = half + nanoseconds(random(half.count()));
  // Together with the next line, this keeps the wait within [2 s, 5 s] whatever the RandomSource
  // returns.
  if (wait <= nanoseconds::zero() || wait > kLongestWait) wait = kLongestWait;
  if (wait < kBaseWait) wait = kBaseWait;
  return wait;
}

// Name resolution errors are always retried. Other temporary errors are retried unless their text
// shows a redirect limit, an unsupported scheme or an invalid header.
bool IsRetryable(const Error& err) {
  if (err.Is(Error::Kind::kNameResolution)) return true;
  if (!err.Is(Error::Kind::kTemporary)) return false;
  const std::string& text = err.text();
  return !EndsWithRedirectLimit(text) &&
         text.find("unsupported protocol scheme") == std::string::npos &&
         text.find("invalid header") == std::string::npos;
}

}  // namespace vindle
