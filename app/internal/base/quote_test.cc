#include "app/internal/base/quote.h"

#include <gtest/gtest.h>

namespace vindle {
namespace {

TEST(QuoteTest, EscapesControlQuoteAndMalformedBytes) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", R"("")"},
      {"printable kept", "https://h/a b", R"("https://h/a b")"},
      {"quote and backslash", "q\"b\\", R"("q\"b\\")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes and DEL", std::string("\0\x1f\x7f", 3),
       R"("\x00\x1f\x7f")"},
      {"well-formed UTF-8 kept", "\xc3\xa9\xe2\x82\xac",
       "\"\xc3\xa9\xe2\x82\xac\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"invalid byte, cut sequence", "\xff\xc3", R"("\xff\xc3")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lead byte then ASCII", "\xc3(", R"("\xc3(")"},
  };
  for (const auto& c : cases) {
    // The case name in the failure text tells which row failed, since EXPECT_EQ lets the loop run
    // on past a failure.
    EXPECT_EQ(Quote(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace vindle
