#include "app/internal/platform/dns/cares_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include "testing/dns_servers.h"
#include "testing/failing_allocation.h"
#include "testing/fake_clock.h"
#include "testing/private_network.h"

namespace vindle {
namespace {

using test::FakeClock;

using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::string_literals;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<std::string> Texts(const std::vector<Ipv4Address>& addresses) {
  std::vector<std::string> out;
  for (const Ipv4Address& a : addresses) out.push_back(FormatIpv4(a));
  std::sort(out.begin(), out.end());
  return out;
}

// A lookup gave the addresses `want` (in any order) when `want_error` is
// empty, and failed with the text `want_error` otherwise.
void ExpectLookup(const Result<std::vector<Ipv4Address>>& got,
                  const std::vector<std::string>& want,
                  const std::string& want_error) {
  if (want_error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_THAT(Texts(got.value()), ElementsAreArray(want));
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), want_error);
  }
}

// Names the hosts file of the suite holds and no DNS server is asked about:
// a label of 64 bytes, and a name of 255.
std::string LongLabelName() { return std::string(64, 'l') + ".test"; }
std::string LongName() {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." +
         std::string(63, 'c') + "." + std::string(63, 'd');
}

CaresResolverOptions WithServers(std::string servers) {
  CaresResolverOptions options;
  options.servers = std::move(servers);
  return options;
}

// A DNS server on address:53 that answers every query without a record,
// with the given rcode: 3 for "no such name", 0 for a name without
// addresses.
class NoAddressServer {
 public:
  NoAddressServer(const char* address, int rcode) : rcode_(rcode) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, address, &sin.sin_addr);
    bound_ = fd_ >= 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~NoAddressServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void Serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      // Header and question only: QR and RA set, our rcode, no records.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && buf[end] != 0) end += buf[end] + 1;
      end += 5;  // the root label, type and class
      if (end > static_cast<size_t>(n)) continue;
      buf[2] |= 0x80;
      buf[3] = static_cast<unsigned char>(0x80 | rcode_);
      std::fill(buf + 6, buf + 12, 0);
      sendto(fd_, buf, end, 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int rcode_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every test of this suite runs in its own network and mount namespace, with
// dnsmasq on 127.0.0.53:53 and the system's resolver files replaced, so no
// query can reach the machine's DNS server.
class CaresResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status entered = test::EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
    for (const char* name : {"LOCALDOMAIN", "RES_OPTIONS", "CARES_HOSTS"}) {
      unsetenv(name);
    }
    std::string hosts =
        "127.0.0.1 localhost\n198.51.100.7 local.only\n"
        "198.51.100.21 0127.0.0.1 hosts-twin.example\n"
        "198.51.100.22 1.2.3\n"
        "198.51.100.24 00.0.0.0\n"
        "198.51.100.25 00.0.0.0\n"
        "198.51.100.31 m\u00e9dia.test ms+1.test under_score.test\n";
    hosts += "198.51.100.32 " + LongLabelName() + "\n";
    hosts += "198.51.100.33 " + LongName() + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"/etc/resolv.conf", kResolvConf},
        {"/etc/hosts", hosts},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& [target, text] : files) {
      const std::string source = test::WriteTempFile(text);
      if (target == "/etc/resolv.conf") resolv_conf_ = new std::string(source);
      Status s = test::BindMount(source, target);
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
    std::string many;  // more A records than a UDP answer holds
    for (int i = 0; i < kManyAddresses; ++i) {
      many += "10.1." + std::to_string(i / 256) + "." +
              std::to_string(i % 256) + " 10.0.0.01 many.test\n";
    }
    auto dns = test::Dnsmasq::Start(
        "127.0.0.53", test::WriteTempFile(many + "192.0.2.10 one.test\n"
                                                 "192.0.2.11 two.test\n"
                                                 "192.0.2.12 two.test\n"
                                                 "2001:db8::1 v6only.test\n"
                                                 "192.0.2.21 127.0.0.010\n"
                                                 "192.0.2.23 0127.0.0.1\n"));
    ASSERT_TRUE(dns.ok()) << dns.error().text();
    dnsmasq_ = std::move(dns.value()).release();
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
    delete resolv_conf_;
    resolv_conf_ = nullptr;
  }

  // The system's resolv.conf reads `text` until the object is destroyed.
  class ResolvConfText {
   public:
    explicit ResolvConfText(const std::string& text) { Write(text); }
    ~ResolvConfText() { Write(kResolvConf); }

   private:
    static void Write(const std::string& text) {
      std::ofstream(*resolv_conf_, std::ios::trunc) << text;
    }
  };

  static Deadline Soon() { return Deadline(std::chrono::seconds(5)); }

  static constexpr int kManyAddresses = 600;
  static constexpr const char* kResolvConf = "nameserver 127.0.0.53\n";
  static test::Dnsmasq* dnsmasq_;
  static std::string* resolv_conf_;  // the file mounted on /etc/resolv.conf
};
test::Dnsmasq* CaresResolverTest::dnsmasq_ = nullptr;
std::string* CaresResolverTest::resolv_conf_ = nullptr;

