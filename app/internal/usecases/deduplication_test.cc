/*
 * Tests DeleteDuplicatesXmppServers against a fake resolver and a capturing logger. A table of
 * cases checks which entries are kept, which hosts are asked and in what order, and which warn
 * lines are written. Further tests check that each host reaches the resolver as a view into its
 * entry and that kept entries are moved. Others check that every lookup of one call gets the same
 * deadline, five seconds from the start, on the system clock or on a given fake clock.
 */
#include "app/internal/usecases/deduplication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/capturing_logger.h"
#include "testing/fake_clock.h"
#include "testing/fake_resolver.h"

namespace vindle {
namespace {

using test::FakeClock;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using test::CapturingLogger;
using test::FakeResolver;

// The warn line for an entry that does not split, as the capturing logger writes it, with the time
// shown as "T".
std::string BadFormat(const std::string& entry) {
  return R"({"level":"warn","time":"T","message":"invalid xmpp server format: )" +
         entry + R"("})";
}

// The warn line for a failed lookup: the fake resolver's error, which names the host, goes in the
// error field before the message.
std::string Unresolved(const std::string& host) {
  return R"({"level":"warn","error":"lookup )" + host +
         R"( on 127.0.0.53:53: no such host","time":"T","message":"couldn't resolve ip address )" +
         host + R"("})";
}

constexpr Ipv4Address k1 = {192, 0, 2, 1};
constexpr Ipv4Address k2 = {192, 0, 2, 2};
constexpr Ipv4Address k3 = {192, 0, 2, 3};

struct DedupCase {
  const char* name;
  Strings entries;
  std::map<std::string, std::vector<Ipv4Address>, std::less<>> answers;
  // An empty want stands for failure, so no case can expect an empty successful result.
  Strings want;  // empty: the stage fails
  // Every host the resolver is asked, in call order, repeats included; entries that do not split
  // never appear here.
  Strings want_asked;
  Strings want_lines;
};

TEST(DeleteDuplicatesXmppServersTest, Table) {
  // In "three entries over two addresses", x already brings k1 and k2, so y and z bring nothing
  // new and only x:a survives.
  const DedupCase cases[] = {
      {"shared address: the first survives",
       {"x:a", "y:a"},
       {{"x", {k1}}, {"y", {k1}}},
       {"x:a"},
       {"x", "y"},
       {}},
      {"a later entry brings a new address",
       {"x:a", "y:a"},
       {{"x", {k1}}, {"y", {k1, k2}}},
       {"x:a", "y:a"},
       {"x", "y"},
       {}},
      {"three entries over two addresses",
       {"x:a", "y:a", "z:a"},
       {{"x", {k1, k2}}, {"y", {k1}}, {"z", {k2}}},
       {"x:a"},
       {"x", "y", "z"},
       {}},
      {"same entry twice: looked up twice, kept once",
       {"x:a", "x:a"},
       {{"x", {k1}}},
       {"x:a"},
       {"x", "x"},
       {}},
      {"same entry twice, new address the second time: kept once",
       {"x:a", "y:a", "x:a"},
       {{"x", {k1, k3}}, {"y", {k2}}},
       {"x:a", "y:a"},
       {"x", "y", "x"},
       {}},
      {"same host in two clusters",
       {"x:b", "x:a"},
       {{"x", {k1}}},
       {"x:b"},
       {"x", "x"},
       {}},
      {"kept entries stay in input order",
       {"c:1", "b:1", "a:1", "d:1"},
       {{"a", {k1}}, {"b", {k2}}, {"c", {k3}}, {"d", {k1}}},
       {"c:1", "b:1", "a:1"},
       {"c", "b", "a", "d"},
       {}},
      {"malformed entries are never looked up",
       {"x:a:b", "plain", "", "::", "x:a", "a b:\xff:c"},
       {{"x", {k1}}},
       {"x:a"},
       {"x"},
       {BadFormat("x:a:b"), BadFormat("plain"), BadFormat(""), BadFormat("::"),
        BadFormat("a b:\\ufffd:c")}},
      {"failures are logged and skipped",
       {"gone:a", "x:a", ":b"},
       {{"x", {k1}}},
       {"x:a"},
       {"gone", "x", ""},
       {Unresolved("gone"), Unresolved("")}},
      {"all failing",
       {"gone:a", "bad:x:y"},
       {},
       {},
       {"gone"},
       {Unresolved("gone"), BadFormat("bad:x:y")}},
      {"line breaks in a host or cluster ID: unusable, never looked up",
       {"x\n:a", "x:a\r", "x:real\nBRIDGE_AUTH_PASSWORD=forged", "\r:a", "y:b"},
       {{"x", {k1}}, {"y", {k2}}},
       {"y:b"},
       {"y"},
       {BadFormat("x\\n:a"), BadFormat("x:a\\r"),
        BadFormat("x:real\\nBRIDGE_AUTH_PASSWORD=forged"), BadFormat("\\r:a")}},
      {"empty input", {}, {}, {}, {}, {}},
  };
  for (const DedupCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.answers = c.answers;
    CapturingLogger log;
    // c.entries is copied into the by-value parameter, so the table stays intact for the checks
    // below.
    Result<Strings> got =
        DeleteDuplicatesXmppServers(c.entries, resolver, log.logger());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "couldn't resolve any ip address");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_THAT(got.value(), ElementsAreArray(c.want));
    }
    EXPECT_THAT(resolver.asked, ElementsAreArray(c.want_asked));
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.want_lines));
  }
}

