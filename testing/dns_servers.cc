/*
 * Starts the test world's name servers as child processes and wraps each in an object that owns
 * its process. Dnsmasq is started without waiting for a line and is then polled until something is
 * bound to UDP port 53 of its address. The other two servers are started with wait_for_line set.
 * RecordingDnsServer gives its process a fresh temporary log file, and every call to Queries
 * parses that whole file again.
 */
#include "testing/dns_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vindle::test {
namespace {

// True when something is bound to UDP address:port in this network
// namespace. Looking is safer than binding a probe socket, which could keep
// the server from binding.
bool UdpBound(const std::string& address, int port) {
  in_addr a;
  // Only dotted IPv4 text parses; anything else counts as not bound.
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char key[32];
  std::snprintf(key, sizeof key, "%08X:%04X", a.s_addr, port);
  std::ifstream in("/proc/net/udp");
  std::stringstream ss;
  // The whole table is read again on each call, so a polling loop sees sockets bound since the
  // last look.
  ss << in.rdbuf();
  return ss.str().find(key) != std::string::npos;
}

std::unique_ptr<test::WorldProcess> StartReady(
    const std::vector<std::string>& args, std::string* error) {
  return test::WorldProcess::Start(args, /*wait_for_line=*/true, error);
}

}  // namespace

Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const std::string& address,
                                                const std::string& hosts_file) {
  std::string error;
  auto process =
      test::WorldProcess::Start({"dnsmasq", "--listen", address, "--hosts",
                                 hosts_file, "--nxdomain-for", "test"},
                                /*wait_for_line=*/false, &error);
  if (process == nullptr) return Error(error);
  // The wait is ten seconds in all, checked every 5 ms. A process that has exited is reported
  // before the time-out, so its standard error explains why.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!UdpBound(address, 53)) {
    if (!process->Running()) {
      return Error("dnsmasq exited: " + process->Stderr());
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return Error("dnsmasq did not start: " + process->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto server = std::make_unique<Dnsmasq>();
  server->process_ = std::move(process);
  return server;
}

Result<std::unique_ptr<SilentDnsServer>> SilentDnsServer::Start(
    const std::string& address) {
  std::string error;
  auto process = StartReady({"silent-dns", address}, &error);
  if (process == nullptr) return Error(error);
  auto server = std::make_unique<SilentDnsServer>();
  server->process_ = std::move(process);
  return server;
}

Result<std::unique_ptr<RecordingDnsServer>> RecordingDnsServer::Start(
    const std::string& address, const std::vector<std::string>& replies) {
  // The file starts empty; the server process writes a line per query, and Queries reads it again
  // each time.
  const std::string log = test::WriteTempFile("");
  std::vector<std::string> args = {"record-dns", address, log};
  // Each reply becomes a "--reply" flag followed by its text; {"*=nodata"} adds "--reply
  // *=nodata".
  for (const std::string& reply : replies) {
    args.push_back("--reply");
    args.push_back(reply);
  }
  std::string error;
  auto process = StartReady(args, &error);
  if (process == nullptr) return Error(error);
  auto server = std::make_unique<RecordingDnsServer>();
  server->process_ = std::move(process);
  server->log_ = log;
  return server;
}

std::vector<RecordingDnsServer::Query> RecordingDnsServer::Queries() const {
  // A line: the CLOCK_MONOTONIC seconds (steady_clock's clock), a blank, the
  // name.
  std::vector<Query> queries;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    // strtod stops at the blank, so it reads only the leading seconds. "12.5 a.test" gives at =
    // 12.5 s past steady_clock's epoch and name "a.test".
    const double seconds = std::strtod(line.c_str(), nullptr);
    Query q;
    q.at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
    q.name = line.substr(blank + 1);
    queries.push_back(std::move(q));
  }
  return queries;
}

std::vector<std::string> RecordingDnsServer::Names() const {
  std::vector<std::string> names;
  // Queries returns a new vector, so its names can be moved out.
  for (Query& q : Queries()) names.push_back(std::move(q.name));
  return names;
}

}  // namespace vindle::test
