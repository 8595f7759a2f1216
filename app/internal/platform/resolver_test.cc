/*
 * Tests ParseIpv4Literal with a table and CaresResolver end to end against local DNS servers:
 * dnsmasq serving a fixed zone, an address nobody answers on, and a silent server. The fixture
 * isolates networking and resolver files once for the suite. Tests compare exact error texts,
 * which carry the host, the server consulted and the reason. The timing tests check that a
 * deadline cuts a lookup promptly and that a cut lookup leaves the resolver usable.
 */
#include "app/internal/platform/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "testing/dns_servers.h"
#include "testing/private_network.h"

namespace vindle {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
    EXPECT_EQ(ParseIpv4Literal(c.text), c.want) << c.text;
  }
}

// The addresses are formatted and sorted, so checks do not depend on the order the server lists
// them in.
std::vector<std::string> Texts(const std::vector<Ipv4Address>& addresses) {
  std::vector<std::string> out;
  for (const Ipv4Address& a : addresses) out.push_back(FormatIpv4(a));
  std::sort(out.begin(), out.end());
  return out;
}

CaresResolverOptions WithServers(std::string servers) {
  CaresResolverOptions options;
  options.servers = std::move(servers);
  return options;
}

// Every test of this suite runs in its own network and mount namespace, with
// dnsmasq on 127.0.0.53:53 and the system's resolver files replaced, so no
// query can reach the machine's DNS server.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status entered = sandbox::EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
    // Unset so that variables from the outer environment cannot change lookups. Only the test that
    // needs CARES_HOSTS sets it again.
    for (const char* name : {"LOCALDOMAIN", "RES_OPTIONS", "CARES_HOSTS"}) {
      unsetenv(name);
    }
    // /etc/hosts supplies local.only, a name dnsmasq does not serve, so its answer can only come
    // from the file.
    const std::pair<std::string, std::string> files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.53\n"},
        {"/etc/hosts", "127.0.0.1 localhost\n198.51.100.7 local.only\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& [target, text] : files) {
      Status s = sandbox::BindMount(sandbox::WriteTempFile(text), target);
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
    // The zone has one name with one address, one with two, and one with only an IPv6 address.
    auto dns = sandbox::Dnsmasq::Start(
        "127.0.0.53", sandbox::WriteTempFile("192.0.2.10 one.test\n"
                                             "192.0.2.11 two.test\n"
                                             "192.0.2.12 two.test\n"
                                             "2001:db8::1 v6only.test\n"));
    ASSERT_TRUE(dns.ok()) << dns.error().text();
    // Released into a raw static so the server runs for the whole suite. TearDownTestSuite deletes
    // it.
    dnsmasq_ = std::move(dns.value()).release();
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }

  // Five seconds is ample for local answers, so deadlines matter only in the tests that set their
  // own.
  static Deadline Soon() { return Clock::now() + std::chrono::seconds(5); }

  static sandbox::Dnsmasq* dnsmasq_;
};
sandbox::Dnsmasq* ResolverTest::dnsmasq_ = nullptr;