TEST_F(CaresResolverTest, AnswersAndFailures) {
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
      {"caf\u00e9.test", {}, "lookup caf\u00e9.test: no such host"},
      {"one..test", {}, "lookup one..test: no such host"},
      {std::string(64, 'a') + ".test",
       {},
       "lookup " + std::string(64, 'a') + ".test: no such host"},
  };
  CaresResolver resolver;
  for (const auto& c : cases) {
    SCOPED_TRACE("host: " + c.host);
    Result<std::vector<Ipv4Address>> got = resolver.LookupIpv4(c.host, Soon());
    ExpectLookup(got, c.want, c.want_error);
  }
}

// The hosts file answers every name it holds, in each lookup order that
// reads it, also a name no DNS server may be asked about; such a name the
// hosts file lacks fails as no such host. No query is sent for any of them:
// the recording server hears only of the one DNS name.
TEST_F(CaresResolverTest, HostsFileAnswersNamesOutsideDnsSyntax) {
  auto recording = test::RecordingDnsServer::Start("127.0.0.55");
  ASSERT_TRUE(recording.ok()) << recording.error().text();
  const struct {
    const char* kind;
    std::string host;
    std::vector<std::string> want;  // empty: no such host
    bool dns_name = false;          // may be asked about over DNS
  } cases[] = {
      {"UTF-8", "m\u00e9dia.test", {"198.51.100.31"}},
      {"UTF-8, ASCII case folded", "M\u00e9DIA.Test", {"198.51.100.31"}},
      {"plus", "ms+1.test", {"198.51.100.31"}},
      {"64-byte label", LongLabelName(), {"198.51.100.32"}},
      {"255 bytes", LongName(), {"198.51.100.33"}},
      {"underscore", "under_score.test", {"198.51.100.31"}, true},
      {"UTF-8, not in the hosts file", "caf\u00e9.test", {}},
      {"accented capital, not folded", "m\u00c9dia.test", {}},
      {"plus, not in the hosts file", "ms+2.test", {}},
      {"a hosts file name, a NUL and more", "local.only\0.evil"s, {}},
      {"two hosts file names", "ms+1.test local.only", {}},
      {"a label too long, not in the hosts file",
       std::string(64, 'x') + ".test",
       {}},
  };
  for (std::string lookups : {"", "fb", "bf", "f", "b"}) {
    CaresResolverOptions options = WithServers("127.0.0.55:53");
    options.lookups = lookups;  // "": nsswitch.conf's files, then DNS
    CaresResolver resolver(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + ", lookups \"" + lookups + "\"");
      const bool found = !c.want.empty() && lookups != "b";
      std::string want_error;
      if (!found) {
        want_error = "lookup " + c.host +
                     (c.dns_name ? " on 127.0.0.55:53" : "") + ": no such host";
      }
      ExpectLookup(resolver.LookupIpv4(c.host, Soon()),
                   found ? c.want : std::vector<std::string>{}, want_error);
    }
  }
  const std::vector<std::string> asked = recording.value()->Names();
  EXPECT_THAT(asked, Not(IsEmpty()));  // the server does hear queries
  EXPECT_THAT(asked, Each(std::string("under_score.test")));
}

