#include "app/internal/platform/dns/hosts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vindle {
namespace {

using ::testing::ElementsAreArray;

TEST(HostsFileIpv4Test, Table) {
  const std::string hosts =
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
      "198.51.100.11 last.test";  // no final line feed
  const struct {
    const char* name;
    const char* host;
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
  };
  for (const auto& c : cases) {
    EXPECT_THAT(HostsFileIpv4(hosts, c.host), ElementsAreArray(c.want))
        << c.name;
  }
}

}  // namespace
}  // namespace vindle
