/*
 * Tests deadline sleeps on a fake clock, whose recorded sleeps show where each request was cut.
 */
#include "app/internal/base/deadline.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace vindle {
namespace {

using test::FakeClock;

using std::chrono::seconds;

TEST(DeadlineTest, SleepsAreCutAtTheDeadline) {
  FakeClock clock;
  Deadline deadline(clock, seconds(10));
  EXPECT_TRUE(deadline.SleepFor(seconds(4)));
  EXPECT_FALSE(deadline.Passed());
  EXPECT_EQ(deadline.Remaining(), seconds(6));
  EXPECT_FALSE(deadline.SleepFor(seconds(7)));  // cut after 6 s
  EXPECT_TRUE(deadline.Passed());
  EXPECT_FALSE(deadline.SleepFor(seconds(1)));  // passed: no sleep at all
  // The third sleep is recorded as zero: the deadline had passed, so SleepUntil got at_, which was
  // already now.
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<Clock::duration>{seconds(4), seconds(6), seconds(0)}));
}

TEST(DeadlineTest, ExceededIsOfKindDeadline) {
  const Error e = Deadline::Exceeded();
  EXPECT_EQ(e.text(), "context deadline exceeded");
  EXPECT_TRUE(e.Is(Error::Kind::kDeadline));
}

}  // namespace
}  // namespace vindle
