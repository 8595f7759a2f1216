/*
 * Tests the UTF-8 helpers at their boundaries: the edges of each length class and of the surrogate
 * gap, overlong forms, the top code point and the first value past it, and cut-off or broken
 * sequences. It also checks FirstInvalid's offsets, and round-trips AppendCodePoint through
 * SequenceLength, including the values it replaces.
 */
#include "app/internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vindle::utf8 {
namespace {

struct SequenceCase {
  const char* name;
  std::string bytes;
  size_t length;  // 0: no well-formed sequence at the start
  uint32_t code_point;
};

TEST(Utf8Test, SequenceLengthFollowsTheStandardsTable) {
  const SequenceCase cases[] = {
      {"two_bytes", "\xC3\xA9", 2, 0xE9},
      {"three_bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four_bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"lowest_two_byte", "\xC2\x80", 2, 0x80},
      {"highest_code_point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"last_before_surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"first_after_surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"ascii_is_no_sequence", "a", 0, 0},
      {"lone_continuation", "\x80", 0, 0},
      {"overlong_two_byte", "\xC0\xAF", 0, 0},
      {"overlong_c1", "\xC1\xBF", 0, 0},
      {"overlong_three_byte", "\xE0\x9F\xBF", 0, 0},
      {"overlong_four_byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above_u10ffff", "\xF4\x90\x80\x80", 0, 0},
      {"f5_lead", "\xF5\x80\x80\x80", 0, 0},
      {"lead_then_ascii", "\xC3(", 0, 0},
      {"cut_short", "\xE2\x82", 0, 0},
      {"third_byte_not_continuation", "\xE2\x82(", 0, 0},
  };
  for (const SequenceCase& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(SequenceLength(c.bytes, &cp), c.length) << c.name;
    // The code point is compared only for accepted sequences, since SequenceLength returns 0
    // before it writes cp.
    if (c.length > 0) {
      EXPECT_EQ(cp, c.code_point) << c.name;
    }
  }
}

TEST(Utf8Test, FirstInvalidPointsAtTheFirstBadByte) {
  EXPECT_EQ(FirstInvalid(""), std::string_view::npos);
  EXPECT_EQ(FirstInvalid("plain ascii"), std::string_view::npos);
  EXPECT_EQ(FirstInvalid("caf\xC3\xA9 \xF0\x9F\x98\x80"),
            std::string_view::npos);
  EXPECT_EQ(FirstInvalid("\xC3("), 0u);
  // The result is 4, not 2: the two bytes after "ab" form one well-formed sequence, so the scan
  // first stops at the last byte.
  EXPECT_EQ(FirstInvalid("ab\xC3\xA9\xFF"), 4u);
  EXPECT_EQ(FirstInvalid("ab\xE2\x82"), 2u);  // cut off at the end
}

TEST(Utf8Test, AppendCodePointRoundTripsAndRepairs) {
  for (uint32_t cp :
       {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendCodePoint(&s, cp);
    uint32_t back = 0;
    // SequenceLength returns 0 for ASCII, so a code point below 0x80 is checked as the single byte
    // itself.
    if (cp < 0x80) {
      EXPECT_EQ(s, std::string(1, static_cast<char>(cp)));
      continue;
    }
    // Equality with s.size() shows one sequence covers the whole output, with no bytes left over.
    EXPECT_EQ(SequenceLength(s, &back), s.size()) << cp;
    EXPECT_EQ(back, cp);
  }
  for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string s;
    AppendCodePoint(&s, bad);
    EXPECT_EQ(s, kReplacement) << bad;
  }
}

}  // namespace
}  // namespace vindle::utf8