// The host is a view, as de-duplication hands it over (the head of a server
// entry): the bytes after it are neither looked up nor sent, and a host as
// long as a directory's text fails with its exact text, no query sent.
TEST_F(CaresResolverTest, HostsAreViews) {
  auto recording = test::RecordingDnsServer::Start("127.0.0.55");
  ASSERT_TRUE(recording.ok()) << recording.error().text();
  const std::string huge(100 << 20, 'n');
  const struct {
    const char* kind;
    std::string entry;  // the host is what comes before the last ':'
    std::vector<std::string> want;
    std::string want_error;
  } cases[] = {
      {"DNS name",
       "miss.test:a",
       {},
       "lookup miss.test on 127.0.0.55:53: no such host"},
      {"hosts file name", "local.only:b.evil", {"198.51.100.7"}, ""},
      {"hosts file name outside DNS syntax",
       "ms+1.test:c",
       {"198.51.100.31"},
       ""},
      {"literal", "192.0.2.99:d", {"192.0.2.99"}, ""},
      {"100 MiB name", huge + ":e", {}, "lookup " + huge + ": no such host"},
  };
  CaresResolver resolver(WithServers("127.0.0.55:53"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string_view host =
        std::string_view(c.entry).substr(0, c.entry.rfind(':'));
    ExpectLookup(resolver.LookupIpv4(host, Soon()), c.want, c.want_error);
  }
  const std::vector<std::string> asked = recording.value()->Names();
  EXPECT_THAT(asked, Not(IsEmpty()));
  EXPECT_THAT(asked, Each(std::string("miss.test")));
}

// Texts of digits and dots that are no dotted-decimal literal are names:
// they go to the hosts file and DNS, never read as an address.
TEST_F(CaresResolverTest, NumericNamesAreLookedUp) {
  NoAddressServer nxdomain("127.0.0.56", 3);
  NoAddressServer nodata("127.0.0.57", 0);
  ASSERT_TRUE(nxdomain.bound() && nodata.bound());
  const struct {
    const char* name;
    std::string host;
    std::string lookups;            // "" for nsswitch.conf: files, then DNS
    std::string servers;            // "" for resolv.conf: the dnsmasq
    std::vector<std::string> want;  // sorted
    std::string want_error;
  } cases[] = {
      {"leading zero, hosts file", "0127.0.0.1", "", "", {"198.51.100.21"}, ""},
      {"leading zero, DNS", "127.0.0.010", "", "", {"192.0.2.21"}, ""},
      {"every hosts file line",
       "00.0.0.0",
       "",
       "",
       {"198.51.100.24", "198.51.100.25"},
       ""},
      {"three parts", "1.2.3", "", "", {"198.51.100.22"}, ""},
      {"DNS before the hosts file", "0127.0.0.1", "bf", "", {"192.0.2.23"}, ""},
      {"hosts file only", "0127.0.0.1", "f", "", {"198.51.100.21"}, ""},
      {"DNS only, refused",
       "1.2.3",
       "b",
       "",
       {},
       "lookup 1.2.3 on 127.0.0.53:53: server misbehaving"},
      {"DNS has no address",
       "010.0.0.1",
       "",
       "127.0.0.57:53",
       {},
       "lookup 010.0.0.1 on 127.0.0.57:53: no such host"},
      {"known nowhere",
       "0127.0.0.9",
       "",
       "127.0.0.56:53",
       {},
       "lookup 0127.0.0.9 on 127.0.0.56:53: no such host"},
      {"octets past 255, known nowhere",
       "0300.0400.0.1",
       "",
       "127.0.0.56:53",
       {},
       "lookup 0300.0400.0.1 on 127.0.0.56:53: no such host"},
      {"unknown, DNS then hosts file",
       "0127.0.0.9",
       "bf",
       "127.0.0.56:53",
       {},
       "lookup 0127.0.0.9 on 127.0.0.56:53: no such host"},
      {"hosts file after DNS said no such name",
       "0127.0.0.1",
       "bf",
       "127.0.0.56:53",
       {"198.51.100.21"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaresResolverOptions options;
    options.lookups = c.lookups;
    options.servers = c.servers;
    CaresResolver resolver(options);
    Result<std::vector<Ipv4Address>> got = resolver.LookupIpv4(c.host, Soon());
    ExpectLookup(got, c.want, c.want_error);
  }
}

TEST_F(CaresResolverTest, NumericNameGetsEveryAddressOfALargeAnswer) {
  CaresResolver resolver;
  Result<std::vector<Ipv4Address>> got =
      resolver.LookupIpv4("10.0.0.01", Soon());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value().size(), static_cast<size_t>(kManyAddresses));
}

// A numeric name and an ordinary one, known to the same sources, fare the
// same in every lookup order: same addresses, same failure text.
TEST_F(CaresResolverTest, NumericNamesFareLikeOtherNames) {
  NoAddressServer nxdomain("127.0.0.56", 3);
  NoAddressServer nodata("127.0.0.57", 0);
  ASSERT_TRUE(nxdomain.bound() && nodata.bound());
  const struct {
    const char* name;
    std::string numeric;
    std::string twin;
  } pairs[] = {
      {"in the hosts file", "0127.0.0.1", "hosts-twin.example"},
      {"nowhere", "0127.0.0.9", "nowhere-twin.example"},
  };
  for (const auto& p : pairs) {
    for (std::string lookups : {"fb", "bf", "f", "b"}) {
      for (std::string servers : {"127.0.0.56:53", "127.0.0.57:53"}) {
        SCOPED_TRACE(std::string(p.name) + ", lookups " + lookups + ", " +
                     servers);
        CaresResolverOptions options;
        options.lookups = lookups;
        options.servers = servers;
        CaresResolver resolver(options);
        Result<std::vector<Ipv4Address>> numeric =
            resolver.LookupIpv4(p.numeric, Soon());
        Result<std::vector<Ipv4Address>> twin =
            resolver.LookupIpv4(p.twin, Soon());
        ASSERT_EQ(numeric.ok(), twin.ok());
        if (twin.ok()) {
          EXPECT_EQ(Texts(numeric.value()), Texts(twin.value()));
        } else {
          std::string want = twin.error().text();
          want.replace(want.find(p.twin), p.twin.size(), p.numeric);
          EXPECT_EQ(numeric.error().text(), want);
        }
      }
    }
  }
}

// Time is read through the deadline's clock: once it has passed, every
// name fails at once, and literals still answer.
TEST_F(CaresResolverTest, PassedDeadlineOnItsOwnClock) {
  FakeClock clock;
  const Deadline deadline(clock, std::chrono::seconds(5));
  clock.Advance(std::chrono::seconds(5));
  const struct {
    std::string host;
    std::string want;  // address, or error text
  } cases[] = {
      {"one.test", "lookup one.test: i/o timeout"},
      {"0127.0.0.1", "lookup 0127.0.0.1: i/o timeout"},
      {"ms+1.test", "lookup ms+1.test: i/o timeout"},
      {"192.0.2.7", "192.0.2.7"},
      {"", "lookup : no such host"},
  };
  CaresResolver resolver;
  for (const auto& c : cases) {
    Result<std::vector<Ipv4Address>> got =
        resolver.LookupIpv4(c.host, deadline);
    if (got.ok()) {
      ASSERT_EQ(got.value().size(), 1u) << c.host;
      EXPECT_EQ(FormatIpv4(got.value()[0]), c.want) << c.host;
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.host;
    }
  }
}

TEST_F(CaresResolverTest, HostsFileFromEnvironmentOnlyWhenAsked) {
  setenv("CARES_HOSTS",
         test::WriteTempFile("203.0.113.5 elsewhere.example\n").c_str(), 1);
  CaresResolverOptions options;
  options.hosts_from_environment = true;
  CaresResolver from_env(options);
  Result<std::vector<Ipv4Address>> got =
      from_env.LookupIpv4("elsewhere.example", Soon());
  // The tool's resolver keeps to /etc/hosts.
  CaresResolver tool;
  Result<std::vector<Ipv4Address>> ignored =
      tool.LookupIpv4("elsewhere.example", Soon());
  unsetenv("CARES_HOSTS");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_THAT(Texts(got.value()), ElementsAre("203.0.113.5"));
  EXPECT_FALSE(ignored.ok());
}

TEST_F(CaresResolverTest, ConnectionRefused) {
  CaresResolver resolver(WithServers("127.0.0.55:53"));
  Result<std::vector<Ipv4Address>> got =
      resolver.LookupIpv4("one.test", Soon());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "lookup one.test on 127.0.0.55:53: connection refused");
}

TEST_F(CaresResolverTest, SilentServerCostsOneDeadline) {
  auto silent = test::SilentDnsServer::Start("127.0.0.54");
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  CaresResolver resolver(WithServers("127.0.0.54:53"));
  const Deadline deadline(milliseconds(300));

  Result<std::vector<Ipv4Address>> cut =
      resolver.LookupIpv4("one.test", deadline);
  const auto cut_at = SteadyClock::now();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            "lookup one.test on 127.0.0.54:53: i/o timeout");
  EXPECT_TRUE(cut.error().Is(Error::Kind::kDeadline));
  EXPECT_GE(cut_at, deadline.at());
  EXPECT_LT(cut_at, deadline.at() + milliseconds(200));

  // Afterwards every name fails at once; literals and the empty host do not
  // depend on the deadline.
  Result<std::vector<Ipv4Address>> late =
      resolver.LookupIpv4("two.test", deadline);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "lookup two.test: i/o timeout");
  Result<std::vector<Ipv4Address>> literal =
      resolver.LookupIpv4("192.0.2.7", deadline);
  ASSERT_TRUE(literal.ok());
  EXPECT_THAT(Texts(literal.value()), ElementsAre("192.0.2.7"));
  Result<std::vector<Ipv4Address>> empty = resolver.LookupIpv4("", deadline);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "lookup : no such host");
  EXPECT_LT(SteadyClock::now(), cut_at + milliseconds(50));

  // A numeric name waits on the same deadline.
  Result<std::vector<Ipv4Address>> numeric =
      resolver.LookupIpv4("127.0.0.010", Deadline(milliseconds(100)));
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error().text(),
            "lookup 127.0.0.010 on 127.0.0.54:53: i/o timeout");
  EXPECT_TRUE(numeric.error().Is(Error::Kind::kDeadline));
}

