/*
 * Checks ParseResolvConf against a table of resolv.conf texts, and ServerWait against a table of
 * timeouts and server counts. Each parse case uses designated initializers to give only the fields
 * it expects to differ from the defaults. Every field of the result is compared, so each case also
 * asserts that nothing else changed. The cases cover server forms and limits, lines that are
 * passed over, search and domain lines replacing each other, and the host-name fallback. They also
 * cover option parsing with its caps, atoi-style reading, four-bit ndots, and a NUL cutting a line
 * short.
 */
#include "app/internal/platform/dns/resolv_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vindle {
namespace {

using ::testing::ElementsAreArray;

using namespace std::string_literals;

// What the C library's resolver makes of each file: the same servers,
// search list and options, the same defaults and caps.
TEST(ParseResolvConfTest, Table) {
  // The member defaults mirror ResolvConf's own defaults plus the fallback server, so an empty
  // text expects exactly these values.
  const struct {
    const char* name;
    std::string text;
    // Has no dot, so no search domain is derived unless a case sets another host name.
    std::string host_name = "sandbox";
    // The server ParseResolvConf supplies when no line gives a valid one.
    std::vector<std::string> servers = {"127.0.0.1:53"};
    std::vector<std::string> search = {};
    int ndots = 1;
    int timeout = 5;
    int attempts = 2;
    bool rotate = false;
    bool no_tld_query = false;
  } cases[] = {
      {.name = "empty: the local server, the defaults", .text = ""},
      {.name = "servers in order, the first three",
       .text = "nameserver 127.0.0.60\nnameserver ::1\n"
               "nameserver 127.0.0.61\nnameserver 127.0.0.62\n",
       .servers = {"127.0.0.60:53", "[::1]:53", "127.0.0.61:53"}},
      {.name = "server forms and what follows them",
       .text = "nameserver 127.1 # the first\n"
               "nameserver\tfe80::1%eth0\n"
               "nameserver 0x7f.0.0.2\ttrailing words\n",
       .servers = {"127.0.0.1:53", "[fe80::1]:53", "127.0.0.2:53"}},
      {.name = "lines that do not count",
       .text = " nameserver 127.0.0.60\n#nameserver 127.0.0.61\n"
               ";nameserver 127.0.0.62\nnameserver 127.0.0.63x\n"
               "nameserver 127.0.0.64\r\nnameserver\n"
               "nameservers 127.0.0.65\nNAMESERVER 127.0.0.66\n"
               "nameserver 127.0.0.67\n"
               "  options rotate\noptions\n",
       .servers = {"127.0.0.67:53"}},
      {.name = "search list",
       .text = "search a.test  b.test\tc.test\n",
       .search = {"a.test", "b.test", "c.test"}},
      {.name = "the last of search and domain wins",
       .text = "search a.test b.test\ndomain c.test d.test\n",
       .search = {"c.test"}},
      {.name = "domain then search",
       .text = "domain c.test\nsearch a.test b.test\nsearch\n",
       .search = {"a.test", "b.test"}},
      {.name = "search list words kept as written",
       .text = "search . a.test. #b\n",
       .search = {".", "a.test.", "#b"}},
      {.name = "more than six domains",
       .text = "search d1 d2 d3 d4 d5 d6 d7 d8\n",
       .search = {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
      {.name = "domain from the host name",
       .text = "",
       .host_name = "box.corp.test",
       .search = {"corp.test"}},
      {.name = "search over the host name",
       .text = "search a.test\n",
       .host_name = "box.corp.test",
       .search = {"a.test"}},
      {.name = "options",
       .text = "options ndots:3 timeout:1\tattempts:4 rotate no-tld-query\n",
       .ndots = 3,
       .timeout = 1,
       .attempts = 4,
       .rotate = true,
       .no_tld_query = true},
      {.name = "options over several lines, the last winning",
       .text = "options timeout:2 ndots:2\noptions timeout:3 no_tld_query\n",
       .ndots = 2,
       .timeout = 3,
       .no_tld_query = true},
      {.name = "caps",
       .text = "options ndots:16 timeout:31 attempts:6\n",
       .ndots = 15,
       .timeout = 30,
       .attempts = 5},
      {.name = "far past the caps",
       .text = "options ndots:99999999999 timeout:99999999999 "
               "attempts:99999999999\n",
       .ndots = 15,
       .timeout = 30,
       .attempts = 5},
      {.name = "zeros",
       .text = "options ndots:0 timeout:0 attempts:0\n",
       .ndots = 0,
       .timeout = 0,
       .attempts = 0},
      {.name = "negative: ndots in four bits",
       .text = "options ndots:-1 timeout:-2 attempts:-3\n",
       .ndots = 15,
       .timeout = -2,
       .attempts = -3},
      {.name = "read as atoi reads",
       .text = "options ndots:2x timeout:x attempts:+3\n",
       .ndots = 2,
       .timeout = 0,
       .attempts = 3},
      {.name = "options by their beginning; others passed over",
       .text = "options rotated edns0 single-request use-vc debug ndots\n",
       .rotate = true},
      {.name = "a NUL ends its line",
       .text = "options timeout:1\0 attempts:5\nnameserver 127.0.0.60\n"s,
       .servers = {"127.0.0.60:53"},
       .timeout = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case parses from scratch. The string_view built from c.text keeps embedded NULs, which
    // the s suffix on the last case's literal preserves.
    const ResolvConf conf = ParseResolvConf(c.text, c.host_name);
    EXPECT_THAT(conf.servers, ElementsAreArray(c.servers));
    EXPECT_THAT(conf.search, ElementsAreArray(c.search));
    // ndots is compared after the four-bit rule: "ndots:-1" expects 15, and "ndots:99999999999"
    // saturates to INT_MAX before the cap makes it 15.
    EXPECT_EQ(conf.ndots, c.ndots);
    EXPECT_EQ(conf.timeout_seconds, c.timeout);
    EXPECT_EQ(conf.attempts, c.attempts);
    EXPECT_EQ(conf.rotate, c.rotate);
    EXPECT_EQ(conf.no_tld_query, c.no_tld_query);
  }
}

// The wait on each server, as the C library reckons it.
TEST(ServerWaitTest, Table) {
  // For example, {30, 3} gives 30, 60 / 3 = 20 and 120 / 3 = 40. {1, 3} gives 1, then 2 / 3 = 0
  // raised to 1, then 4 / 3 = 1. {0, 2} and {-2, 3} give 1 throughout.
  const struct {
    int timeout;
    int servers;
    std::vector<int> want;  // seconds, by server
  } cases[] = {
      {5, 1, {5}},       {1, 2, {1, 1}},    {2, 2, {2, 2}},
      {3, 3, {3, 2, 4}}, {5, 3, {5, 3, 6}}, {30, 3, {30, 20, 40}},
      {1, 3, {1, 1, 1}}, {0, 2, {1, 1}},    {-2, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    ResolvConf conf;
    conf.timeout_seconds = c.timeout;
    // ServerWait reads only the number of servers, so every entry can be the same address.
    conf.servers.assign(c.servers, "127.0.0.1:53");
    std::vector<int> got;
    // Server indices run from 0 to count minus 1, matching the positions in want.
    for (int i = 0; i < c.servers; ++i) {
      got.push_back(static_cast<int>(ServerWait(conf, i).count()));
    }
    EXPECT_THAT(got, ElementsAreArray(c.want))
        << "timeout " << c.timeout << ", " << c.servers << " servers";
  }
}

}  // namespace
}  // namespace vindle
