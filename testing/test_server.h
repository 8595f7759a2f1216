// The test world's scripted HTTP(S) directory server, run for one test: the
// world's one server (world/server.py; see its header for the script
// format) as a process of its own on a free loopback port.
//
//   TestServer server(R"({"default": {"body": "{}"}})");
//   setenv("SSL_CERT_FILE", TestCerts().ca.c_str(), 1);
//   ... "https://" + server.HostPort() + "/path" ...
//   EXPECT_EQ(server.Requests().size(), 1u);

#ifndef VINDLE_TESTING_TEST_SERVER_H_
#define VINDLE_TESTING_TEST_SERVER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/certs.h"
#include "testing/world_process.h"

namespace vindle::test {

// One request as the server saw it.
struct RecordedRequest {
  std::string method, target, version;
  int connection = 0;  // requests on one connection share the number
  std::vector<std::pair<std::string, std::string>> headers;  // in order

  // Values of the headers named `name` (any case), in order.
  std::vector<std::string> Values(const std::string& name) const;
  // Header names, in order.
  std::vector<std::string> Names() const;
};

class TestServer {
 public:
  struct Options {
    std::string cert = "good";  // a name of TestCerts(); empty: plain HTTP
    std::string bind = "127.0.0.1";
  };

  // Starts the server with `script` (JSON). Fails the running test if it
  // does not come up.
  explicit TestServer(const std::string& script);
  TestServer(const std::string& script, Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "<bind address>:<port>".
  std::string HostPort() const;

  // Every request so far, in the order they came.
  std::vector<RecordedRequest> Requests() const;

 private:
  std::unique_ptr<test::WorldProcess> process_;
  int port_ = 0;
  std::string bind_, dir_;
};

// A loopback port with no listener: connections to it are refused.
int RefusedPort();

// Makes a fresh temporary directory and returns its path (fails the running
// test when it cannot).
std::string MakeTempDir();

}  // namespace vindle::test

#endif  // VINDLE_TESTING_TEST_SERVER_H_