TEST_F(CaresResolverTest, LateAnswersDoNotLeakIntoTheNextLookup) {
  // Lookups cut while their answer is on the way leave the channel fit for
  // the next one, which gets its own answer.
  CaresResolver resolver;
  for (int i = 0; i < 20; ++i) {
    Result<std::vector<Ipv4Address>> cut = resolver.LookupIpv4(
        "one.test", Deadline(std::chrono::microseconds(50)));
    if (!cut.ok()) {
      // Cut on the way, or (on a slow machine) before its query left.
      EXPECT_THAT(cut.error().text(),
                  AnyOf("lookup one.test on 127.0.0.53:53: i/o timeout",
                        "lookup one.test: i/o timeout"));
    }
    Result<std::vector<Ipv4Address>> next =
        resolver.LookupIpv4("two.test", Soon());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_THAT(Texts(next.value()), ElementsAre("192.0.2.11", "192.0.2.12"));
  }
}

// A clock that stands still for the first `still` reads after the one that
// sets a deadline on it, and is an hour later from then on: the deadline
// passes at a chosen point of a lookup.
class PassesAtRead : public Clock {
 public:
  explicit PassesAtRead(int still) : still_(still) {}
  time_point Now() override {
    return reads_++ <= still_ ? time_point{}
                              : time_point{} + std::chrono::hours(1);
  }
  void SleepUntil(time_point) override {}
  // Whether the later time has been read.
  bool passed() const { return reads_ > still_ + 1; }