// The server is named only when DNS gave the failure. v6only.test's answer has no IPv4 address and
// reads as no such host. elsewhere.example is outside dnsmasq's zone and gets a code in Reason's
// "server misbehaving" group. Rejected names and the empty host carry no " on ..." part.
TEST_F(ResolverTest, AnswersAndFailures) {
  const struct {
    std::string host;
    std::vector<std::string> want;  // sorted
    std::string want_error;
  } cases[] = {
      {"one.test", {"192.0.2.10"}, ""},
      {"two.test", {"192.0.2.11", "192.0.2.12"}, ""},
      {"ONE.test.", {"192.0.2.10"}, ""},
      {"local.only", {"198.51.100.7"}, ""},  // from the hosts file
      {"192.0.2.99", {"192.0.2.99"}, ""},
      {"v6only.test", {}, "lookup v6only.test on 127.0.0.53:53: no such host"},
      {"missing.test",
       {},
       "lookup missing.test on 127.0.0.53:53: no such host"},
      {"", {}, "lookup : no such host"},
      {"elsewhere.example",
       {},
       "lookup elsewhere.example on 127.0.0.53:53: server misbehaving"},
      // Never sent: c-ares would read these as something else.
      {"a b", {}, "lookup a b: no such host"},
      {"one\\.test", {}, "lookup one\\.test: no such host"},
      {"caf\xC3\xA9.test", {}, "lookup caf\xC3\xA9.test: no such host"},
      {"one..test", {}, "lookup one..test: no such host"},
      {std::string(64, 'a') + ".test",
       {},
       "lookup " + std::string(64, 'a') + ".test: no such host"},
  };
  CaresResolver resolver;
  for (const auto& c : cases) {
    SCOPED_TRACE("host: " + c.host);
    // One resolver serves every row, so each row also checks that the channel is fit after the
    // previous lookup.
    Result<std::vector<Ipv4Address>> got = resolver.LookupIpv4(c.host, Soon());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_THAT(Texts(got.value()), ElementsAreArray(c.want));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

// Only the resolver built with hosts_from_environment may see the CARES_HOSTS file.
TEST_F(ResolverTest, HostsFileFromEnvironmentOnlyWhenAsked) {
  setenv("CARES_HOSTS",
         sandbox::WriteTempFile("203.0.113.5 elsewhere.example\n").c_str(), 1);
  CaresResolverOptions options;
  options.hosts_from_environment = true;
  CaresResolver from_env(options);
  Result<std::vector<Ipv4Address>> got =
      from_env.LookupIpv4("elsewhere.example", Soon());
  // The tool's resolver keeps to /etc/hosts.
  CaresResolver tool;
  Result<std::vector<Ipv4Address>> ignored =
      tool.LookupIpv4("elsewhere.example", Soon());
  // Unset before any ASSERT, so a failing check cannot leave the variable set for later tests.
  unsetenv("CARES_HOSTS");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_THAT(Texts(got.value()), ElementsAre("203.0.113.5"));
  EXPECT_FALSE(ignored.ok());
}

TEST_F(ResolverTest, ConnectionRefused) {
  CaresResolver resolver(WithServers("127.0.0.55:53"));
  Result<std::vector<Ipv4Address>> got =
      resolver.LookupIpv4("one.test", Soon());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "lookup one.test on 127.0.0.55:53: connection refused");
}

// A 300 ms deadline against a server that never answers. The lookup must end at or after the
// deadline, since waits round up, and within 200 ms of it, with kDeadline.
TEST_F(ResolverTest, SilentServerCostsOneDeadline) {
  auto silent = sandbox::SilentDnsServer::Start("127.0.0.54");
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  CaresResolver resolver(WithServers("127.0.0.54:53"));
  const auto start = Clock::now();
  const Deadline deadline = start + milliseconds(300);

  Result<std::vector<Ipv4Address>> cut =
      resolver.LookupIpv4("one.test", deadline);
  const auto cut_at = Clock::now();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            "lookup one.test on 127.0.0.54:53: i/o timeout");
  EXPECT_TRUE(cut.error().Is(Error::Kind::kDeadline));
  EXPECT_GE(cut_at, deadline);
  EXPECT_LT(cut_at, deadline + milliseconds(200));

  // Afterwards every name fails at once; literals and the empty host do not
  // depend on the deadline.
  Result<std::vector<Ipv4Address>> late =
      resolver.LookupIpv4("two.test", deadline);
  ASSERT_FALSE(late.ok());
  // No server appears because the deadline check in LookupIpv4 fires before any query is sent.
  EXPECT_EQ(late.error().text(), "lookup two.test: i/o timeout");
  Result<std::vector<Ipv4Address>> literal =
      resolver.LookupIpv4("192.0.2.7", deadline);
  ASSERT_TRUE(literal.ok());
  EXPECT_THAT(Texts(literal.value()), ElementsAre("192.0.2.7"));
  Result<std::vector<Ipv4Address>> empty = resolver.LookupIpv4("", deadline);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "lookup : no such host");
  // All three late calls together must take under 50 ms, so none of them waited on the network.
  EXPECT_LT(Clock::now(), cut_at + milliseconds(50));
}

TEST_F(ResolverTest, LateAnswersDoNotLeakIntoTheNextLookup) {
  // Lookups cut while their answer is on the way leave the channel fit for
  // the next one, which gets its own answer.
  CaresResolver resolver;
  // A 50 µs deadline may cut the lookup while dnsmasq's answer is in flight, or the lookup may
  // finish first. So the error text is checked only when the lookup fails.
  for (int i = 0; i < 20; ++i) {
    Result<std::vector<Ipv4Address>> cut = resolver.LookupIpv4(
        "one.test", Clock::now() + std::chrono::microseconds(50));
    if (!cut.ok()) {
      EXPECT_EQ(cut.error().text(),
                "lookup one.test on 127.0.0.53:53: i/o timeout");
    }
    Result<std::vector<Ipv4Address>> next =
        resolver.LookupIpv4("two.test", Soon());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_THAT(Texts(next.value()), ElementsAre("192.0.2.11", "192.0.2.12"));
  }
}

}  // namespace
}  // namespace vindle
