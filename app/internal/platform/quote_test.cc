#include "app/internal/platform/quote.h"

#include <gtest/gtest.h>

namespace vindle {
namespace {

TEST(QuoteTest, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"", R"("")"}, Case{"https://h/a b", R"("https://h/a b")"},
           Case{"q\"b\\", R"("q\"b\\")"},
           Case{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           Case{std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
           Case{"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
           Case{"\xc2\x85", R"("\u0085")"}, Case{"\xff\xc3", R"("\xff\xc3")"},
           Case{"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
       }) {
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace vindle
