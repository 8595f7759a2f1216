// The C++ side of the test world, as the tests that use it rely on it.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/dns_servers.h"
#include "testing/private_network.h"
#include "testing/syn_drop.h"
#include "testing/test_server.h"

namespace vindle {
namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Sends `request` over plain TCP to 127.0.0.1:port and returns all that
// comes back until the server closes or 2 s pass.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Address("127.0.0.1", port);
  // This text starts no HTTP response, so the caller's prefix checks fail and print it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "connect failed";
  }
  // With MSG_NOSIGNAL, a server that already closed gives an error here instead of a SIGPIPE that
  // ends the test.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  // Each poll waits up to 2 s for more data, and a read of 0 ends the loop once the server closes,
  // which a Connection: close request leads to after one response.
  while (poll(&p, 1, 2000) == 1) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// A DNS question for `name` (type A) and the reply within `ms`, if any.
std::string AskDns(const std::string& server, const std::string& name, int ms) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::stringstream labels(name);
  // Each label goes in as its length byte followed by its text, so "one.test" becomes
  // \x03one\x04test.
  for (std::string label; std::getline(labels, label, '.');) {
    q += static_cast<char>(label.size()) + label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Address(server, 53);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa),
         sizeof sa);
  pollfd p{fd, POLLIN, 0};
  std::string reply;
  // Only one datagram is read; nothing within ms leaves the reply empty, which is how a silent
  // server shows.
  if (poll(&p, 1, ms) == 1) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// The demo's directory: the document only for a request with a token.
TEST(TestServerTest, RequiredHeader) {
  // An empty cert runs the server as plain HTTP, so Exchange can speak to it over TCP directly.
  test::TestServer server(R"({"routes": {"/d": [{
      "requires_header": "X-Auth-Token",
      "otherwise": {"status": 401, "body": "no"},
      "body": "doc"}]}})",
                          {.cert = ""});
  const struct {
    const char* name;
    std::string headers;
    std::string want_start, want_end;
  } cases[] = {
      {"with a token", "X-Auth-Token: k\r\n", "HTTP/1.1 200 OK\r\n", "doc"},
      {"without one", "", "HTTP/1.1 401 Unauthorized\r\n", "no"},
      {"empty", "X-Auth-Token:\r\n", "HTTP/1.1 401 Unauthorized\r\n", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        Exchange(server.port(), "GET /d HTTP/1.1\r\nHost: h\r\n" + c.headers +
                                    "Connection: close\r\n\r\n");
    // rfind at position 0 returns 0 only when got starts with want_start.
    EXPECT_EQ(got.rfind(c.want_start, 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.want_end)) << got;
  }
  // All three requests are logged, the two answered with 401 as well.
  ASSERT_EQ(server.Requests().size(), 3u);
  // Request 0 comes from the first case, the one that sent the token, and Values matches the name
  // in any case.
  EXPECT_EQ(server.Requests()[0].Values("x-auth-token"),
            std::vector<std::string>{"k"});
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for unshare";
    Status entered = test::EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
  }
};

TEST_F(PrivateNetworkTest, NameServers) {
  auto silent = test::SilentDnsServer::Start("127.0.0.54");
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  auto recording = test::RecordingDnsServer::Start("127.0.0.55");
  ASSERT_TRUE(recording.ok()) << recording.error().text();
  auto dnsmasq = test::Dnsmasq::Start(
      "127.0.0.53", test::WriteTempFile("192.0.2.1 one.test\n"));
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error().text();

  // Only 300 ms is given here, since an empty reply is the expected result and a longer wait would
  // only slow the test.
  EXPECT_EQ(AskDns("127.0.0.54", "one.test", 300), "");
  // The recording server must answer even a name it does not know, echoing the question's id in
  // the reply's first two bytes.
  const std::string nx = AskDns("127.0.0.55", "some.where", 2000);
  ASSERT_GE(nx.size(), 12u);
  EXPECT_EQ(nx.substr(0, 2), "\x12\x34");
  EXPECT_EQ(nx[3] & 0x0f, 3) << "NXDOMAIN";
  // Names lists what the recording server was asked, here only this one question.
  EXPECT_EQ(recording.value()->Names(), std::vector<std::string>{"some.where"});
  const std::string known = AskDns("127.0.0.53", "one.test", 2000);
  ASSERT_GE(known.size(), 12u);
  EXPECT_EQ(known[3] & 0x0f, 0);
  // With a single A answer as the last record, the last four bytes of the reply are its address.
  EXPECT_EQ(known.substr(known.size() - 4), std::string("\xc0\x00\x02\x01", 4));
}

TEST_F(PrivateNetworkTest, TrustStoreHoldsTheWorldsCaAlone) {
  // The bundle must hold exactly the world's CA text, and the emptiness check keeps two unreadable
  // files from comparing equal.
  ASSERT_TRUE(test::TrustOnly(test::TestCerts().ca).ok());
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  std::ifstream ca(test::TestCerts().ca);
  std::stringstream a, b;
  a << bundle.rdbuf();
  b << ca.rdbuf();
  EXPECT_EQ(a.str(), b.str());
  EXPECT_FALSE(a.str().empty());
}

// A connect to the listener is neither answered nor refused: it ends only
// with the kernel's own time-out, which SetSynRetries shortens.
TEST_F(PrivateNetworkTest, SynDropListenerLeavesConnectsUnanswered) {
  // With one SYN retry the kernel gives up after about 3 s, so the blocking connect below ends
  // quickly.
  ASSERT_TRUE(test::SetSynRetries(1).ok());
  auto listener = test::SynDropListener::Start("127.0.0.1");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Address("127.0.0.1", listener.value()->port());
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // errno is saved before close can change it.
  const int err = errno;
  close(fd);
  EXPECT_EQ(rc, -1);
  // ETIMEDOUT rather than ECONNREFUSED shows that the SYNs got no answer at all.
  EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
}

}  // namespace
}  // namespace vindle