 private:
  int still_;
  int reads_ = 0;
};

// A lookup cut off by its deadline at each point in turn: before its query,
// with the UDP answer in, while its TCP connection opens and its request
// waits to go out. The channel then answers the next lookup in full (c-ares
// would otherwise send a cut lookup's freed TCP request with the next one,
// which the sanitizer build sees).
TEST_F(CaresResolverTest, ChannelOutlivesALookupCutAnywhere) {
  for (const std::string host : {"many.test", "10.0.0.01"}) {
    CaresResolver resolver;
    for (int still = 0;; ++still) {
      SCOPED_TRACE(host + ", cut after clock read " + std::to_string(still));
      ASSERT_LT(still, 1000);
      PassesAtRead clock(still);
      const Deadline deadline(clock, std::chrono::seconds(5));
      Result<std::vector<Ipv4Address>> cut =
          resolver.LookupIpv4(host, deadline);
      if (cut.ok()) {
        EXPECT_EQ(cut.value().size(), static_cast<size_t>(kManyAddresses));
      } else {
        EXPECT_TRUE(cut.error().Is(Error::Kind::kDeadline))
            << cut.error().text();
      }
      Result<std::vector<Ipv4Address>> next = resolver.LookupIpv4(host, Soon());
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_EQ(next.value().size(), static_cast<size_t>(kManyAddresses));
      if (!clock.passed()) break;
    }
  }
}

