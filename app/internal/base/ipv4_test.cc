/*
 * Table test of the strict IPv4 parser: valid edge addresses, then out-of-range, leading-zero,
 * wrong-count, stray-space, hex and IPv6-mapped forms, all rejected.
 */
#include "app/internal/base/ipv4.h"

#include <gtest/gtest.h>

namespace vindle {
namespace {

TEST(ParseIpv4LiteralTest, Table) {
  const struct {
    std::string text;
    std::optional<Ipv4Address> want;
  } cases[] = {
      {"192.0.2.1", Ipv4Address{192, 0, 2, 1}},
      {"0.0.0.0", Ipv4Address{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4Address{255, 255, 255, 255}},
      {"256.0.0.1", std::nullopt},
      {"01.2.3.4", std::nullopt},  // octal to some readers
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"::ffff:1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the text names the failing case; nullopt compares equal only to nullopt.
    EXPECT_EQ(ParseIpv4Literal(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vindle
