/*
 * Tests the retry policy with fixed random sources that give the lowest and the highest draw, a
 * spy that records the range it is asked for, and the system source. It also checks which error
 * kinds count as retryable.
 */
#include "app/internal/usecases/retry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vindle {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The smallest and the largest draw the random source can give.
RandomSource Lowest() {
  return [](int64_t) { return int64_t{0}; };
}
RandomSource Highest() {
  return [](int64_t n) { return n - 1; };
}

TEST(RetryWaitTest, StaysWithinItsBounds) {
  struct Case {
    int attempts;
    nanoseconds lowest, highest;
  };
  // Attempts = 60 checks that doubling stops at the cap, since 2 s * 2^60 would overflow
  // nanoseconds.
  for (const Case& c : {
           // base 4 s, half 2 s: [2 s, 4 s)
           Case{1, milliseconds(2000), milliseconds(4000) - nanoseconds(1)},
           // base min(5 s, 8 s), half 2.5 s: [2.5 s, 5 s)
           Case{2, milliseconds(2500), milliseconds(5000) - nanoseconds(1)},
           Case{3, milliseconds(2500), milliseconds(5000) - nanoseconds(1)},
           Case{5, milliseconds(2500), milliseconds(5000) - nanoseconds(1)},
           Case{60, milliseconds(2500), milliseconds(5000) - nanoseconds(1)},
       }) {
    EXPECT_EQ(RetryWait(c.attempts, Lowest()), c.lowest) << c.attempts;
    EXPECT_EQ(RetryWait(c.attempts, Highest()), c.highest) << c.attempts;
  }
}

TEST(RetryWaitTest, DrawsFromTheWholeHalf) {
  int64_t asked = 0;
  RandomSource spy = [&](int64_t n) {
    asked = n;
    return n / 2;
  };
  // Attempt 1: half 2 s, draw n/2 = 1 s, wait 3 s. Attempt 2: half 2.5 s, draw 1.25 s, wait 3.75
  // s.
  EXPECT_EQ(RetryWait(1, spy), milliseconds(3000));
  // The draw covers the whole half in nanoseconds, not a coarser unit.
  EXPECT_EQ(asked, 2'000'000'000);
  EXPECT_EQ(RetryWait(2, spy), milliseconds(3750));
  EXPECT_EQ(asked, 2'500'000'000);
}

TEST(RetryWaitTest, TheSystemSourceStaysInRange) {
  RandomSource r = SystemRandomSource();
  // Attempts cycle through 1 to 5, covering the first wait and the capped ones. Because the draws
  // are random, only the overall bounds are checked.
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds w = RetryWait(1 + i % 5, r);
    EXPECT_GE(w, milliseconds(2000));
    EXPECT_LT(w, milliseconds(5000));
  }
}

TEST(IsRetryableTest, OnlyNameResolutionAndTemporaryFailures) {
  using Kind = Error::Kind;
  struct Case {
    Error err;
    bool retry;
  };
  // Wrapped errors check that a kind found below the outer text still counts. The plain
  // "connection timed out" has no kind and so is not retried.
  const Case cases[] = {
      {Error("dial tcp: lookup x: no such host", Kind::kNameResolution), true},
      {Error::Wrap("Get \"u\": ", Error("lookup", Kind::kNameResolution)),
       true},
      {Error("dial tcp 1.2.3.4:443: connect: connection timed out",
             Kind::kTemporary),
       true},
      {Error::Wrap("Get \"u\": ",
                   Error("dial tcp 1.2.3.4:443: connect: connection timed out",
                         Kind::kTemporary)),
       true},
      {Error("dial tcp 1.2.3.4:443: connect: connection refused"), false},
      {Error("read: connection reset by peer"), false},
      {Error("x509: certificate signed by unknown authority"), false},
      {Error("context deadline exceeded", Kind::kDeadline), false},
      // The kind decides, never the text: these texts are made final where
      // they are made.
      {Error("Get \"u\": stopped after 10 redirects"), false},
      {Error("unsupported protocol scheme \"ftp\""), false},
      {Error("invalid header field value for \"X-Auth-Token\""), false},
      {Error("connection timed out"), false},
      {Error("invalid header", Kind::kNameResolution), true},
  };
  for (const Case& c : cases) {
    // The text is printed so that a failing case can be told apart.
    EXPECT_EQ(IsRetryable(c.err), c.retry) << c.err.text();
  }
}

}  // namespace
}  // namespace vindle
