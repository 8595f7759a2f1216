// The cases that run into the 10 s deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/internal/base/clock.h"
#include "app/internal/platform/http/http_client_factory.h"
#include "app/internal/usecases/http.h"
#include "app/internal/usecases/requests.h"
#include "testing/dns_servers.h"
#include "testing/fake_http.h"
#include "testing/private_network.h"
#include "testing/test_server.h"

namespace vindle {
namespace {

using test::FakeHttp;
using test::TestServer;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

struct Outcome {
  Result<std::optional<ClustersSet>> result = Error("not run");
  std::vector<double> attempt_at;             // seconds since the call
  std::vector<std::string> attempt_failures;  // "" for a response
  double seconds = 0;
  std::string Text() const {
    return result.ok() ? "(ok)" : result.error().text();
  }
};

Outcome Call(const std::string& api) {
  Config cfg = NewConfig();
  cfg.orvel_api = api;
  cfg.orvel_api_key = "key";
  Outcome o;
  FakeHttp http(&CurlHttpClients());
  const auto start = Clock::now();
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  };
  o.result =
      GetClusters(cfg, http, vindle::Clock::System(), SystemRandomSource());
  o.seconds = since(Clock::now());
  for (Clock::time_point t : http.attempts) o.attempt_at.push_back(since(t));
  o.attempt_failures = http.failures;
  return o;
}

TEST(GetClustersSlowTest, ServerThatNeverAnswersEndsAtTheDeadline) {
  setenv("SSL_CERT_FILE", test::TestCerts().ca.c_str(), 1);
  TestServer server(R"({"default": {"action": "hang"}})");
  Outcome o = Call(server.HostPort());
  EXPECT_EQ(o.Text(), "orvel api call fail Get \"https://" + server.HostPort() +
                          "/api/ServerCluster/clusters/\": context deadline "
                          "exceeded");
  EXPECT_EQ(o.attempt_at.size(), 1u);
  EXPECT_GE(o.seconds, 10.0);
  EXPECT_LT(o.seconds, 11.0);  // slack for a loaded machine
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Moves this test process into its own network and mount namespaces, with
// a resolver that asks 127.0.0.53 alone (resolv.conf `options` as given) and
// a hosts file that knows only localhost.
void UseOwnResolver(const std::string& options) {
  ASSERT_TRUE(test::EnterPrivateNetwork().ok());
  auto bind = [](const std::string& text, const std::string& target) {
    ASSERT_TRUE(test::BindMount(test::WriteTempFile(text), target).ok());
  };
  bind("nameserver 127.0.0.53\noptions " + options + "\n", "/etc/resolv.conf");
  bind("127.0.0.1 localhost\n", "/etc/hosts");
  bind("hosts: files dns\n", "/etc/nsswitch.conf");
}

// A host that never resolves is tried at once, again after 2 s to 4 s, and
// after each further 2.5 s to 5 s, until the deadline cuts a wait.
TEST(GetClustersSlowTest, UnresolvableHostIsRetriedUntilTheDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
  ASSERT_NO_FATAL_FAILURE(UseOwnResolver("attempts:1"));
  const std::string dir = test::MakeTempDir();

  const std::string queries = dir + "/queries";
  const std::string script = test::CliPath();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t dns = fork();
  if (dns == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl("/usr/bin/python3", "python3", "-S", script.c_str(), "record-dns",
          "127.0.0.53", queries.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string ready;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') ready.push_back(ch);
  ASSERT_EQ(ready, "ready") << "no DNS server";

  Outcome o = Call("directory.vindle.test");

  EXPECT_THAT(o.Text(),
              MatchesRegex("orvel api call fail (Get \"[^\"]*\": )?context "
                           "deadline exceeded"));
  EXPECT_GE(o.seconds, 10.0);
  EXPECT_LT(o.seconds, 11.0);  // slack for a loaded machine
  ASSERT_GE(o.attempt_at.size(), 3u);
  EXPECT_LE(o.attempt_at.size(), 5u);
  EXPECT_LT(o.attempt_at[0], 0.5);
  for (size_t i = 1; i < o.attempt_at.size(); ++i) {
    const double gap = o.attempt_at[i] - o.attempt_at[i - 1];
    EXPECT_GE(gap, i == 1 ? 2.0 : 2.5) << "before attempt " << i + 1;
    EXPECT_LT(gap, i == 1 ? 4.5 : 5.5) << "before attempt " << i + 1;
  }
  // Every attempt asked our server, and only about that name (a line: the
  // time, a blank, the name).
  std::ifstream in(queries);
  std::string line;
  int asked = 0;
  while (std::getline(in, line)) {
    ++asked;
    EXPECT_EQ(line.substr(line.find(' ') + 1), "directory.vindle.test");
  }
  EXPECT_GE(asked, static_cast<int>(o.attempt_at.size()));
  kill(dns, SIGTERM);
  waitpid(dns, nullptr, 0);
  close(out[0]);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A name server that never answers (and a resolver that would wait for it
// for a minute) must not hold the request past its deadline.
TEST(GetClustersSlowTest, SilentNameServerEndsAtTheDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
  ASSERT_NO_FATAL_FAILURE(UseOwnResolver("timeout:30 attempts:2"));
  auto silent = test::SilentDnsServer::Start("127.0.0.53");
  ASSERT_TRUE(silent.ok()) << silent.error().text();

  Outcome o = Call("directory.vindle.test");

  EXPECT_EQ(o.Text(),
            "orvel api call fail Get "
            "\"https://directory.vindle.test/api/ServerCluster/clusters/\": "
            "context deadline exceeded");
  EXPECT_EQ(o.attempt_at.size(), 1u);
  EXPECT_GE(o.seconds, 10.0);
  EXPECT_LT(o.seconds, 11.0);  // slack for a loaded machine
}

// A connection attempt that the system gives up on (its SYNs dropped) is
// temporary: tried again after the usual waits, each attempt failing with
// the system's cause, until the deadline.
TEST(GetClustersSlowTest, ConnectionTheSystemTimesOutIsRetried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
  ASSERT_TRUE(test::EnterPrivateNetwork().ok());
  // One retransmission: the kernel gives up on a connection after ~3 s.
  {
    std::ofstream retries("/proc/sys/net/ipv4/tcp_syn_retries");
    retries << "1\n";
    ASSERT_TRUE(retries.good());
  }
  // A listener whose accept queue is full drops every further SYN.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  const std::string host_port =
      "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Outcome o = Call(host_port);

  EXPECT_THAT(o.Text(),
              MatchesRegex("orvel api call fail (Get \"[^\"]*\": )?context "
                           "deadline exceeded"));
  EXPECT_GE(o.seconds, 10.0);
  EXPECT_LT(o.seconds, 11.0);  // slack for a loaded machine
  ASSERT_GE(o.attempt_at.size(), 2u);
  EXPECT_LE(o.attempt_at.size(), 3u);
  // Each attempt takes the system's ~3 s, then the wait of 2 s to 4 s.
  const double gap = o.attempt_at[1] - o.attempt_at[0];
  EXPECT_GE(gap, 2.0 + 2.5);
  EXPECT_LT(gap, 4.0 + 3.5);
  EXPECT_EQ(o.attempt_failures[0],
            "Get \"https://" + host_port +
                "/api/ServerCluster/clusters/\": dial tcp " + host_port +
                ": connect: connection timed out");
  close(filler);
  close(listener);
}

}  // namespace
}  // namespace vindle
