/*
 * Checks DnsSearch against a table of cases. Each case gives a name, a search list, ndots, the
 * no-tld-query flag and the outcome of each name that exists. The stub passed as `ask` records
 * every name it is handed, in call order, and answers from the case's map. Each case therefore
 * checks both the order of the questions and the position returned for the outcome that stands.
 * Every case builds a fresh ResolvConf and leaves servers, timeout, attempts and rotate at their
 * defaults.
 */
#include "app/internal/platform/dns/dns_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vindle {
namespace {

using ::testing::ElementsAreArray;

using O = DnsOutcome;

// The names asked about, in order, and whose outcome stands, as the C
// library's resolver has them (the same resolv.conf, the same answers).
// Names not in `outcomes` do not exist.
TEST(DnsSearchTest, Table) {
  // Four labels of 63, 63, 63 and 60 bytes joined by three dots make 252 bytes, which is a domain
  // name on its own. Appended to "h." it grows to 254 bytes, past the 253 that IsDomainName
  // allows, so the last case expects it passed over.
  const std::string long_domain =
      std::string(63, 'd') + "." + std::string(63, 'e') + "." +
      std::string(63, 'f') + "." + std::string(60, 'g');
  // A const array of an unnamed struct with a default member initializer is still an aggregate, so
  // each case is brace-initialized by position.
  const struct {
    const char* name;
    std::string host;
    std::vector<std::string> search;
    int ndots;
    std::map<std::string, O> outcomes;
    std::vector<std::string> want_asked;
    // An index into want_asked. In "no data stands over a server failure", h.a.test gets SERVFAIL,
    // h.b.test has no data and h does not exist, so position 1 stands, because no data outranks a
    // server failure.
    size_t want_standing;  // npos: none asked
    // Defaulted, so only the no-tld-query cases give an eighth value.
    bool no_tld_query = false;
  } cases[] = {
      {"no dot: the search list first",
       "h",
       {"a.test", "b.test"},
       1,
       {},
       {"h.a.test", "h.b.test", "h"},
       2},
      {"found in the second domain",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.b.test", O::kAnswered}},
       {"h.a.test", "h.b.test"},
       1},
      {"enough dots: as it is first",
       "h.x",
       {"a.test", "b.test"},
       1,
       {},
       {"h.x", "h.x.a.test", "h.x.b.test"},
       0},
      {"enough dots, answered as it is",
       "h.x",
       {"a.test"},
       1,
       {{"h.x", O::kAnswered}},
       {"h.x"},
       0},
      {"too few dots for ndots:2",
       "h.x",
       {"a.test", "b.test"},
       2,
       {},
       {"h.x.a.test", "h.x.b.test", "h.x"},
       2},
      {"ndots:0: even no dot is enough",
       "h",
       {"a.test"},
       0,
       {},
       {"h", "h.a.test"},
       0},
      {"final dot: as it is only", "h.", {"a.test"}, 1, {}, {"h."}, 0},
      {"no search list", "h", {}, 1, {}, {"h"}, 0},
      {"no data: the search goes on, and no data stands",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.a.test", O::kNoData}},
       {"h.a.test", "h.b.test", "h"},
       0},
      {"server failure: the search goes on, and it stands",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.a.test", O::kServerFailure}},
       {"h.a.test", "h.b.test", "h"},
       0},
      {"no data stands over a server failure",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.a.test", O::kServerFailure}, {"h.b.test", O::kNoData}},
       {"h.a.test", "h.b.test", "h"},
       1},
      {"time-out: the search list ends, as it is still asked",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.a.test", O::kFailed}},
       {"h.a.test", "h"},
       1},
      {"time-out as it is first: the search list still follows, and it stands",
       "h.x",
       {"a.test", "b.test"},
       1,
       {{"h.x", O::kFailed}, {"h.x.a.test", O::kFailed}},
       {"h.x", "h.x.a.test"},
       0},
      {"unreachable: ends at once",
       "h",
       {"a.test", "b.test"},
       1,
       {{"h.a.test", O::kUnreachable}},
       {"h.a.test"},
       0},
      {"the root on the list stands for as it is",
       "h",
       {".", "a.test.", "b.test"},
       1,
       {},
       {"h.", "h.a.test.", "h.b.test"},
       2},
      {"no-tld-query: a name without a dot is not asked as it is",
       "h",
       {"a.test"},
       1,
       {},
       {"h.a.test"},
       0,
       true},
      {"no-tld-query leaves names with a dot alone",
       "h.x",
       {"a.test"},
       2,
       {},
       {"h.x.a.test", "h.x"},
       1,
       true},
      {"no-tld-query without a search list", "h", {}, 1, {}, {"h"}, 0, true},
      {"domains no server may be asked about are passed over",
       "h",
       {"#c", "a b", long_domain, "a.test"},
       1,
       {},
       {"h.a.test", "h"},
       1},
  };
  // Each case gets its own ResolvConf and its own record of names, so nothing carries over from
  // one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    conf.search = c.search;
    conf.ndots = c.ndots;
    conf.no_tld_query = c.no_tld_query;
    std::vector<std::string> asked;
    // The lambda captures `asked` and the case by reference, so after the call `asked` holds every
    // name handed to it, in call order.
    const size_t standing =
        DnsSearch(conf, c.host, [&](const std::string& name) {
          asked.push_back(name);
          auto it = c.outcomes.find(name);
          // Any name missing from the map answers NXDOMAIN, so a case lists only names that exist,
          // fail or lack data. In "time-out: the search list ends", h.a.test returns kFailed, the
          // search list stops, and h is still asked.
          return it == c.outcomes.end() ? O::kNoSuchName : it->second;
        });
    EXPECT_THAT(asked, ElementsAreArray(c.want_asked));
    EXPECT_EQ(standing, c.want_standing);
  }
}

}  // namespace
}  // namespace vindle
