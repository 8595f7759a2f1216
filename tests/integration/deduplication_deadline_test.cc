// The lookup deadline of the de-duplication stage, with the real resolver
// and a DNS server that never answers: alone, it takes the full five
// seconds; ahead of one that answers, it costs the timeout resolv.conf gives
// it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/platform/dns/cares_resolver.h"
#include "app/internal/usecases/deduplication.h"
#include "testing/capturing_logger.h"
#include "testing/dns_servers.h"
#include "testing/private_network.h"

namespace vindle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class DeleteDuplicatesXmppServersDeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status entered = test::EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
  }

  // The system's resolver files for one test (mounted over the last ones).
  static void UseResolvConf(const std::string& resolv_conf) {
    const std::pair<std::string, std::string> files[] = {
        {"/etc/resolv.conf", resolv_conf},
        {"/etc/hosts", "127.0.0.1 localhost\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& [target, text] : files) {
      Status s = test::BindMount(test::WriteTempFile(text), target);
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
  }
};

TEST_F(DeleteDuplicatesXmppServersDeadlineTest, SilentServerCostsFiveSeconds) {
  UseResolvConf("nameserver 127.0.0.54\n");
  auto silent = test::SilentDnsServer::Start("127.0.0.54");
  ASSERT_TRUE(silent.ok()) << silent.error().text();

  test::CapturingLogger log;
  Logger& logger = log.logger();
  const std::string& written = log.written();
  CaresResolver resolver;  // the system's configuration, as main has it
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<std::string>> got =
      DeleteDuplicatesXmppServers({"192.0.2.1:a", "one.test:a", "two.test:b",
                                   "192.0.2.2:c", "three.test:d"},
                                  resolver, logger);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_THAT(got.value(), ElementsAre("192.0.2.1:a", "192.0.2.2:c"));
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  EXPECT_THAT(
      written,
      HasSubstr(R"("error":"lookup one.test on 127.0.0.54:53: i/o timeout")"));
  EXPECT_THAT(written, HasSubstr(R"("error":"lookup two.test: i/o timeout")"));
  EXPECT_THAT(written,
              HasSubstr(R"("error":"lookup three.test: i/o timeout")"));
}

// A first server that never answers, with "options timeout:1": each lookup
// waits a second on it, then the second server answers, and every entry
// survives within the stage's deadline.
TEST_F(DeleteDuplicatesXmppServersDeadlineTest,
       SilentFirstServerCostsItsTimeout) {
  UseResolvConf(
      "nameserver 127.0.0.54\nnameserver 127.0.0.53\n"
      "options timeout:1 attempts:2\n");
  auto silent = test::SilentDnsServer::Start("127.0.0.54");
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  auto dns = test::Dnsmasq::Start(
      "127.0.0.53",
      test::WriteTempFile("192.0.2.10 one.test\n192.0.2.11 two.test\n"));
  ASSERT_TRUE(dns.ok()) << dns.error().text();

  test::CapturingLogger log;
  Logger& logger = log.logger();
  const std::string& written = log.written();
  CaresResolver resolver;  // the system's configuration, as main has it
  Result<std::vector<std::string>> got = DeleteDuplicatesXmppServers(
      {"one.test:a", "two.test:b"}, resolver, logger);

  ASSERT_TRUE(got.ok()) << got.error().text() << written;
  EXPECT_THAT(got.value(), UnorderedElementsAre("one.test:a", "two.test:b"));
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace vindle