// Entries may be as long as a directory's text: each host goes to the
// resolver as a view of its entry, and the kept entries are the very texts
// that came in (moved, not copied).
TEST(DeleteDuplicatesXmppServersTest, HostsAreViewsAndKeptEntriesMoved) {
  // Entries 0 and 3 are the same text, so the second is dropped as a repeat. "gone" fails with the
  // one warn line, and x resolves to k2, so entries 0 and 2 are kept.
  Strings entries = {
      std::string(1000, 'h') + ":a", "gone:" + std::string(100, 'b'),
      "x:" + std::string(1000, 'c'), std::string(1000, 'h') + ":a"};
  std::vector<const char*> buffers;
  for (const std::string& e : entries) buffers.push_back(e.data());
  FakeResolver resolver;
  resolver.answers = {{std::string(1000, 'h'), {k1}}, {"x", {k2}}};
  CapturingLogger log;
  Result<Strings> got =
      DeleteDuplicatesXmppServers(std::move(entries), resolver, log.logger());
  ASSERT_TRUE(got.ok());
  // Each host starts at the beginning of its entry, so a view of the host shares the entry's data
  // pointer; all four entries are looked up.
  EXPECT_EQ(resolver.asked_at, buffers);
  ASSERT_EQ(got.value().size(), 2u);
  // The same buffer address shows the kept text was moved; at a thousand bytes each text lives on
  // the heap, so a copy would have a new address.
  EXPECT_EQ(got.value()[0].data(), buffers[0]);
  EXPECT_EQ(got.value()[1].data(), buffers[2]);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// On the system clock: the shared deadline must fall between five seconds after the time read
// before the call and five seconds after the time read after it.
TEST(DeleteDuplicatesXmppServersTest, OneDeadlineForAllLookups) {
  FakeResolver resolver;
  resolver.answers = {{"x", {k1}}, {"y", {k2}}, {"z", {k3}}};
  CapturingLogger log;
  auto before = std::chrono::steady_clock::now();
  Result<Strings> got = DeleteDuplicatesXmppServers(
      {"x:a", "y:a", "gone:a", "z:a"}, resolver, log.logger());
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.ok());
  // Four deadlines, because the failed "gone" lookup still gets one.
  ASSERT_EQ(resolver.deadlines.size(), 4u);
  for (const auto& d : resolver.deadlines) {
    EXPECT_EQ(d, resolver.deadlines[0]);
  }
  EXPECT_GE(resolver.deadlines[0], before + std::chrono::seconds(5));
  EXPECT_LE(resolver.deadlines[0], after + std::chrono::seconds(5));
}

// The deadline is read from the stage's clock: five seconds from the start,
// the same for every lookup.
TEST(DeleteDuplicatesXmppServersTest, DeadlineOnTheGivenClock) {
  FakeResolver resolver;
  resolver.answers = {{"x", {k1}}, {"y", {k2}}};
  CapturingLogger log;
  FakeClock clock;
  // The fake clock is moved off its first reading, so a deadline equal to start plus five seconds
  // can only have come from this clock.
  clock.Advance(std::chrono::hours(1));
  const auto start = clock.Now();
  Result<Strings> got = DeleteDuplicatesXmppServers(
      {"x:a", "gone:a", "y:a"}, resolver, clock, log.logger());
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(resolver.deadlines, ElementsAre(start + std::chrono::seconds(5),
                                              start + std::chrono::seconds(5),
                                              start + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vindle