// Every allocation of a lookup is made to fail in turn: in our code around
// c-ares, in the answer callbacks (a TCP answer of 600 addresses, a numeric
// name's answer, a hosts file hit answered inside ares_getaddrinfo) and in
// the socket functions. Each lookup either answers in full or throws
// std::bad_alloc back in our frames, and the same resolver then answers the
// next lookups as if nothing had happened.
TEST_F(CaresResolverTest, AllocationFailureInsideALookup) {
  const struct {
    const char* name;
    std::string host;
    size_t want_count;
  } cases[] = {
      {"name over DNS, answer over TCP", "many.test", kManyAddresses},
      {"numeric name over DNS", "10.0.0.01", kManyAddresses},
      {"name in the hosts file", "local.only", 1},
      {"name outside DNS syntax, from the hosts file", "ms+1.test", 1},
  };
  for (const auto& c : cases) {
    int failures = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
      ASSERT_LT(n, 10000);
      CaresResolver resolver;  // its sockets are opened inside the lookup
      const Deadline deadline = Soon();
      std::optional<Result<std::vector<Ipv4Address>>> got;
      const auto [failed, threw] = test::RunFailingAllocation(
          n, [&] { got = resolver.LookupIpv4(c.host, deadline); });
      EXPECT_EQ(threw, failed);
      if (!threw) {
        ASSERT_TRUE(got->ok()) << got->error().text();
        EXPECT_EQ(got->value().size(), c.want_count);
      }
      // The channel is fit for the next lookups.
      Result<std::vector<Ipv4Address>> again =
          resolver.LookupIpv4(c.host, Soon());
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_EQ(again.value().size(), c.want_count);
      Result<std::vector<Ipv4Address>> other =
          resolver.LookupIpv4("two.test", Soon());
      ASSERT_TRUE(other.ok()) << other.error().text();
      EXPECT_THAT(Texts(other.value()),
                  ElementsAre("192.0.2.11", "192.0.2.12"));
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << c.name;
  }
}

// A name server of the cases below: its address and how it answers
// (RecordingDnsServer's replies; every other name does not exist).
struct CaseServer {
  std::string address;
  std::vector<std::string> replies;
};

// One query as the servers saw it, "<server> <name>", and when it came.
struct Asked {
  std::string text;
  SteadyClock::time_point at;
};

// Starts `servers`; every query they get, in the order it came, once `run`
// has returned.
std::vector<Asked> RecordQueries(const std::vector<CaseServer>& servers,
                                 const std::function<void()>& run) {
  std::vector<std::unique_ptr<test::RecordingDnsServer>> running;
  for (const CaseServer& server : servers) {
    auto started =
        test::RecordingDnsServer::Start(server.address, server.replies);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started.ok()) return {};
    running.push_back(std::move(started.value()));
  }
  run();
  std::vector<Asked> asked;
  for (size_t i = 0; i < servers.size(); ++i) {
    for (const auto& q : running[i]->Queries()) {
      asked.push_back({servers[i].address + " " + q.name, q.at});
    }
  }
  std::stable_sort(asked.begin(), asked.end(),
                   [](const Asked& a, const Asked& b) { return a.at < b.at; });
  return asked;
}

std::vector<std::string> Texts(const std::vector<Asked>& asked) {
  std::vector<std::string> out;
  for (const Asked& a : asked) out.push_back(a.text);
  return out;
}

