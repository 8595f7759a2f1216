/*
 * Runs HostsFileIpv4 over one hosts text built to hold every line shape the parser must handle:
 * comments, tabs and carriage returns, leading blanks, several names per line, repeated names, and
 * addresses in odd forms. It also holds bytes DNS would reject, very long names, embedded NULs and
 * a last line without a line feed. Each case names a host and the addresses expected, in file
 * order.
 */
#include "app/internal/platform/dns/hosts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vindle {
namespace {

using ::testing::ElementsAreArray;

using namespace std::string_literals;

TEST(HostsFileIpv4Test, Table) {
  // 64 bytes, one more than a DNS label may hold.
  const std::string long_label(64, 'l');
  // 250 + 5 = 255 bytes, past the 253 DNS allows.
  const std::string long_name = std::string(250, 'n') + ".test";
  // 1 << 20 bytes, to show that names have no length limit.
  const std::string huge_name(1 << 20, 'h');
  // The s suffix makes a std::string of the literal's full length, so the NULs inside it survive.
  // The carriage return on the Twice.Test line is a separator, so alias.test still matches.
  std::string hosts =
      "127.0.0.1 localhost\n"
      "198.51.100.1 0127.0.0.1\n"
      "198.51.100.2 twice.test\n"
      "198.51.100.3\tTwice.Test alias.test\r\n"
      "010.0.0.1 zeros.test\n"
      "0x7f.0.0.1 hex.test\n"
      "2001:db8::1 v6.test\n"
      "  198.51.100.9 indented.test # later.test\n"
      "#198.51.100.8 commented.test\n"
      "198.51.100.10#glued.test\n"
      "198.51.100.20 m\u00e9dia.test ms+1.test under_score.test\n"
      "198.51.100.23 ctl\x01.test\n"
      "198.51.100.24 before\0after.test\n"
      "198.51.100.25\0 nul-after-address.test\n"
      "198.51.100.26 next.test\n"s;
  // Appended after the literal because these names are built at run time.
  hosts += "198.51.100.21 " + long_label + ".test " + long_name + "\n";
  hosts += "198.51.100.22 " + huge_name + "\n";
  hosts += "198.51.100.11 last.test";  // no final line feed
  // Hosts that hold a NUL use the s suffix too, so the NUL and what follows reach HostsFileIpv4.
  // "localhost\0"s is 10 bytes and matches no field, although "localhost" alone would.
  const struct {
    const char* name;
    std::string host;
    std::vector<Ipv4Address> want;
  } cases[] = {
      {"numeric name", "0127.0.0.1", {{198, 51, 100, 1}}},
      {"every line counts, in order",
       "twice.test",
       {{198, 51, 100, 2}, {198, 51, 100, 3}}},
      {"case does not matter",
       "TWICE.test",
       {{198, 51, 100, 2}, {198, 51, 100, 3}}},
      {"alias", "alias.test", {{198, 51, 100, 3}}},
      {"address read as c-ares reads it", "zeros.test", {{10, 0, 0, 1}}},
      {"hex address skipped", "hex.test", {}},
      {"IPv6 address skipped", "v6.test", {}},
      {"leading blanks", "indented.test", {{198, 51, 100, 9}}},
      {"name after a comment mark", "later.test", {}},
      {"commented-out line", "commented.test", {}},
      {"comment glued to the address", "glued.test", {}},
      {"last line without line feed", "last.test", {{198, 51, 100, 11}}},
      {"address is no name", "198.51.100.1", {}},
      {"unknown", "missing.test", {}},
      // Names DNS would not take.
      {"UTF-8", "m\u00e9dia.test", {{198, 51, 100, 20}}},
      {"ASCII case folded beside UTF-8",
       "M\u00e9DIA.Test",
       {{198, 51, 100, 20}}},
      {"accented letter not folded", "m\u00c9dia.test", {}},
      {"plus", "ms+1.test", {{198, 51, 100, 20}}},
      {"underscore", "under_score.test", {{198, 51, 100, 20}}},
      {"64-byte label", long_label + ".test", {{198, 51, 100, 21}}},
      {"name over 253 bytes", long_name, {{198, 51, 100, 21}}},
      {"name of 1 MiB", huge_name, {{198, 51, 100, 22}}},
      {"control byte", "ctl\x01.test", {{198, 51, 100, 23}}},
      // A NUL ends the line; a name holding one, or a blank, matches
      // nothing.
      {"name before a NUL", "before", {{198, 51, 100, 24}}},
      {"name after a NUL", "after.test", {}},
      {"name holding the NUL", "before\0after.test"s, {}},
      {"NUL glued to the address", "nul-after-address.test", {}},
      {"line after a NUL", "next.test", {{198, 51, 100, 26}}},
      {"name holding a blank", "m\u00e9dia.test ms+1.test", {}},
      {"name holding a NUL then a known name", "localhost\0"s, {}},
      {"empty name", "", {}},
  };
  // hosts converts to a string_view of its whole length, NULs included.
  for (const auto& c : cases) {
    EXPECT_THAT(HostsFileIpv4(hosts, c.host), ElementsAreArray(c.want))
        << c.name;
  }
}

}  // namespace
}  // namespace vindle
