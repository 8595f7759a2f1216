/*
 * Runs the world's scripted server as a child process and reads back what it logged. The
 * constructor writes the script into a fresh temporary directory and starts serve with that
 * script, a log file beside it and the bind address, adding the cert's PEM and key unless the cert
 * name is empty; the port is the first line the process prints. Requests parses the log anew on
 * each call. The destructor stops the process first, then deletes the directory.
 */
#include "testing/test_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vindle::test {

std::string MakeTempDir() {
  const std::string dir = test::MakeTempDirectory();
  if (dir.empty()) {
    ADD_FAILURE() << "mkdtemp failed";
    // Falling back to /tmp still hands callers a directory to write under, and the running test is
    // already marked failed.
    return "/tmp";
  }
  return dir;
}

std::vector<std::string> RecordedRequest::Values(
    const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::vector<std::string> RecordedRequest::Names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

TestServer::TestServer(const std::string& script)
    : TestServer(script, Options{}) {}

TestServer::TestServer(const std::string& script, Options options)
    : bind_(options.bind), dir_(MakeTempDir()) {
  std::ofstream(dir_ + "/script.json") << script;
  std::vector<std::string> args = {
      "serve",  "--script", dir_ + "/script.json", "--log", dir_ + "/log",
      "--bind", bind_};
  if (!options.cert.empty()) {
    const Certs& c = TestCerts();
    args.insert(args.end(),
                {"--cert", c.Pem(options.cert), "--key", c.Key(options.cert)});
  }
  std::string error;
  process_ = test::WorldProcess::Start(args, /*wait_for_line=*/true, &error);
  if (process_ != nullptr) port_ = std::atoi(process_->first_line().c_str());
  // port_ stays 0 both when the process did not start and when its first line is not a number, so
  // either case fails the test.
  if (port_ == 0) ADD_FAILURE() << "the test server did not start: " << error;
}

TestServer::~TestServer() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

std::string TestServer::HostPort() const {
  return bind_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ + "/log");
  std::string line;
  while (std::getline(in, line)) {
    // A line "REQUEST <method> <target> <connection> <version>" opens a request; each "H
    // <name><tab><value>" line adds a header to the latest one, and is dropped before any request.
    if (line.rfind("REQUEST ", 0) == 0) {
      RecordedRequest r;
      std::istringstream fields(line.substr(8));
      fields >> r.method >> r.target >> r.connection >> r.version;
      out.push_back(r);
    } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
      const size_t tab = line.find('\t');
      out.back().headers.emplace_back(line.substr(2, tab - 2),
                                      line.substr(tab + 1));
    }
  }
  return out;
}

int RefusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // bound, never listened: nobody takes the port now
  return ntohs(addr.sin_port);
}

}  // namespace vindle::test