// resolv.conf decides which servers are asked about which names, in which
// order, and how long each is waited on, as the system's resolver has it:
// a server that does not answer costs its own time-out, not the lookup's
// deadline. The bounds on time are loose: a query that follows one left
// unanswered comes no sooner than the server's wait, and the lookup ends
// well before the 5 s deadline.
TEST_F(CaresResolverTest, ResolvConfDecidesWhatIsAskedOfWhomAndWhen) {
  const std::string fifteen_dots = "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p";
  const struct {
    const char* name;
    std::string conf;
    std::vector<CaseServer> servers;
    std::string host;
    std::string want;  // an address, or the failure text
    std::vector<std::string> want_asked;
    int wait_seconds = 0;  // of a server that does not answer
  } cases[] = {
      {"a silent first server costs its timeout, the second answers",
       "nameserver 127.0.0.60\nnameserver 127.0.0.61\n"
       "options timeout:1 attempts:2\n",
       {{"127.0.0.60", {"*=none"}}, {"127.0.0.61", {"s.test=192.0.2.50"}}},
       "s.test",
       "192.0.2.50",
       {"127.0.0.60 s.test", "127.0.0.61 s.test"},
       1},
      {"timeout:0 waits a second",
       "nameserver 127.0.0.60\nnameserver 127.0.0.61\noptions timeout:0\n",
       {{"127.0.0.60", {"*=none"}}, {"127.0.0.61", {"s.test=192.0.2.50"}}},
       "s.test",
       "192.0.2.50",
       {"127.0.0.60 s.test", "127.0.0.61 s.test"},
       1},
      {"each attempt goes through the servers in order",
       "nameserver 127.0.0.60\nnameserver 127.0.0.61\n"
       "options timeout:1 attempts:2\n",
       {{"127.0.0.60", {"*=none"}}, {"127.0.0.61", {"*=servfail"}}},
       "s.test",
       "lookup s.test on 127.0.0.61:53: server misbehaving",
       {"127.0.0.60 s.test", "127.0.0.61 s.test", "127.0.0.60 s.test",
        "127.0.0.61 s.test"},
       1},
      {"attempts capped to 5",
       "nameserver 127.0.0.60\noptions attempts:9\n",
       {{"127.0.0.60", {"*=servfail"}}},
       "s.test",
       "lookup s.test on 127.0.0.60:53: server misbehaving",
       std::vector<std::string>(5, "127.0.0.60 s.test")},
      {"attempts:0 asks no server",
       "nameserver 127.0.0.60\noptions attempts:0\n",
       {{"127.0.0.60", {"*=servfail"}}},
       "s.test",
       "lookup s.test: connection refused",
       {}},
      {"three servers at most",
       "nameserver 127.0.0.60\nnameserver 127.0.0.61\n"
       "nameserver 127.0.0.62\nnameserver 127.0.0.63\noptions attempts:1\n",
       {{"127.0.0.60", {"*=servfail"}},
        {"127.0.0.61", {"*=servfail"}},
        {"127.0.0.62", {"*=servfail"}},
        {"127.0.0.63", {"*=192.0.2.50"}}},
       "s.test",
       "lookup s.test on 127.0.0.62:53: server misbehaving",
       {"127.0.0.60 s.test", "127.0.0.61 s.test", "127.0.0.62 s.test"}},
      {"the search list goes on past no record and a server failure",
       "nameserver 127.0.0.60\nsearch a.test b.test c.test\n"
       "options attempts:1\n",
       {{"127.0.0.60",
         {"h.a.test=nodata", "h.b.test=servfail", "h.c.test=192.0.2.52"}}},
       "h",
       "192.0.2.52",
       {"127.0.0.60 h.a.test", "127.0.0.60 h.b.test", "127.0.0.60 h.c.test"}},
      {"enough dots: as it is first, then the search list",
       "nameserver 127.0.0.60\nsearch a.test\n",
       {{"127.0.0.60", {"h.x=nodata", "h.x.a.test=192.0.2.53"}}},
       "h.x",
       "192.0.2.53",
       {"127.0.0.60 h.x", "127.0.0.60 h.x.a.test"}},
      {"ndots:2: too few dots, the search list first",
       "nameserver 127.0.0.60\nsearch a.test\noptions ndots:2\n",
       {{"127.0.0.60", {"h.x.a.test=192.0.2.53"}}},
       "h.x",
       "192.0.2.53",
       {"127.0.0.60 h.x.a.test"}},
      {"ndots capped to 15",
       "nameserver 127.0.0.60\nsearch a.test\noptions ndots:16\n",
       {{"127.0.0.60", {fifteen_dots + "=192.0.2.54"}}},
       fifteen_dots,
       "192.0.2.54",
       {"127.0.0.60 " + fifteen_dots}},
      {"a time-out ends the search list; the name is still asked as it is",
       "nameserver 127.0.0.60\nsearch a.test b.test\n"
       "options timeout:1 attempts:1\n",
       {{"127.0.0.60", {"h.a.test=none", "h=192.0.2.55"}}},
       "h",
       "192.0.2.55",
       {"127.0.0.60 h.a.test", "127.0.0.60 h"},
       1},
      {"no-tld-query: a name without a dot is not asked as it is",
       "nameserver 127.0.0.60\nsearch a.test\noptions no-tld-query\n",
       {{"127.0.0.60", {"h=192.0.2.55"}}},
       "h",
       "lookup h on 127.0.0.60:53: no such host",
       {"127.0.0.60 h.a.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConfText conf(c.conf);
    std::optional<Result<std::vector<Ipv4Address>>> got;
    SteadyClock::time_point start, end;
    const std::vector<Asked> asked = RecordQueries(c.servers, [&] {
      CaresResolver resolver;
      start = SteadyClock::now();
      got = resolver.LookupIpv4(c.host, Soon());
      end = SteadyClock::now();
    });
    ASSERT_TRUE(got.has_value());
    if (c.want.find(' ') == std::string::npos) {
      ExpectLookup(*got, {c.want}, "");
    } else {
      ExpectLookup(*got, {}, c.want);
      if (!got->ok()) {
        EXPECT_FALSE(got->error().Is(Error::Kind::kDeadline));
      }
    }
    EXPECT_THAT(Texts(asked), ElementsAreArray(c.want_asked));
    EXPECT_LT(end - start, std::chrono::milliseconds(4500));
    for (size_t i = 1; i < asked.size(); ++i) {
      const Asked& before = asked[i - 1];
      const std::string server = before.text.substr(0, before.text.find(' '));
      bool answered = true;
      for (const CaseServer& s : c.servers) {
        if (s.address != server) continue;
        const std::string name = before.text.substr(server.size() + 1);
        for (const std::string& r : s.replies) {
          if (r == "*=none" || r == name + "=none") answered = false;
        }
      }
      if (!answered) {
        EXPECT_GE(asked[i].at - before.at,
                  std::chrono::milliseconds(900 * c.wait_seconds))
            << asked[i].text;
      }
    }
  }
}

// With "rotate", the queries start at the servers in turn, wherever the
// first one starts; a silent server costs its timeout each time its turn
// comes, and the lookups all fit in one deadline.
TEST_F(CaresResolverTest, RotateStartsEachQueryAtTheNextServer) {
  ResolvConfText conf(
      "nameserver 127.0.0.60\nnameserver 127.0.0.61\nnameserver 127.0.0.62\n"
      "options rotate timeout:1 attempts:1\n");
  const std::vector<std::string> hosts = {"r1.test", "r2.test", "r3.test",
                                          "r4.test"};
  const std::vector<Asked> asked = RecordQueries(
      {{"127.0.0.60", {"*=none"}},
       {"127.0.0.61", {"*=192.0.2.56"}},
       {"127.0.0.62", {"*=192.0.2.56"}}},
      [&] {
        CaresResolver resolver;
        const Deadline deadline = Soon();
        for (const std::string& host : hosts) {
          SCOPED_TRACE(host);
          ExpectLookup(resolver.LookupIpv4(host, deadline), {"192.0.2.56"}, "");
        }
      });
  // The servers each host was asked of, in order.
  std::vector<std::vector<int>> servers(hosts.size());
  std::vector<SteadyClock::time_point> first_at(hosts.size());
  for (const Asked& a : asked) {
    const int server = a.text[9] - '0';  // "127.0.0.6N name"
    const std::string name = a.text.substr(a.text.find(' ') + 1);
    const size_t h =
        std::find(hosts.begin(), hosts.end(), name) - hosts.begin();
    ASSERT_LT(h, hosts.size()) << a.text;
    if (servers[h].empty()) first_at[h] = a.at;
    if (servers[h].size() == 1 && servers[h][0] == 0) {
      EXPECT_GE(a.at - first_at[h], milliseconds(900)) << a.text;
    }
    servers[h].push_back(server);
  }
  for (size_t h = 0; h < hosts.size(); ++h) {
    SCOPED_TRACE(hosts[h]);
    ASSERT_FALSE(servers[h].empty());
    // Asked of the silent server first, then of the next one.
    EXPECT_EQ(servers[h].size(), servers[h][0] == 0 ? 2u : 1u);
    if (h > 0 && !servers[h - 1].empty()) {
      EXPECT_EQ(servers[h][0], (servers[h - 1][0] + 1) % 3);
    }
  }
}

}  // namespace
}  // namespace vindle
