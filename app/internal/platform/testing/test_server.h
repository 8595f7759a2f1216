// Test helpers: a throwaway CA and a scripted loopback HTTP(S) server
// (test_server.py beside this file; see its header for the script format).

#ifndef VINDLE_PLATFORM_TESTING_TEST_SERVER_H_
#define VINDLE_PLATFORM_TESTING_TEST_SERVER_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vindle::test {

// Certificates made once per test binary with the openssl CLI, in a fresh
// temporary directory. `ca` signs "good" (localhost, 127.0.0.1, 127.0.0.2),
// "expired" (the same names, no longer valid) and "wrongname"
// (other.example only). "untrusted" is self-signed for the good names.
struct Certs {
  std::string dir;
  std::string ca;  // PEM of the CA: point SSL_CERT_FILE here
  std::string Pem(const std::string& name) const;
  std::string Key(const std::string& name) const;
};
const Certs& TestCerts();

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
    std::string cert = "good";  // empty: plain HTTP
    std::string bind = "127.0.0.1";
  };

  // Starts the server with `script` (JSON, see test_server.py). Fails the
  // running test if it does not come up.
  explicit TestServer(const std::string& script);
  TestServer(const std::string& script, Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>" (the bind address and the port).
  std::string HostPort() const;

  std::vector<RecordedRequest> Requests() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string bind_, dir_;
};

// A loopback port with no listener: connections to it are refused.
int RefusedPort();

// Makes a fresh temporary directory and returns its path.
std::string MakeTempDir();

}  // namespace vindle::test

#endif  // VINDLE_PLATFORM_TESTING_TEST_SERVER_H_
