#include "app/internal/base/callback_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace vindle {
namespace {

TEST(CallbackGuardTest, KeepsTheFirstExceptionUntilRethrown) {
  CallbackGuard guard;
  EXPECT_EQ(guard.Run(0, [] { return 7; }), 7);
  EXPECT_FALSE(guard.caught());
  guard.RethrowIfCaught();  // nothing to throw

  // The library gets the stop value; the exception waits.
  EXPECT_EQ(guard.Run(0, []() -> int { throw std::bad_alloc(); }), 0);
  EXPECT_TRUE(guard.caught());
  guard.Run([] { throw std::runtime_error("later"); });
  EXPECT_EQ(guard.Run(-1, [] { return 8; }), 8);

  EXPECT_THROW(guard.RethrowIfCaught(), std::bad_alloc);
  EXPECT_FALSE(guard.caught());
  guard.RethrowIfCaught();  // thrown once only
}

}  // namespace
}  // namespace vindle
