// Name servers of the test world, each on port 53 of one loopback address of
// the private network (private_network.h): run them only after
// EnterPrivateNetwork. Each is a process of the world's command line
// (world/dns.py), stopped when the object is destroyed.
//
// Start failures read "<command>: ended before it was ready: <its standard
// error>" (or "dnsmasq did not start: ..." / "dnsmasq exited: ...").

#ifndef VINDLE_TESTING_DNS_SERVERS_H_
#define VINDLE_TESTING_DNS_SERVERS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/base/error.h"
#include "testing/world_process.h"

namespace vindle::test {

// A dnsmasq process that answers on address:53, and only there. Names of the
// hosts file get their A and AAAA records (a name with only an IPv6 address
// has no A record); other names under .test do not exist; every other name
// is refused, as there is no upstream server.
class Dnsmasq {
 public:
  static Result<std::unique_ptr<Dnsmasq>> Start(const std::string& address,
                                                const std::string& hosts_file);

 private:
  std::unique_ptr<test::WorldProcess> process_;
};

// A UDP socket bound to address:53 that never reads what it is sent: a
// query's only answer is the resolver's own time-out.
class SilentDnsServer {
 public:
  static Result<std::unique_ptr<SilentDnsServer>> Start(
      const std::string& address);

 private:
  std::unique_ptr<test::WorldProcess> process_;
};

// Answers every query on address:53 and keeps the question's name of each,
// with the time it came. The answer is NXDOMAIN unless `replies` says
// otherwise for the name: "NAME=KIND", NAME "*" standing for every other
// name, KIND an IPv4 address (one A record), "nodata" (no record),
// "servfail", or "none" (no answer at all).
class RecordingDnsServer {
 public:
  static Result<std::unique_ptr<RecordingDnsServer>> Start(
      const std::string& address, const std::vector<std::string>& replies = {});

  struct Query {
    std::chrono::steady_clock::time_point at;  // when it came
    std::string name;
  };
  // The queries so far, in the order they came.
  std::vector<Query> Queries() const;
  // Their names.
  std::vector<std::string> Names() const;

 private:
  std::unique_ptr<test::WorldProcess> process_;
  std::string log_;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_DNS_SERVERS_H_
