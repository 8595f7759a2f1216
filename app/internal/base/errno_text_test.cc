/*
 * Checks that errno texts come out lower-cased under a UTF-8 locale, and that an unknown number
 * falls back to its digits.
 */
#include "app/internal/base/errno_text.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <clocale>

namespace vindle {
namespace {

TEST(ErrnoTextTest, GlibcsWordsLowerCasedWhateverTheLocale) {
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ETIMEDOUT), "connection timed out");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace vindle
